#pragma once
// What a second launch hands over: its arguments, of which every recognised
// kelo:// link becomes one `kelo_protocol` event {action, params}.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

class Shell;

// The event payload for one argument, or nothing when it is not one of our
// links (or does not parse as a URL).
std::optional<nlohmann::json> deep_link_payload(std::string_view arg);

// Form decoding of a query: "+" is a space, percent escapes are decoded,
// the last of a repeated key wins.
nlohmann::json decode_query(std::string_view query);

// The second-launch callback: focuses the window "main", then emits one
// `kelo_protocol` event per link in argument order.
void on_second_instance(Shell& shell, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace kelo
