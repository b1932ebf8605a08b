#include "teller/analytics/merchant_names.hpp"

#include "core/text.hpp"
#include "teller/analytics/ascii_case.hpp"

#include <algorithm>
#include <array>

namespace kelo::teller {

namespace merchant_names_detail {

// Removed from the very start, in this order, each as often as it repeats.
constexpr std::array<std::string_view, 4> kPrefixes = {"SQ *", "TST* ", "PP*", "AMZN MKTP US"};
constexpr std::array<std::string_view, 8> kLegalForms = {"CO", "US", "NA", "CORP", "LLC", "INC", "LTD", "COM"};
constexpr std::size_t kMaxKept = 35;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Whether the upper-cased text begins with `prefix`, without copying it.
bool starts_with_upper(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_upper(text[i]) != prefix[i]) return false;
  }
  return true;
}

}  // namespace merchant_names_detail

// One pass and one allocation at most: this runs for every spending
// transaction of the suspicious and recurring analyses.
std::string normalize_merchant_name(std::string_view description) {
  using namespace merchant_names_detail;
  std::string_view rest = description;
  for (auto prefix : kPrefixes) {
    while (starts_with_upper(rest, prefix)) rest.remove_prefix(prefix.size());
  }
  std::array<char, kMaxKept> kept;
  std::size_t length = 0;
  for (char c : rest) {
    if (length == kMaxKept) break;
    if (c == ' ' || is_ascii_letter(c)) kept[length++] = ascii_upper(c);
  }
  std::string name;
  std::size_t words = 0, last_word = 0;
  text::WordCursor cursor(std::string_view(kept.data(), length));
  for (std::string_view word; cursor.next_word(word);) {
    if (words++ > 0) name.push_back(' ');
    last_word = name.size();
    name.append(word);
  }
  // A trailing legal form goes once; the word before it is not looked at.
  if (words >= 2 &&
      std::find(kLegalForms.begin(), kLegalForms.end(), std::string_view(name).substr(last_word)) != kLegalForms.end()) {
    name.resize(last_word - 1);
  }
  return name;
}

}  // namespace kelo::teller
