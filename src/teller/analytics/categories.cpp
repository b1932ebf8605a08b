/*
 * Files a transaction under one display category. The bank's category word is looked up first as a
 * whole word; if it is empty or unknown, the lower-cased description is scanned for keywords, and
 * the earliest list with a hit decides. The scan runs on one shared automaton built at first use,
 * with plain substring searches giving the same answer when the automaton cannot be built or runs
 * out of memory. All tables are constants, so the spans and views handed out stay valid for the
 * whole program.
 */
#include "teller/analytics/categories.hpp"

#include "core/text.hpp"
#include "teller/analytics/ascii_case.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

namespace kelo::teller {

namespace categories_detail {

// The values are positions in kDisplay, so both must keep the same order. kCategoryCount must stay
// last because it sizes that array; an enumerator added without a name would leave an empty
// display text at the end.
enum Category : std::size_t {
  kFood,
  kGroceries,
  kShopping,
  kTransportation,
  kTravel,
  kEntertainment,
  kHealth,
  kUtilities,
  kHousing,
  kIncome,
  kTransfers,
  kInsurance,
  kEducation,
  kPersonalCare,
  kSoftware,
  kOther,
  kCategoryCount
};

constexpr std::array<std::string_view, kCategoryCount> kDisplay = {
    "Food & Dining", "Groceries",        "Shopping",         "Transportation", "Travel",    "Entertainment",
    "Health & Medical", "Utilities & Phone", "Housing",      "Income",         "Transfers & Fees", "Insurance",
    "Education",     "Personal Care",    "Software & Subscriptions", "Other"};

// Compared for equality with the trimmed, lower-cased bank word, so entries must be lower case and
// without outer blanks. Unlike the keywords below, a partial match does not count: "travel agency"
// finds no row here and goes on to the description.
constexpr BankCategoryWord kBankWords[] = {
    {"rent", kHousing},        {"housing", kHousing},        {"mortgage", kHousing},
    {"phone", kUtilities},     {"internet", kUtilities},     {"utilities", kUtilities},
    {"wages", kIncome},        {"income", kIncome},          {"payroll", kIncome},
    {"dining", kFood},         {"restaurants", kFood},       {"food_and_drink", kFood},
    {"retail", kShopping},     {"shopping", kShopping},      {"general_merchandise", kShopping},
    {"travel", kTravel},
    {"health", kHealth},       {"medical", kHealth},         {"healthcare", kHealth},
    {"beauty", kPersonalCare}, {"personal_care", kPersonalCare},
    {"transfer", kTransfers},  {"transfers", kTransfers},
    {"groceries", kGroceries}, {"supermarkets", kGroceries},
    {"insurance", kInsurance},
    {"education", kEducation},
    {"recreation", kEntertainment}, {"entertainment", kEntertainment},
    {"gas_stations", kTransportation}, {"transportation", kTransportation},
};

// Trailing blanks are part of a keyword: "shell " must not match SHELLFISH.
constexpr std::string_view kIncomeWords[] = {"payroll", "direct dep", "salary", "wages", "w-2"};
constexpr std::string_view kHousingWords[] = {"mortgage", "property tax"};
constexpr std::string_view kRentWords[] = {"rent "};
constexpr std::string_view kGroceryWords[] = {"kroger",  "whole foods", "trader joe", "safeway",   "publix",    "wegmans",
                                              "aldi ",   "sprouts",     "grocery",    "supermarket", "food lion", "stop & shop"};
// "uber eat" works together with the list order: "UBER EATS" also contains the transit keyword
// "uber ", but this list comes earlier in kLists, so the charge is filed as food.
constexpr std::string_view kFoodWords[] = {
    "mcdonald", "starbucks",   "chipotle",    "doordash",    "uber eat", "grubhub", "domino", "pizza",
    "restaurant", "cafe",      "coffee shop", "taco bell",   "burger king", "subway ", "panera", "chick-fil",
    "wendy",    "sushi",       "diner",       "bistro",      "deli ",    "panda express", "five guys"};
// "amazon prime" has to be reached before the shopping keyword "amazon", which every such
// description also contains. Moving this list behind kShoppingWords would file those charges under
// shopping.
constexpr std::string_view kEntertainmentWords[] = {"netflix",     "hulu ",       "spotify", "disney+",    "hbo",
                                                    "apple tv",    "youtube premium", "amazon prime", "amc theater",
                                                    "cinema",      "steam ",      "playstation", "xbox game", "twitch"};
constexpr std::string_view kShoppingWords[] = {"amazon",     "amzn",     "target",   "walmart",    "costco",     "best buy",
                                               "ebay",       "etsy ",    "macy",     "nordstrom",  "home depot", "lowe",
                                               "ikea",       "marshalls", "tj maxx", "ross store", "dollar tree", "dollar general"};
constexpr std::string_view kFuelWords[] = {"shell ", "chevron", "exxon",       "bp gas",   "sunoco",
                                           "mobil",  "fuel",    "gas station", "racetrac", "wawa gas"};
constexpr std::string_view kTransitWords[] = {"uber ", "lyft",    "parking", "toll ",    "metro ",  "mta ",
                                              "bart ", "transit", "amtrak",  "caltrain", "commuter"};
constexpr std::string_view kAirlineWords[] = {"delta ",    "united air", "american air", "southwest air",
                                              "jetblue",   "spirit air", "alaska air",   "frontier air"};
constexpr std::string_view kLodgingWords[] = {"hotel",   "marriott",    "hilton", "airbnb", "expedia",
                                              "booking.com", "hyatt",   "wyndham", "motel", "resort"};
constexpr std::string_view kHealthWords[] = {"cvs ",   "walgreens", "rite aid", "pharmacy",      "rx ",     "doctor",    "dental",
                                             "medical", "hospital", "clinic",   "optometry", "vision center", "lab corp", "quest diag"};
constexpr std::string_view kUtilityWords[] = {"at&t",      "verizon",  "t-mobile", "xfinity",  "comcast",
                                              "spectrum ", "cox cable", "electric bill", "water bill", "pg&e",
                                              "con ed",    "sce ",     "internet bill", "phone bill", "utility"};
constexpr std::string_view kInsuranceWords[] = {"geico",          "state farm", "allstate",      "progressive ins",
                                                "liberty mutual", "usaa ins",   "nationwide ins"};
constexpr std::string_view kSoftwareWords[] = {"adobe",   "microsoft 365", "dropbox", "github", "cloudflare",
                                               "google one", "icloud ",    "apple one", "notion ", "slack ",
                                               "zoom ",   "figma",         "chatgpt", "openai"};
constexpr std::string_view kEducationWords[] = {"tuition", "university", "college",    "student loan",
                                                "coursera", "udemy",     "skillshare", "khan academy"};
constexpr std::string_view kCareWords[] = {"salon", "spa ", "barber", "beauty", "nail salon", "sephora", "ulta"};
constexpr std::string_view kTransferWords[] = {"atm withdraw", "wire transfer", "zelle",       "paypal",         "venmo",
                                               "cashapp",      "bank fee",      "service fee", "nsf fee",        "overdraft",
                                               "interest charge", "transfer to", "transfer from"};

// The order is the priority between lists. "PAYPAL *NETFLIX" hits list 5 through "netflix" and
// list 17 through "paypal", and the lower index makes it entertainment. A category may own several
// lists, as housing, transportation and travel do, so an index here names a list and must be
// mapped through `category`.
const KeywordList kLists[] = {
    {kIncome, kIncomeWords},         {kHousing, kHousingWords},   {kHousing, kRentWords},
    {kGroceries, kGroceryWords},     {kFood, kFoodWords},         {kEntertainment, kEntertainmentWords},
    {kShopping, kShoppingWords},     {kTransportation, kFuelWords}, {kTransportation, kTransitWords},
    {kTravel, kAirlineWords},        {kTravel, kLodgingWords},    {kHealth, kHealthWords},
    {kUtilities, kUtilityWords},     {kInsurance, kInsuranceWords}, {kSoftware, kSoftwareWords},
    {kEducation, kEducationWords},   {kPersonalCare, kCareWords}, {kTransfers, kTransferWords},
};

// Index of the first list with a keyword in `lowered`, or the list count.
std::size_t first_list_by_search(std::string_view lowered) {
  // Lists are tried in priority order and the first hit returns, which gives the same index as the
  // minimum taken over the automaton's hits.
  for (std::size_t i = 0; i < std::size(kLists); ++i) {
    for (auto word : kLists[i].keywords) {
      if (lowered.find(word) != std::string_view::npos) return i;
    }
  }
  return std::size(kLists);
}

// All keywords as one automaton: a single scan of the description instead of
// 192 searches. Latin-1, so every byte of any description is one character.
struct KeywordSet {
  re2::RE2::Set set{[] {
                      re2::RE2::Options o;
                      o.set_encoding(re2::RE2::Options::EncodingLatin1);
                      // A pattern that cannot be added is reported by the return value of Add, so
                      // the library need not log it as well.
                      o.set_log_errors(false);
                      return o;
                    }(),
                    re2::RE2::UNANCHORED};
  // RE2::Set numbers its patterns from 0 in the order they are added. This vector is filled in
  // step with those calls, so a pattern number indexes straight to its list.
  std::vector<std::size_t> list_of_pattern;
  // Stays false unless every keyword was added and the set compiled. Match may only be called on a
  // compiled set, so readers must check this first.
  bool ready = false;

