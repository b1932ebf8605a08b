// The key and Plaid credential commands and the single tool test.
#include "connections_rig.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace kelo::test {
namespace {

using nlohmann::json;

json credential_catalogue() {
  return json::array({
      provider_entry("notion", "Notion", {{"auth", {{"authType", "apiKey"}, {"scopes", json::array()}}}}),
      provider_entry("a", "A"),
      provider_entry("google-workspace", "Google Workspace",
                     {{"auth", {{"authType", "oauth2"}, {"scopes", json::array()}, {"clientId", "cid"}}}}),
      provider_entry("plaid", "Plaid", {{"auth", {{"authType", "apiKey"}, {"scopes", json::array()}}}}),
  });
}

std::string bytes_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(CredentialCommands, PlaidEnvironmentChoice) {
  struct Case {
    const char* given;
    const char* stored;
  };
  for (const auto& c : {Case{"sandbox", "sandbox"}, Case{"development", "development"},
                        Case{"production", "production"}, Case{"Production", "sandbox"},
                        Case{" production", "sandbox"}, Case{"", "sandbox"}, Case{"live", "sandbox"}}) {
    SCOPED_TRACE(c.given);
    ConnectionsRig r(credential_catalogue());
    EXPECT_EQ(r.call("mcp_save_plaid_credentials", {{"client_id", "cid\"1"}, {"secret", ""}, {"environment", c.given}}),
              answered(json{{"success", true}}));
    auto stored = r.stored("plaid");
    ASSERT_TRUE(stored);
    EXPECT_EQ(bytes_text(stored->access_token_bytes),
              std::string(R"({"client_id":"cid\"1","environment":")") + c.stored + R"(","secret":""})");
    EXPECT_TRUE(stored->is_active);
    EXPECT_FALSE(stored->access_refresh_bytes);
    EXPECT_FALSE(stored->expires_at);
    EXPECT_TRUE(stored->scopes.empty());
  }
}

TEST(CredentialCommands, SaveRegistersToolsThenResumesAndAnnounces) {
  ConnectionsRig r(credential_catalogue());
  r.resumer->waiting["plaid"] = {"task-2", "task-1"};
  LogCapture log("kelo_lib::commands::mcp");
  EXPECT_EQ(r.call("mcp_save_plaid_credentials",
                   {{"client_id", "plaid-client"}, {"secret", "plaid-secret"}, {"environment", "sandbox"}}),
            answered(json{{"success", true}}));
  // The Plaid tool set is registered for the provider.
  std::size_t plaid_tools = 0;
  for (const auto& n : r.tool_names()) plaid_tools += n.starts_with("plaid.");
  EXPECT_EQ(plaid_tools, 8u);
  EXPECT_EQ(r.resumer->asked, std::vector<std::string>{"plaid"});
  EXPECT_EQ(r.sink->events(),
            (std::vector<RecordingSink::Event>{
                {"task_dependency_resolved", {{"resolved_by", "plaid"}, {"task_id", "task-2"}}},
                {"task_dependency_resolved", {{"resolved_by", "plaid"}, {"task_id", "task-1"}}}}));
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("plaid-secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("plaid-client"), std::string::npos) << line;
  }
}

