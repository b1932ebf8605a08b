#pragma once
// Absolute URLs as the authorization flows need them: parsed, split into
// scheme, host and an explicit port, and extended with form-encoded query
// parameters after whatever query they already carry.
#include "core/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo::url {

struct AbsoluteUrl {
  std::string scheme;               // lower case
  std::string host;                 // empty when the URL has none
  std::optional<std::string> port;  // only when written and not the scheme's default
  std::string text;                 // the whole URL as parsed
};

// Fails with the parser's message when `text` is no absolute URL.
Result<AbsoluteUrl> parse_absolute(std::string_view text);

// scheme "://" host [":" port].
std::string origin_of(const AbsoluteUrl& url);

// The URL with `params` appended to its query in order, each name and value
// form-encoded (a space becomes "+"), joined with "&".
Result<std::string> with_query_params(std::string_view text,
                                      const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace kelo::url
