/*
 * Runs raw bank descriptions through normalize_merchant_name and compares the whole merchant text
 * that comes back.
 */
#include "teller/analytics/merchant_names.hpp"

#include <gtest/gtest.h>

namespace t = kelo::teller;

namespace {

// A leading blank keeps SQ * from being taken as a prefix, so its letters stay. The two long cases
// stop at 35 characters: 26 + 9 and 26 + 1 + 8.
TEST(MerchantNames, Normalise) {
  struct Case {
    // A std::string built with an explicit length can hold a NUL inside the text.
    std::string description;
    const char* merchant;
  } cases[] = {
      {"", ""},
      {"#123 - 45.00", ""},
      {"SQ *BLUE BOTTLE COFFEE #123 Oakland CA", "BLUE BOTTLE COFFEE OAKLAND CA"},
      {"sq *sq *joe's pizza", "JOES PIZZA"},
      {"TST* SQ *Cafe", "SQ CAFE"},
      {" SQ *COFFEE", "SQ COFFEE"},
      {"PP*SPOTIFY", "SPOTIFY"},
      {"AMZN MKTP US*2K3", "K"},
      {"NETFLIX.COM", "NETFLIXCOM"},
      {"ACME WIDGETS INC", "ACME WIDGETS"},
      {"ACME CO INC", "ACME CO"},
      {"INC", "INC"},
      {"Café Rouge", "CAF ROUGE"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWX", "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHI"},
      {"SPOTIFY\tUSA", "SPOTIFYUSA"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ ABCDEFGH INC", "ABCDEFGHIJKLMNOPQRSTUVWXYZ ABCDEFGH"},
      {std::string("NUL\0BYTE", 8), "NULBYTE"},
  };
  for (const auto& c : cases) EXPECT_EQ(t::normalize_merchant_name(c.description), c.merchant) << c.description;
}

}  // namespace