TEST(CredentialCommands, ApiKeyUnderAnyNameIsStoredAsGiven) {
  ConnectionsRig r(credential_catalogue());
  r.resumer->waiting["gmail"] = {"t-mail"};
  r.resumer->waiting["ghost"] = {"t-ghost"};
  LogCapture log("kelo_lib::commands::mcp");
  // An alias stays the alias.
  EXPECT_EQ(r.call("mcp_save_api_key", {{"name", "gmail"}, {"api_key", "key-gmail-123"}}),
            answered(json{{"success", true}}));
  EXPECT_TRUE(r.stored("gmail"));
  EXPECT_FALSE(r.stored("google-workspace"));
  // A name outside the catalogue: stored, the registration's failure only
  // logged, the waiting task resumed all the same.
  EXPECT_EQ(r.call("mcp_save_api_key", {{"name", "ghost"}, {"api_key", "key-ghost-456"}}),
            answered(json{{"success", true}}));
  EXPECT_EQ(bytes_text(r.stored("ghost")->access_token_bytes), "key-ghost-456");
  EXPECT_TRUE(log.contains("[MCP] Tool registration failed for ghost: Provider not found: ghost"));
  EXPECT_TRUE(log.contains("[dep-gate] task=t-ghost resumed after API key saved for ghost"));
  EXPECT_EQ(r.sink->payloads("task_dependency_resolved"),
            (std::vector<json>{{{"resolved_by", "gmail"}, {"task_id", "t-mail"}},
                               {{"resolved_by", "ghost"}, {"task_id", "t-ghost"}}}));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("key-"), std::string::npos) << line;

  // A second save replaces the first whole, with its own creation time.
  r.store(stored_connection("notion", "old", "old-refresh"));
  r.clock->advance(std::chrono::seconds(90));
  EXPECT_TRUE(r.call("mcp_save_api_key", {{"name", "notion"}, {"api_key", "new"}}).ok);
  auto notion = r.stored("notion");
  EXPECT_EQ(bytes_text(notion->access_token_bytes), "new");
  EXPECT_FALSE(notion->access_refresh_bytes);
  EXPECT_EQ(notion->created_at, (models::UtcTime{kClockStart + 90, 0}));
  EXPECT_EQ(notion->updated_at, notion->created_at);
}

TEST(CredentialCommands, RefusedSavesDoNothingElse) {
  ConnectionsRig r(credential_catalogue());
  r.store(stored_connection("google-workspace", "at", "rt"));
  r.resumer->waiting["google-workspace.accessTokenBytes"] = {"t"};
  r.resumer->waiting["plaid"] = {"t"};
  const std::string before = r.vault_bytes();
  EXPECT_EQ(r.call("mcp_save_api_key", {{"name", "google-workspace.accessTokenBytes"}, {"api_key", "x"}}),
            refused("Provider id must not contain \".\": google-workspace.accessTokenBytes"));
  EXPECT_EQ(r.vault_bytes(), before);
  EXPECT_FALSE(r.call("mcp_save_api_key", {{"name", "notion"}}).ok);
  EXPECT_FALSE(r.call("mcp_save_plaid_credentials", {{"client_id", "c"}, {"secret", 5}, {"environment", "sandbox"}}).ok);
  r.cell->vault().lock();
  EXPECT_EQ(r.call("mcp_save_api_key", {{"name", "notion"}, {"api_key", "k"}}), refused("Vault is locked"));
  EXPECT_EQ(r.call("mcp_save_plaid_credentials", {{"client_id", "c"}, {"secret", "s"}, {"environment", "sandbox"}}),
            refused("Vault is locked"));
  EXPECT_TRUE(r.resumer->asked.empty());
  EXPECT_TRUE(r.sink->events().empty());
  EXPECT_TRUE(r.tool_names().empty());
}

