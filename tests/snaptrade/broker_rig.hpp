#pragma once
// The brokerage parts on a real vault file against the loopback brokerage
// fake: the services the tools and commands share, a recording window, and
// helpers to store credentials and answer consent prompts.
#include "agent/tool_dispatch.hpp"
#include "fakes/snaptrade_server.hpp"
#include "fakes/test_runtime.hpp"
#include "mcp/token_vault.hpp"
#include "skills/registry.hpp"
#include "snaptrade/client.hpp"
#include "snaptrade/credentials.hpp"
#include "snaptrade/trading_tools.hpp"
#include "support/async.hpp"
#include "support/recording_sink.hpp"
#include "vault/vault_fixture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kelo::test {

struct BrokerRig {
  TestRuntime rt;
  VaultFolder folder;
  std::shared_ptr<VaultCell> vault;
  std::shared_ptr<TokenVault> tokens;
  SnapTradeServer fake;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<snaptrade::Services> services = std::make_shared<snaptrade::Services>();

  BrokerRig() {
    auto v = open_vault_at_startup(folder.options());
    EXPECT_TRUE(v);
    vault = std::make_shared<VaultCell>(std::move(*v));
    tokens = new_token_vault(vault);
    services->settings.base_url = fake.base_url();
    services->pool = &rt.rt.blocking_pool();
    services->clock = make_system_clock(rt.rt.executor());
    services->request_timeout = std::chrono::seconds(10);
    services->consent_waiters = std::make_shared<ConsentWaiters>();
    services->app = sink;
  }
  // The runtime's threads end before the services, the vault and the fake go:
  // work a call left behind (a prompt's wait, a detached write) never runs on
  // what the rig has already taken down.
  ~BrokerRig() { rt.rt.stop(); }

  // Application credentials, and a registered user both here and at the fake.
  void store_credentials(bool with_user = true, std::string user_id = "u1", std::string secret = "s3cret") {
    store_connection("snaptrade", nlohmann::json{{"client_id", "KELO"}, {"consumer_key", "consumer-key"}}.dump());
    if (with_user) {
      store_connection("snaptrade_user", nlohmann::json{{"user_id", user_id}, {"user_secret", secret}}.dump());
      fake.add_user(user_id, secret);
    }
  }
  void store_connection(const std::string& provider, const std::string& text) {
    auto c = snaptrade::brokerage_connection(provider, text, {1'700'000'000, 0}, {1'700'000'000, 0});
    EXPECT_TRUE(rt.run(tokens->save_connection(std::move(c))));
  }

  std::optional<nlohmann::json> vault_get(const std::string& path) {
    auto& v = vault->vault();
    auto r = v.get(path);
    if (!r || !r->has_value()) return std::nullopt;
    return **r;
  }
  void vault_set(const std::string& path, nlohmann::json value) { EXPECT_TRUE(vault->vault().set(path, std::move(value))); }

  // The consent prompts shown so far.
  std::vector<nlohmann::json> prompts() const { return sink->payloads("consent_required"); }
  // Answers the n-th prompt (1-based) as the consent command does.
  void answer(std::size_t n, bool approved) {
    ASSERT_TRUE(sink->wait_for("consent_required", n));
    auto id = prompts()[n - 1]["draft_id"].get<std::string>();
    rt.run(answer_consent(*services->consent_waiters, id, approved, nlohmann::json()));
  }
};

// Two accounts at two brokers, as the service lists them.
inline nlohmann::json two_accounts() {
  return nlohmann::json::array(
      {{{"id", "acc-1"},
        {"name", "Main"},
        {"number", "111"},
        {"type", "margin"},
        {"institution_name", "Alpaca Securities"},
        {"brokerage", {{"slug", "ALPACA"}, {"name", "Alpaca"}}},
        {"brokerage_authorization", {{"id", "auth-1"}}},
        {"currency", {{"code", "USD"}}}},
       {{"id", "acc-2"},
        {"name", "Roth"},
        {"number", "222"},
        {"type", "ira"},
        {"institution_name", "Fidelity Investments"},
        {"brokerage", {{"slug", "FIDELITY"}, {"name", "Fidelity"}}},
        {"brokerage_authorization", {{"id", "auth-2"}}},
        {"currency", {{"code", "CAD"}}}}});
}

// The eleven tools registered in a registry of their own, over two accounts.
struct ToolRig : BrokerRig {
  std::shared_ptr<skills::SkillRegistryCell> registry = std::make_shared<skills::SkillRegistryCell>();

  explicit ToolRig(bool credentials = true) {
    if (credentials) store_credentials();
    fake.set_accounts(two_accounts());
    rt.run(snaptrade::register_snaptrade_tools(vault, tokens, registry, services));
  }
  std::future<Result<nlohmann::json>> start(const std::string& tool, nlohmann::json args = nlohmann::json::object()) {
    return rt.start(skills::find_tool(*registry, tool, std::move(args)));
  }
  Result<nlohmann::json> call(const std::string& tool, nlohmann::json args = nlohmann::json::object()) {
    auto f = start(tool, std::move(args));
    EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return f.get();
  }
  std::vector<RecordedRequest> requests_to(const std::string& path_end) const {
    std::vector<RecordedRequest> out;
    for (auto& q : fake.api_requests()) {
      if (q.path().ends_with(path_end)) out.push_back(q);
    }
    return out;
  }
};

}  // namespace kelo::test
