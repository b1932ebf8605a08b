#pragma once
// The sixteen display categories and how a transaction is filed under one:
// the bank's own category word first, then keyword lists searched in the
// description, then "Other".
#include <cstddef>
#include <span>
#include <string_view>

namespace kelo::teller {

// In display order; `categorize_index` answers positions in this list.
std::span<const std::string_view> display_categories();

struct BankCategoryWord {
  std::string_view word;
  std::size_t category;  // index into display_categories()
};
std::span<const BankCategoryWord> bank_category_words();

struct KeywordList {
  std::size_t category;  // index into display_categories()
  std::span<const std::string_view> keywords;
};
// Searched in this order; the first list with a keyword in the description wins.
std::span<const KeywordList> keyword_lists();

std::size_t categorize_index(std::string_view bank_category, std::string_view description);
std::string_view categorize_transaction(std::string_view bank_category, std::string_view description);

}  // namespace kelo::teller