TEST(ToolTestCommand, Outcomes) {
  struct Case {
    const char* name;
    const char* tool;
    json answer;
  };
  auto error = [](std::string text) { return json{{"error", std::move(text)}, {"ok", false}}; };
  // A connected provider whose server listed nothing has no tool to try: the
  // test says so rather than answering an empty result.
  const Case cases[] = {
      {"connected provider without a server", "notion.search", error("Tool not found: notion.search")},
      {"no dot: provider and tool are both the name", "notion", error("Tool not found: notion")},
      {"the provider is the text before the first dot", "a.b.c", error("Tool not found: a.b.c")},
      {"an alias finds the catalogue entry but not the stored connection", "gmail.search", error("No conn")},
      {"outside the catalogue", "ghost.search", error("No config")},
      {"consent needed", "notion.write",
       error("Tool 'notion.write' requires user consent. Route through the dispatch loop, not the MCP gateway.")},
      {"blocked by the sentinel", "notion.blocked",
       error("Sentinel blocked notion.blocked: Velocity limit exceeded for 'notion.blocked': 1 calls in 60s (limit: 0)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionsRig r(credential_catalogue());
    r.store(stored_connection("notion", "at", "rt-notion"));
    r.store(stored_connection("a", "at"));
    r.store(stored_connection("google-workspace", "at"));
    EXPECT_EQ(r.call("mcp_test_tool", {{"server_name", "whatever"}, {"tool_name", c.tool}, {"args", {{"q", "x"}}}}),
              answered(c.answer));
  }
}

TEST(ToolTestCommand, RegistersRecordsAndReadsTheVault) {
  ConnectionsRig r(credential_catalogue());
  r.store(stored_connection("notion", "at", "rt-notion"));
  EXPECT_EQ(r.call("mcp_test_tool", {{"server_name", "s"}, {"tool_name", "notion.search"}, {"args", nullptr}}),
            answered(json{{"error", "Tool not found: notion.search"}, {"ok", false}}));
  EXPECT_EQ(r.rt.run(r.gateway.workers->recorded()), (std::map<std::string, std::string>{{"notion", "rt-notion"}}));
  // The mail tools' provider gets its tool set registered on a first test,
  // and the test runs the tool itself: the mail service's own answer to a
  // token it does not know comes back.
  r.store(stored_connection("gmail", "at"));
  auto mail = r.call("mcp_test_tool", {{"server_name", "s"}, {"tool_name", "gmail.search"}, {"args", {{"query", "x"}}}});
  EXPECT_EQ(mail.value["ok"], false) << mail;
  EXPECT_NE(mail.value.value("error", "").find("Gmail API error (401"), std::string::npos) << mail;
  const auto names = r.tool_names();
  EXPECT_TRUE(std::count(names.begin(), names.end(), "gmail.search"));

  r.store(stored_connection("a", "\xff\xfe"));
  EXPECT_EQ(r.call("mcp_test_tool", {{"server_name", "s"}, {"tool_name", "a.b.c"}, {"args", {}}}).value["ok"], false);
  r.cell->vault().lock();
  EXPECT_EQ(r.call("mcp_test_tool", {{"server_name", "s"}, {"tool_name", "notion"}, {"args", {}}}),
            answered(json{{"error", "Vault is locked"}, {"ok", false}}));
  EXPECT_FALSE(r.call("mcp_test_tool", {{"tool_name", "notion"}, {"args", {}}}).ok);
}

TEST(CredentialCommands, ARemoteServersKeyGoesOnlyToItsAddress) {
  ConnectionsRig r(json::array({provider_entry(
      "keyed", "Keyed",
      {{"auth", {{"authType", "apiKey"}, {"scopes", json::array()}}}, {"transport", "remote_http"}, {"mcpUrl", "MCP"}})}));
  r.context->mcp_http = std::make_shared<http::HttpClient>(r.rt.rt.blocking_pool());
  EXPECT_EQ(r.call("mcp_save_api_key", {{"name", "keyed"}, {"api_key", "mcp-access"}}), answered(json{{"success", true}}));
  EXPECT_EQ(r.stored("keyed")->mcp_url, r.mcp->url(r.server));
  // The user's file moves the provider to another server: the key is not
  // sent there, and connecting again is asked for.
  HttpServer other;
  auto moved_mcp = std::make_shared<ProviderMcp>();
  add_mcp_routes(other, moved_mcp);
  const std::string moved = moved_mcp->url(other);
  std::ofstream(r.user_file) << json::array({provider_entry(
                                                 "keyed", "Keyed",
                                                 {{"auth", {{"authType", "apiKey"}, {"scopes", json::array()}}},
                                                  {"transport", "remote_http"},
                                                  {"mcpUrl", moved}})})
                                    .dump();
  r.gateway.providers->load();
  auto answer = r.call("mcp_connect_and_register", {{"name", "keyed"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.value.dump().find("The address of keyed changed from " + r.mcp->url(r.server) + " to " + moved),
            std::string::npos)
      << answer;
  EXPECT_TRUE(other.requests().empty());
}

}  // namespace
}  // namespace kelo::test
