// Instruction templates come from the user and payload values from outside:
// any pair must fill without failing, and no payload text may leave its
// quotes or start a line of its own.
#include "fuzz_target.hpp"
#include "core/text.hpp"
#include "webhooks/delivery.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

KELO_FUZZ_TARGET_MAIN(webhook_template) {
  using namespace kelo::webhooks;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first line is the template, the rest the payload.
  auto cut = text.find('\n');
  std::string_view tmpl = text.substr(0, cut);
  std::string_view rest = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  auto payload = nlohmann::json::parse(rest, nullptr, false);
  if (payload.is_discarded()) payload = nlohmann::json{{"v", std::string(rest)}};
  std::string filled = fill_template(tmpl, payload);
  // A template without line breaks stays one line, however the values read.
  if (filled.find('\n') != std::string::npos) std::abort();
  if (tmpl.find('\r') == std::string_view::npos && filled.find('\r') != std::string::npos) std::abort();
  // Every value alone comes back as one quoted, escaped string within bounds.
  std::string one = fill_template("{{payload.v}}", nlohmann::json{{"v", std::string(rest)}});
  if (one.size() < 2 || one.front() != '"' || one.back() != '"') std::abort();
  std::string_view inner(one.data() + 1, one.size() - 2);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\') {
      ++i;
      continue;
    }
    if (inner[i] == '"') std::abort();
  }
  if (!kelo::text::is_valid_utf8(one)) std::abort();
  return 0;
}
