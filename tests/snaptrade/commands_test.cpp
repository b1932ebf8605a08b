// The brokerage commands as the front end calls them.
#include "broker_rig.hpp"

#include "commands/registry.hpp"
#include "core/state_registry.hpp"
#include "support/command_answer.hpp"

namespace kelo::test {
namespace {

using nlohmann::json;

// Puts the rig's own token store, vault, services and sink into the state registry that the
// dispatcher is given, so a test can prepare state directly, call a command by its front end name
// and then look at the same objects for the effect.
struct CommandRig : BrokerRig {
  std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
  std::unique_ptr<Dispatcher> d;
  CommandRig() {
    states->manage<TokenVault>(tokens);
    states->manage<VaultCell>(vault);
    states->manage<snaptrade::Services>(services);
    states->manage<EventSink>(sink);
    d = std::make_unique<Dispatcher>(rt.rt.executor(), states);
    commands::register_snaptrade_commands(*d);
  }
  CommandAnswer call(const std::string& name, json args = json::object()) {
    return call_command(*d, name, std::move(args));
  }
  // Compares the whole recorded path and ignores the HTTP method. Paths are compared as sent, so
  // an escaped id stays visible as %2F.
  std::size_t requests(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& q : fake.api_requests()) n += q.path() == path;
    return n;
  }
};

TEST(SnapTradeCommands, CredentialSequence) {
  CommandRig r;
  EXPECT_EQ(r.call("snaptrade_has_credentials"),
            answered(json{{"client_id_preview", nullptr}, {"configured", false}, {"user_registered", false}}));
  // The key is a blank, a tab and a blank, which trims to nothing, so the save is refused although
  // the client id has text.
  EXPECT_EQ(r.call("snaptrade_save_credentials", json{{"client_id", "  KELO  "}, {"consumer_key", " \t "}}),
            refused("Client ID and Consumer Key are required"));
  // U+3000, the ideographic space, is trimmed like the plain blank at the end; the stored id below
  // is ABCDEFG.
  EXPECT_EQ(r.call("snaptrade_save_credentials", json{{"client_id", "\u3000ABCDEFG "}, {"consumer_key", "k"}}),
            answered(json{{"status", "ok"}}));
  // The preview keeps six characters: the seven of ABCDEFG become ABCDEF and an ellipsis, while
  // KELO12 further down fits and is shown whole.
  EXPECT_EQ(r.call("snaptrade_has_credentials"),
            answered(json{{"client_id_preview", "ABCDEF…"}, {"configured", true}, {"user_registered", false}}));
  auto stored = r.rt.run(r.tokens->get_connection("snaptrade"));
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ(std::string((*stored)->access_token_bytes.begin(), (*stored)->access_token_bytes.end()),
            R"({"client_id":"ABCDEFG","consumer_key":"k"})");

  r.store_connection("snaptrade_user", R"({"user_id":"u1","user_secret":"s3cret"})");
  EXPECT_EQ(r.call("snaptrade_has_credentials").value["user_registered"], true);
  // A new save drops the registered user.
  EXPECT_TRUE(r.call("snaptrade_save_credentials", json{{"client_id", "KELO12"}, {"consumer_key", "k2"}}).ok);
  EXPECT_EQ(r.call("snaptrade_has_credentials"),
            answered(json{{"client_id_preview", "KELO12"}, {"configured", true}, {"user_registered", false}}));
}

TEST(SnapTradeCommands, ClearDeletesTheUserAndEverythingLocal) {
  CommandRig r;
  // Without an argument this stores a registered user beside the app credentials, so the clear has
  // someone to delete at the service; with false, as used below, only the app part is stored.
  r.store_credentials();
  r.vault_set("snaptrade.auto_trade", true);
  r.vault_set("snaptrade.auto_trade_brokers", json{{"ALPACA", true}});
  r.vault_set("snaptrade.pending_order", json{{"symbol", "A"}});
  EXPECT_EQ(r.call("snaptrade_clear_credentials"), answered(json{{"status", "cleared"}}));
  EXPECT_EQ(r.requests("/api/v1/snapTrade/deleteUser"), 1u);
  EXPECT_TRUE(r.fake.users().empty());
  // vault_get gives an optional, so this asks whether the key is gone, not whether the switch is
  // off. The pending order is outside what a clear removes and must survive it.
  EXPECT_FALSE(r.vault_get("snaptrade.auto_trade"));
  EXPECT_FALSE(r.vault_get("snaptrade.auto_trade_brokers"));
  EXPECT_TRUE(r.vault_get("snaptrade.pending_order"));
  EXPECT_FALSE(r.vault_get("mcp.connections.snaptrade"));
  EXPECT_FALSE(r.vault_get("mcp.connections.snaptrade_user"));
}

TEST(SnapTradeCommands, FailingServiceStillClearsLocallyAndLockedVaultFails) {
  {
    CommandRig r;
    r.store_credentials();
    // A 500 from the service changes neither the answer nor the local removal.
    r.fake.script("DELETE /api/v1/snapTrade/deleteUser", Reply::text(500, "down"));
    EXPECT_EQ(r.call("snaptrade_clear_credentials"), answered(json{{"status", "cleared"}}));
    EXPECT_FALSE(r.vault_get("mcp.connections.snaptrade"));
  }
  {
    CommandRig r;
    r.store_credentials(false);
    EXPECT_EQ(r.call("snaptrade_clear_credentials"), answered(json{{"status", "cleared"}}));
    EXPECT_EQ(r.requests("/api/v1/snapTrade/deleteUser"), 0u);
  }
  {
    CommandRig r;
    r.store_credentials();
    r.vault->vault().lock();
    EXPECT_EQ(r.call("snaptrade_clear_credentials"), refused("Vault is locked"));
    EXPECT_EQ(r.call("snaptrade_has_credentials"), refused("Vault is locked"));
    EXPECT_EQ(r.call("snaptrade_save_credentials", json{{"client_id", "a"}, {"consumer_key", "b"}}),
              refused("Vault is locked"));
  }
}

TEST(SnapTradeCommands, AuthorizationGrouping) {
  CommandRig r;
  r.store_credentials();
  r.fake.set_authorizations(json::array({{{"id", "auth-1"},
                                          {"brokerage", {{"slug", "ALPACA"}, {"name", "Alpaca"}}},
                                          {"created_date", "2024-01-01"}},
                                         {{"id", "auth-3"}}}));
  auto accounts = two_accounts();
  // Joins the group of auth-1 next to acc-1 from two_accounts(). It names no currency, so the
  // answer has to fill in USD.
  accounts.push_back({{"id", "acc-3"}, {"brokerage_authorization", {{"id", "auth-1"}}}});
  r.fake.set_accounts(accounts);
  auto listed = r.call("snaptrade_list_authorizations");
  ASSERT_TRUE(listed.ok) << listed;
  const auto& auths = listed.value["authorizations"];
  ASSERT_EQ(auths.size(), 2u);
  EXPECT_EQ(auths[0]["account_count"], 2);
  EXPECT_EQ(auths[0]["accounts"][0]["id"], "acc-1");
  EXPECT_EQ(auths[0]["accounts"][1]["id"], "acc-3");
  EXPECT_EQ(auths[0]["accounts"][1]["currency"], "USD");
  EXPECT_EQ(auths[1], (json{{"account_count", 0},
                            {"accounts", json::array()},
                            {"brokerage_name", ""},
                            {"brokerage_slug", ""},
                            {"created_date", ""},
                            {"id", "auth-3"}}));

  // Losing the account list only empties the groups, so the call still succeeds with count 0;
  // losing the authorization list, scripted next, fails the whole command.
  r.fake.script("GET /api/v1/accounts", Reply::text(500, "x"));
  auto no_accounts = r.call("snaptrade_list_authorizations");
  ASSERT_TRUE(no_accounts.ok);
  EXPECT_EQ(no_accounts.value["authorizations"][0]["account_count"], 0);
  r.fake.script("GET /api/v1/authorizations", Reply::text(503, "busy"));
  EXPECT_EQ(r.call("snaptrade_list_authorizations"),
            refused("SnapTrade API error (503 Service Unavailable): busy"));

  // The id must stay one path segment. Unescaped, the slash in a/b would address a different
  // resource.
  EXPECT_EQ(r.call("snaptrade_remove_authorization", json{{"authorization_id", "a/b"}}),
            answered(json{{"status", "removed"}}));
  EXPECT_EQ(r.requests("/api/v1/authorizations/a%2Fb"), 1u);
}

TEST(SnapTradeCommands, PerBrokerMerge) {
  CommandRig r;
  EXPECT_EQ(r.call("snaptrade_get_auto_trade"), answered(json{{"enabled", false}}));
  EXPECT_EQ(r.call("snaptrade_set_auto_trade", json{{"enabled", true}, {"broker_slug", "ALPACA"}}),
            answered(json{{"enabled", true}, {"status", "ok"}}));
  // Slugs are stored as given, so alpaca gets its own entry beside ALPACA and leaves that one on.
  EXPECT_TRUE(r.call("snaptrade_set_auto_trade", json{{"enabled", false}, {"broker_slug", "alpaca"}}).ok);
  // An empty slug counts as none and sets the global switch instead of adding an entry with an
  // empty name.
  EXPECT_TRUE(r.call("snaptrade_set_auto_trade", json{{"enabled", true}, {"broker_slug", ""}}).ok);
  EXPECT_EQ(*r.vault_get("snaptrade.auto_trade_brokers"), (json{{"ALPACA", true}, {"alpaca", false}}));
  EXPECT_EQ(*r.vault_get("snaptrade.auto_trade"), true);
  EXPECT_EQ(r.call("snaptrade_get_auto_trade", json{{"broker_slug", "alpaca"}}), answered(json{{"enabled", false}}));
  // OTHER has no entry and falls back to the global switch, which is on; alpaca's own false wins
  // over it above.
  EXPECT_EQ(r.call("snaptrade_get_auto_trade", json{{"broker_slug", "OTHER"}}), answered(json{{"enabled", true}}));
  // The text "true" is not a boolean and is passed over. The global switch is set to false so that
  // the fallback shows: reading the text as true would answer enabled.
  r.vault_set("snaptrade.auto_trade_brokers", json{{"ALPACA", "true"}});
  r.vault_set("snaptrade.auto_trade", false);
  EXPECT_EQ(r.call("snaptrade_get_auto_trade", json{{"broker_slug", "ALPACA"}}), answered(json{{"enabled", false}}));
  EXPECT_FALSE(r.call("snaptrade_set_auto_trade", json{{"broker_slug", "x"}}).ok);
}

}  // namespace
}  // namespace kelo::test
