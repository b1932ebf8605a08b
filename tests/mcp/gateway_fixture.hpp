/*
 * Builds the surroundings a tool gateway test runs in and adds short helpers that wait for the
 * asynchronous calls. The constructor opens a vault in the fixture's own folder, puts a token
 * vault over it and points the service addresses at the local Gmail fake, so requests sent there
 * never reach a real service. Tests then store connections, write a provider file if they need a
 * Google client, and run tools through the skill registry. Fixture, gateway and tools share one
 * context object, so a test can still change a setting on it after setup.
 */
#pragma once
// The tool gateway over a real vault file, the compiled catalogue with a
// user file of the test's own, the manual clock and the Gmail fake.
#include "core/http_client.hpp"
#include "fakes/gmail_server.hpp"
#include "fakes/test_runtime.hpp"
#include "mcp/provider_catalog_data.hpp"
#include "mcp/provider_registry.hpp"
#include "mcp/provider_tools.hpp"
#include "mcp/token_vault.hpp"
#include "skills/registry.hpp"
#include "vault/vault_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace kelo::test {

// The fixed creation and update times lie before kClockStart, so a save that stamps the clock's
// time can be told from the stored value. Without a refresh token the field stays unset, which
// differs from an empty token.
inline models::UserConnection stored_connection(std::string id, std::string access,
                                                std::optional<std::string> refresh = std::nullopt,
                                                std::optional<models::UtcTime> expires = std::nullopt,
                                                bool active = true) {
  models::UserConnection c;
  c.provider_id = std::move(id);
  c.access_token_bytes.assign(access.begin(), access.end());
  if (refresh) c.access_refresh_bytes = std::vector<std::uint8_t>(refresh->begin(), refresh->end());
  c.expires_at = expires;
  c.scopes = {"scope-a"};
  c.is_active = active;
  c.created_at = models::UtcTime{1'700'000'000, 0};
  c.updated_at = models::UtcTime{1'700'000'000, 0};
  return c;
}

// The manual clock's start as a UtcTime.
inline constexpr std::int64_t kClockStart = 1'767'225'600;

// Member order matters: user_file is computed from folder.home, so folder must be declared first.
// The gateway comes last and is therefore destroyed before the fake, the runtime and the folder.
struct GatewayFixture {
  VaultFolder folder;
  std::shared_ptr<VaultCell> cell;
  std::shared_ptr<TokenVault> tokens;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  TestRuntime rt;
  GmailServer gmail;
  std::filesystem::path user_file = folder.home / "mcp_providers.json";
  std::shared_ptr<mcp::ToolSetContext> context = std::make_shared<mcp::ToolSetContext>();
  mcp::ToolGateway gateway;

  // Token vault and gateway get the same cell, so a test that reads through tokens sees what the
  // tools saved.
  GatewayFixture() {
    auto v = open_vault_at_startup(folder.options());
    EXPECT_TRUE(v);
    cell = std::make_shared<VaultCell>(std::move(*v));
    tokens = new_token_vault(cell);
    context->addresses = mcp::ToolServiceAddresses::all_at(gmail.base_url());
    context->clock = clock;
    context->gmail_http = std::make_shared<http::HttpClient>(rt.rt.blocking_pool());
    context->plaid_http = std::make_shared<http::HttpClient>(rt.rt.blocking_pool());
    context->token_http = std::make_shared<http::HttpClient>(rt.rt.blocking_pool());
    context->compiled_catalogue = mcp::embedded_provider_catalog();
    context->provider_file = user_file;
    gateway.providers = std::make_shared<mcp::ProviderRegistry>(mcp::embedded_provider_catalog(), user_file);
    gateway.providers->load();
    gateway.token_vault = tokens;
    gateway.vault = cell;
    gateway.workers = std::make_shared<mcp::WorkerManager>();
    gateway.skills = std::make_shared<skills::SkillRegistryCell>();
    gateway.context = context;
  }

  // A deployment's google-workspace entry: the compiled one with a client.
  void deploy_google_client(std::optional<std::string> secret) {
    // Starting from the entry the registry holds leaves only the client fields different. The
    // registry is not reloaded here; token code finds the new entry through the file path in the
    // context.
    auto entry = gateway.providers->get("google-workspace");
    ASSERT_TRUE(entry);
    auto text = nlohmann::json::parse(entry->to_json());
    text["auth"]["clientId"] = "client-123.apps.example";
    if (secret) text["auth"]["clientSecret"] = *secret;
    else text["auth"].erase("clientSecret");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // test's next step.
    std::ofstream(user_file) << nlohmann::json::array({text}).dump();
  }

  void store(const models::UserConnection& c) { ASSERT_TRUE(rt.run(tokens->save_connection(c))); }
  // An empty result alone means there is no such connection; a failed read also fails the test.
  std::optional<models::UserConnection> stored(const std::string& id) {
    auto got = rt.run(tokens->get_connection(id));
    EXPECT_TRUE(got);
    return got ? *got : std::nullopt;
  }
  // The vault file's bytes: what a failed step must leave as it was.
  std::string vault_bytes() const { return folder.bytes("vault.json"); }

  std::vector<std::string> tool_names() {
    auto names = gateway.skills->registry.tool_names();
    std::sort(names.begin(), names.end());
    return names;
  }
  Result<nlohmann::json> call(const std::string& tool, nlohmann::json args) {
    return rt.run(skills::find_tool(*gateway.skills, tool, std::move(args)));
  }
};

}  // namespace kelo::test
