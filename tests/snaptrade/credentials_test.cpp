/*
 * Checks how the SnapTrade credentials loader reads two stored connections, the app's and the
 * registered user's, and which error text it gives for a broken state. Each table case stores raw
 * bytes for one, both or neither, runs the loader on a fresh rig and compares the result. The
 * loader stops at its first failure, app before user, and within each part goes from missing to
 * bad encoding, bad JSON and missing fields.
 */
#include "broker_rig.hpp"

namespace kelo::test {
namespace {

using nlohmann::json;

// Each stored state and the loader's text, in the loader's order of checks.
TEST(BrokerageCredentials, LoaderTextsInOrder) {
  const std::string app_ok = R"({"client_id":"KELO","consumer_key":"k","extra":1})";
  // An empty user_secret counts as present and loads; a missing one is an error.
  const std::string user_ok = R"({"user_id":"u","user_secret":""})";
  struct Case {
    std::optional<std::string> app, user;
    std::string expected;  // empty: loads
  } cases[] = {
      {std::nullopt, user_ok, "SnapTrade credentials not configured. Go to Connections → SnapTrade → Setup."},
      {std::string("\xff"), std::nullopt, "Invalid SnapTrade credentials: "},
      {std::string("{"), std::nullopt, "Malformed SnapTrade credentials: "},
      {std::string(R"({"client_id":5,"consumer_key":"k"})"), std::nullopt, "Missing client_id in SnapTrade credentials"},
      {std::string(R"(["KELO"])"), std::nullopt, "Missing client_id in SnapTrade credentials"},
      {std::string(R"({"client_id":"KELO"})"), std::nullopt, "Missing consumer_key in SnapTrade credentials"},
      {app_ok, std::nullopt,
       "SnapTrade user not registered yet. Connect a broker first via Connections → SnapTrade."},
      {app_ok, std::string("\xc3"), "Invalid SnapTrade user data: "},
      {app_ok, std::string("nope"), "Malformed SnapTrade user data: "},
      {app_ok, std::string(R"("u")"), "Missing user_id"},
      {app_ok, std::string(R"({"user_id":"u"})"), "Missing user_secret"},
      {app_ok, user_ok, ""},
  };
  for (const auto& c : cases) {
    BrokerRig r;
    if (c.app) r.store_connection("snaptrade", *c.app);
    if (c.user) r.store_connection("snaptrade_user", *c.user);
    auto got = r.rt.run(snaptrade::load_snaptrade_credentials(*r.tokens));
    if (c.expected.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->client_id, "KELO");
      EXPECT_EQ(got->consumer_key, "k");
      EXPECT_EQ(got->user_id, "u");
      EXPECT_EQ(got->user_secret, "");
    } else {
      ASSERT_FALSE(got) << c.expected;
      // Only the start is compared, because some texts end with a colon and go on with details
      // that the table leaves out.
      EXPECT_TRUE(got.error().starts_with(c.expected)) << got.error() << " / " << c.expected;
    }
  }
}

TEST(BrokerageCredentials, LockedVault) {
  BrokerRig r;
  r.store_credentials();
  // Locked after storing, so reading fails; the text must differ from the one for nothing stored.
  r.vault->vault().lock();
  auto got = r.rt.run(snaptrade::load_snaptrade_credentials(*r.tokens));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "SnapTrade credentials not found: Vault is locked");
}

}  // namespace
}  // namespace kelo::test