  KeywordSet() {
    for (std::size_t i = 0; i < std::size(kLists); ++i) {
      for (auto word : kLists[i].keywords) {
        // Keywords are literal text, but some hold regex characters: unquoted, "disney+" would
        // match "disneyy" and miss the plus sign, and the dot in "booking.com" would match any
        // character. A failed Add leaves the constructor with `ready` still false, which sends
        // every lookup to the plain searches rather than to a set with keywords missing.
        if (set.Add(re2::RE2::QuoteMeta(re2::StringPiece(word.data(), word.size())), nullptr) < 0) return;
        list_of_pattern.push_back(i);
      }
    }
    // Compile comes once, after the last Add; no pattern can be added to the set afterwards.
    ready = set.Compile();
  }
};

const KeywordSet& keyword_set() {
  // Built on the first call, and the language guarantees a single initialisation even when threads
  // arrive together. Afterwards it is only read, so threads share it without a lock.
  static const KeywordSet set;
  return set;
}

std::size_t first_list(std::string_view lowered) {
  const auto& ks = keyword_set();
  if (ks.ready) {
    // Kept per thread so its capacity is reused from one description to the next; Match empties it
    // before writing.
    thread_local std::vector<int> hits;
    re2::RE2::Set::ErrorInfo error{};
    if (ks.set.Match(re2::StringPiece(lowered.data(), lowered.size()), &hits, &error)) {
      std::size_t best = std::size(kLists);
      // A description can hit several keywords, and the lowest list index must win whatever order
      // the hits arrive in.
      for (int h : hits) best = std::min(best, ks.list_of_pattern[static_cast<std::size_t>(h)]);
      return best;
    }
    // No hit leaves the kind at kNoError; anything else (the automaton out of
    // memory) falls back to the plain searches.
    if (error.kind == re2::RE2::Set::kNoError) return std::size(kLists);
  }
  return first_list_by_search(lowered);
}

}  // namespace categories_detail

std::span<const std::string_view> display_categories() { return categories_detail::kDisplay; }
std::span<const BankCategoryWord> bank_category_words() { return categories_detail::kBankWords; }
std::span<const KeywordList> keyword_lists() { return categories_detail::kLists; }

// "  Dining " becomes "dining" and is food at once, whatever the description says. A category of
// blanks only trims to an empty word, which equals no row, so it is treated like a missing one.
std::size_t categorize_index(std::string_view bank_category, std::string_view description) {
  using namespace categories_detail;
  if (!bank_category.empty()) {
    const std::string word = ascii_lower(text::trim(bank_category));
    for (const auto& row : kBankWords) {
      if (row.word == word) return row.category;
    }
  }
  // The description is lower-cased but not trimmed, because a blank at its end can be the one that
  // a keyword such as "shell " needs.
  const std::size_t list = first_list(ascii_lower(description));
  // The list count is the sentinel for no hit. It must be tested before indexing, as it lies one
  // past the last list.
  return list < std::size(kLists) ? kLists[list].category : kOther;
}

// The view refers to a string literal, so callers may keep it without copying.
std::string_view categorize_transaction(std::string_view bank_category, std::string_view description) {
  return categories_detail::kDisplay[categorize_index(bank_category, description)];
}

}  // namespace kelo::teller
