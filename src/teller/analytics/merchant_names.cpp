#include "teller/analytics/merchant_names.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <array>

namespace kelo::teller {

namespace merchant_names_detail {

// Removed from the very start, in this order, each as often as it repeats.
constexpr std::array<std::string_view, 4> kPrefixes = {"SQ *", "TST* ", "PP*", "AMZN MKTP US"};
constexpr std::array<std::string_view, 8> kLegalForms = {"CO", "US", "NA", "CORP", "LLC", "INC", "LTD", "COM"};
constexpr std::size_t kMaxKept = 35;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace merchant_names_detail

std::string normalize_merchant_name(std::string_view description) {
  using namespace merchant_names_detail;
  std::string upper(description);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string_view rest = upper;
  for (auto prefix : kPrefixes) {
    while (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  }
  std::string kept;
  kept.reserve(std::min(rest.size(), kMaxKept));
  for (char c : rest) {
    if (kept.size() == kMaxKept) break;
    if (c == ' ' || is_ascii_letter(c)) kept.push_back(c);
  }
  auto words = text::split_words(kept);
  if (words.size() >= 2 && std::find(kLegalForms.begin(), kLegalForms.end(), words.back()) != kLegalForms.end()) {
    words.pop_back();
  }
  std::string name;
  name.reserve(kept.size());
  for (auto word : words) {
    if (!name.empty()) name.push_back(' ');
    name.append(word);
  }
  return name;
}

}  // namespace kelo::teller
