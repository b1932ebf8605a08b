/*
 * Splits and checks dotted paths and filters lists of names and codes; nothing here touches the
 * vault itself.
 */
#include "vault/lists.hpp"

#include "core/text.hpp"

#include <algorithm>

namespace kelo {

// The result is never empty: "a.b" gives a and b, "a." gives a and an empty segment, and an empty
// path gives one empty segment. The views point into path, which must outlive them.
std::vector<std::string_view> split_on_dots(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

Status check_field_path(std::string_view path) {
  if (path.empty()) return Error{"Empty field path"};
  for (auto segment : split_on_dots(path)) {
    if (segment.empty()) {
      return Error{"Invalid field path '" + text::log_safe(path) + "': a segment between dots is empty"};
    }
  }
  return ok();
}

std::vector<std::string> collect_vault_entry_names(const VaultEntries& entries, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& [name, value] : entries) {
    if (std::string_view(name).starts_with(prefix)) out.push_back(name);
  }
  return out;
}

std::vector<std::string> remove_recovery_code(std::vector<std::string> codes, std::string_view code) {
  // remove only moves the kept codes forward; erase cuts off the leftover tail.
  codes.erase(std::remove(codes.begin(), codes.end(), code), codes.end());
  return codes;
}

}  // namespace kelo
