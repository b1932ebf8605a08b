#include "teller/analytics/categories.hpp"

#include <gtest/gtest.h>

#include <set>

namespace t = kelo::teller;

namespace {

TEST(Categorize, BankCategoryThenKeywordsThenOther) {
  struct Case {
    const char* bank;
    const char* description;
    const char* category;
  } cases[] = {
      {" Groceries ", "", "Groceries"},
      {"\u3000groceries\t", "", "Groceries"},  // Unicode white space is trimmed too
      {"GENERAL_MERCHANDISE", "", "Shopping"},
      {"general merchandise", "", "Other"},  // not a bank word: falls through to the keywords
      {"groceries", "NETFLIX.COM", "Groceries"},
      {"unknown_kind", "NETFLIX.COM", "Entertainment"},
      {"", "UBER EATS PENDING", "Food & Dining"},
      {"", "UBER *EATS PENDING", "Transportation"},
      {"", "UBER TRIP HELP.UBER.COM", "Transportation"},
      {"", "UBER*TRIP", "Other"},
      {"", "AMAZON PRIME*2K3", "Entertainment"},
      {"", "AMAZON.COM*2K3", "Shopping"},
      {"", "SHELL OIL 57442", "Transportation"},
      {"", "SHELLFISH SHACK", "Other"},
      {"", "TRANSFER TO SAVINGS", "Transfers & Fees"},
      {"", "PAYPAL *NETFLIX", "Entertainment"},
      {"", "BLOOMING FLOWERS", "Shopping"},
      {"", "ACME PAYROLL", "Income"},
      {"", "RENT PAYMENT", "Housing"},
      {"", "RENT", "Other"},  // "rent " needs its blank
      {"", "Café Rouge Bistro", "Food & Dining"},
      {"", "CVS ", "Health & Medical"},
      {"", "GITHUB SPONSORS", "Software & Subscriptions"},
      {"", "", "Other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t::categorize_transaction(c.bank, c.description), c.category) << c.bank << " / " << c.description;
  }
}

// The keyword automaton must agree with the plain rule, a search per keyword
// in list order, on every keyword placed at the start, middle and end.
TEST(Categorize, EveryKeywordFindsTheFirstListHoldingIt) {
  const auto lists = t::keyword_lists();
  const auto names = t::display_categories();
  for (std::size_t i = 0; i < lists.size(); ++i) {
    for (auto word : lists[i].keywords) {
      std::string w(word);
      for (const std::string& description : {w, "xx " + w, "xx" + w + "yy"}) {
        std::string upper = description;
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        std::size_t expected = lists.size();
        for (std::size_t j = 0; j < lists.size() && expected == lists.size(); ++j) {
          for (auto other : lists[j].keywords) {
            if (description.find(other) != std::string::npos) {
              expected = j;
              break;
            }
          }
        }
        ASSERT_LE(expected, i) << word;
        EXPECT_EQ(t::categorize_transaction("", upper), names[lists[expected].category]) << upper;
      }
    }
  }
}

TEST(Categorize, TablesAsTranscribed) {
  EXPECT_EQ(t::display_categories().size(), 16u);
  EXPECT_EQ(t::bank_category_words().size(), 31u);
  std::set<std::string_view> words;
  for (const auto& w : t::bank_category_words()) {
    words.insert(w.word);
    EXPECT_NE(t::display_categories()[w.category], "Software & Subscriptions");
    EXPECT_NE(t::display_categories()[w.category], "Other");
  }
  EXPECT_EQ(words.size(), 31u);

  const auto lists = t::keyword_lists();
  ASSERT_EQ(lists.size(), 18u);
  std::size_t keywords = 0, trailing_blank = 0;
  for (const auto& list : lists) {
    for (auto k : list.keywords) {
      ++keywords;
      if (k.ends_with(' ')) ++trailing_blank;
      EXPECT_FALSE(k.starts_with(' ')) << k;
      for (char c : k) EXPECT_FALSE(c >= 'A' && c <= 'Z') << k;
    }
  }
  EXPECT_EQ(keywords, 192u);
  EXPECT_EQ(trailing_blank, 23u);
  const char* expected_lists[] = {"Income", "Housing", "Housing", "Groceries", "Food & Dining", "Entertainment",
                                  "Shopping", "Transportation", "Transportation", "Travel", "Travel", "Health & Medical",
                                  "Utilities & Phone", "Insurance", "Software & Subscriptions", "Education",
                                  "Personal Care", "Transfers & Fees"};
  for (std::size_t i = 0; i < lists.size(); ++i) EXPECT_EQ(t::display_categories()[lists[i].category], expected_lists[i]) << i;
  const std::size_t sizes[] = {5, 2, 1, 12, 23, 14, 18, 10, 11, 8, 10, 14, 15, 7, 14, 8, 7, 13};
  for (std::size_t i = 0; i < lists.size(); ++i) EXPECT_EQ(lists[i].keywords.size(), sizes[i]) << i;
}

}  // namespace
