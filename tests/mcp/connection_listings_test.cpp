// The catalogue, registry, connection, tool and disconnect commands on one
// fixture vault and one small catalogue.
#include "connections_rig.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace kelo::test {
namespace {

using nlohmann::json;

json listing_catalogue() {
  return json::array({
      provider_entry("notion", "Notion",
                     {{"auth", {{"authType", "oauth2"}, {"scopes", json::array()}, {"clientId", ""}}},
                      {"transport", "remote_http"},
                      {"mcpUrl", "MCP"},
                      {"npmPackage", "@notion/mcp"},
                      {"tier", 1},
                      {"isOfficial", true},
                      {"tags", {"notes", "docs"}},
                      {"setupUrl", "https://notion.example/setup"}}),
      provider_entry("github", "GitHub",
                     {{"auth", {{"authType", "apiKey"}, {"scopes", json::array()}}},
                      {"category", "dev"},
                      {"npmPackage", "@gh/mcp@1.4.0"},
                      {"pypiPackage", "gh-mcp"},
                      {"envMappings", {{{"envVar", "GITHUB_TOKEN"}, {"source", "access_token"}},
                                       {{"envVar", "GITHUB_HOST"}, {"source", "github.com"}},
                                       {{"envVar", "GITHUB_ORG"}, {"source", "vault:github.org"}}}}}),
      provider_entry("linear-app", "Linear", {{"category", "dev"}, {"pypiPackage", "linear-mcp==0.3.1"}}),
      provider_entry("ecole", "ÉCOLE Board", {{"category", "education"},
                                              {"auth", {{"authType", "botToken"}, {"scopes", json::array()}}}}),
      provider_entry("google-workspace", "Google Workspace",
                     {{"auth", {{"authType", "oauth2"},
                                {"scopes", {"mail"}},
                                {"clientId", "cid"},
                                {"clientSecret", "very-secret"}}}}),
      provider_entry("plaid", "Plaid", {{"category", "finance"},
                                        {"auth", {{"authType", "internalToken"}, {"scopes", json::array()}}}}),
  });
}

std::vector<std::string> sorted_ids(const json& list, const char* key) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e[key].get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ProviderCatalogueCommands, ListEntryShapesAndConnectionFlags) {
  ConnectionsRig r(listing_catalogue());
  // A revoked, long-expired connection still counts as stored.
  r.store(stored_connection("github", "ghp_key", std::nullopt, models::UtcTime{1'000, 0}, false));
  // A connection under an alias is not the canonical entry's.
  r.store(stored_connection("gmail", "at"));
  auto listed = r.call("mcp_list_providers");
  ASSERT_TRUE(listed.ok) << listed;
  std::map<std::string, json> by_id;
  for (const auto& e : listed.value) by_id[e["providerId"]] = e;
  ASSERT_EQ(by_id.size(), 6u);
  EXPECT_EQ(by_id["notion"], (json{{"providerId", "notion"},
                                   {"displayName", "Notion"},
                                   {"description", "Notion tools"},
                                   {"category", "productivity"},
                                   {"iconSlug", "notion"},
                                   {"isConnected", false},
                                   {"authType", "oauth2"},
                                   {"hasCredentials", true},
                                   {"mcpUrl", r.mcp->url(r.server)},
                                   {"tier", 1},
                                   {"logoUrl", "https://icons.test/notion"},
                                   {"env_vars", json::array()},
                                   {"install_command", ""},
                                   {"install_origin", ""},
                                   {"unavailable", ""}}));
  // A package entry carries the command the page adds and the user approves,
  // and the variables typed for it, as its registry entry does.
  EXPECT_EQ(by_id["github"]["install_command"], "npx -y @gh/mcp@1.4.0");
  EXPECT_EQ(by_id["github"]["install_origin"], "Downloaded from the npm registry: @gh/mcp, version 1.4.0");
  EXPECT_EQ(by_id["linear-app"]["install_command"], "uvx linear-mcp==0.3.1");

  EXPECT_EQ(sorted_ids(by_id["github"]["env_vars"], "key"), (std::vector<std::string>{"GITHUB_ORG", "GITHUB_TOKEN"}));
  EXPECT_EQ(by_id["github"]["isConnected"], true);
  EXPECT_EQ(by_id["github"]["authType"], "api_key");
  EXPECT_EQ(by_id["github"]["hasCredentials"], false);
  EXPECT_TRUE(by_id["github"]["mcpUrl"].is_null());
  EXPECT_EQ(by_id["ecole"]["authType"], "bot_token");
  EXPECT_EQ(by_id["plaid"]["authType"], "internal_token");
  EXPECT_EQ(by_id["linear-app"]["authType"], "none");
  EXPECT_EQ(by_id["google-workspace"]["isConnected"], false);
}

TEST(ProviderCatalogueCommands, SearchAndCategoryFilters) {
  ConnectionsRig r(listing_catalogue());
  const std::vector<std::string> all{"ecole", "github", "google-workspace", "linear-app", "notion", "plaid"};
  struct Case {
    const char* name;
    json args;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"no filter", json::object(), all},
      {"empty query matches all", {{"query", ""}}, all},
      {"null arguments are absent", {{"query", nullptr}, {"category", nullptr}}, all},
      {"capitals find mixed case", {{"query", "HUB"}}, {"github"}},
      {"non-ASCII letters fold too", {{"query", "école"}}, {"ecole"}},
      {"the provider id is not searched", {{"query", "app"}}, {}},
      {"nor the description", {{"query", "tools"}}, {}},
      {"category exact", {{"category", "dev"}}, {"github", "linear-app"}},
      {"category is case-sensitive", {{"category", "Productivity"}}, {}},
      {"empty category keeps only empty ones", {{"category", ""}}, {}},
      {"both filters together", {{"query", "in"}, {"category", "dev"}}, {"linear-app"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listed = r.call("mcp_list_providers", c.args);
    ASSERT_TRUE(listed.ok) << listed;
    EXPECT_EQ(sorted_ids(listed.value, "providerId"), c.ids);
  }
  EXPECT_FALSE(r.call("mcp_list_providers", {{"query", 3}}).ok);
}

TEST(ProviderCatalogueCommands, GetProviderWithholdsTheSecretAndLockedVaultFailsOnlyTheList) {
  ConnectionsRig r(listing_catalogue());
  auto alias = r.call("mcp_get_provider", {{"provider_id", "gmail"}});
  ASSERT_TRUE(alias.ok) << alias;
  EXPECT_EQ(alias.value["providerId"], "google-workspace");
  EXPECT_EQ(alias.value["auth"]["clientId"], "cid");
  EXPECT_TRUE(alias.value["auth"].contains("clientSecret"));
  EXPECT_TRUE(alias.value["auth"]["clientSecret"].is_null());
  EXPECT_EQ(alias.value.dump().find("very-secret"), std::string::npos);
  EXPECT_EQ(alias.value.size(), 18u);
  EXPECT_EQ(r.call("mcp_get_provider", {{"provider_id", "Gmail"}}), refused("Provider not found: Gmail"));

  r.cell->vault().lock();
  EXPECT_EQ(r.call("mcp_list_providers"), refused("Vault is locked"));
  EXPECT_TRUE(r.call("mcp_get_provider", {{"provider_id", "notion"}}).ok);
  EXPECT_TRUE(r.call("mcp_list_registry").ok);
}

// What of the user's provider list could not be read reaches the
// Connections page, naming the file; the good entries are listed.
TEST(ProviderCatalogueCommands, RegistryProblemsNameTheUserFile) {
  ConnectionsRig r(listing_catalogue());
  EXPECT_EQ(r.call("mcp_registry_problems"),
            answered(json{{"file", r.user_file.string()}, {"problems", json::array()}}));
  json user = json::parse(r.catalogue);
  user[0]["providerId"] = "my-own";
  user.push_back({{"providerId", "half-written"}});
  std::ofstream(r.user_file, std::ios::trunc) << user.dump();
  r.gateway.providers->load();
  auto a = r.call("mcp_registry_problems");
  ASSERT_TRUE(a.ok) << a;
  ASSERT_EQ(a.value["problems"].size(), 1u);
  const std::string problem = a.value["problems"][0];
  EXPECT_TRUE(problem.starts_with("The provider \"half-written\" (entry " + std::to_string(user.size()) + ") in " +
                                  r.user_file.string() + " cannot be read ("))
      << problem;
  EXPECT_TRUE(r.gateway.providers->get("my-own").has_value());
}

TEST(ProviderRegistryListing, KindsAndEntryShape) {
  ConnectionsRig r(listing_catalogue());
  auto listed = r.call("mcp_list_registry");
  ASSERT_TRUE(listed.ok) << listed;
  EXPECT_EQ(listed.value["total"], 6);
  std::map<std::string, json> by_id;
  for (const auto& e : listed.value["entries"]) by_id[e["id"]] = e;
  EXPECT_EQ(by_id["notion"], (json{{"category", "productivity"},
                                   {"category_label", "productivity"},
                                   {"description", "Notion tools"},
                                   {"env_vars", json::array()},
                                   {"icon", "notion"},
                                   {"id", "notion"},
                                   {"install_command", ""},
                                   {"install_origin", ""},
                                   {"is_official", true},
                                   {"mcp_url", r.mcp->url(r.server)},
                                   {"name", "Notion"},
                                   {"package", "@notion/mcp"},
                                   {"setup_url", "https://notion.example/setup"},
                                   {"tags", {"notes", "docs"}},
                                   {"tier", 1},
                                   {"transport", "remote-http"},
                                   {"unavailable", ""}}));
  struct Kind {
    const char* id;
    const char* transport;
    const char* package;
    const char* install;
  };
  // The install command is built from the package (npm first), a remote
  // entry has none.
  for (const auto& k : {Kind{"github", "npm", "@gh/mcp@1.4.0", "npx -y @gh/mcp@1.4.0"},
                        Kind{"linear-app", "pypi", "linear-mcp==0.3.1", "uvx linear-mcp==0.3.1"},
                        Kind{"plaid", "custom", "", ""}}) {
    SCOPED_TRACE(k.id);
    EXPECT_EQ(by_id[k.id]["transport"], k.transport);
    EXPECT_EQ(by_id[k.id]["package"], k.package);
    EXPECT_EQ(by_id[k.id]["install_command"], k.install);
  }
  // The fields the user types: the key and the vault value, not the literal.
  const json secret_field{{"label", "GITHUB_TOKEN"}, {"key", "GITHUB_TOKEN"}, {"required", true}, {"type", "password"}};
  const json vault_field{{"label", "GITHUB_ORG"}, {"key", "GITHUB_ORG"}, {"required", true}, {"type", "password"}};
  EXPECT_EQ(by_id["github"]["env_vars"], json::array({secret_field, vault_field}));
  EXPECT_EQ(by_id["linear-app"]["env_vars"], json::array());
  EXPECT_TRUE(by_id["plaid"]["mcp_url"].is_null());
  EXPECT_TRUE(by_id["plaid"]["setup_url"].is_null());
  EXPECT_EQ(by_id["plaid"]["tags"], json::array());
}

TEST(ProviderRegistryListing, FiltersAndPages) {
  ConnectionsRig r(listing_catalogue());
  auto whole = r.call("mcp_list_registry");
  ASSERT_TRUE(whole.ok);
  const json order = whole.value["entries"];  // the catalogue's own order
  struct Case {
    const char* name;
    json args;
    std::size_t from, count, total;
  };
  const Case cases[] = {
      {"limit 0", {{"limit", 0}}, 0, 0, 6},
      {"middle page", {{"offset", 2}, {"limit", 3}}, 2, 3, 6},
      {"last page runs short", {{"offset", 4}, {"limit", 50}}, 4, 2, 6},
      {"offset at total", {{"offset", 6}}, 0, 0, 6},
      {"offset past total", {{"offset", 600}, {"limit", 1}}, 0, 0, 6},
      {"huge limit", {{"limit", 18446744073709551615ull}}, 0, 6, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = r.call("mcp_list_registry", c.args);
    ASSERT_TRUE(page.ok) << page;
    EXPECT_EQ(page.value["total"], c.total);
    json expected = json::array();
    for (std::size_t i = c.from; i < c.from + c.count; ++i) expected.push_back(order[i]);
    EXPECT_EQ(page.value["entries"], expected);
  }
  auto unofficial = r.call("mcp_list_registry", {{"exclude_official", true}});
  EXPECT_EQ(unofficial.value["total"], 5);
  EXPECT_EQ(sorted_ids(unofficial.value["entries"], "id"),
            (std::vector<std::string>{"ecole", "github", "google-workspace", "linear-app", "plaid"}));
  auto searched = r.call("mcp_list_registry", {{"query", "GOOGLE"}, {"exclude_official", false}});
  EXPECT_EQ(sorted_ids(searched.value["entries"], "id"), std::vector<std::string>{"google-workspace"});
  EXPECT_FALSE(r.call("mcp_list_registry", {{"limit", -1}}).ok);
  EXPECT_FALSE(r.call("mcp_list_registry", {{"offset", 1.5}}).ok);
}

TEST(ConnectionStatusListing, ThreeShapes) {
  ConnectionsRig r(listing_catalogue());
  EXPECT_EQ(r.call("mcp_list"), answered(json{{"servers", json::array()}}));
  EXPECT_EQ(r.call("mcp_connection_status"), answered(json::array()));
  EXPECT_EQ(r.call("connections_status"), answered(json{{"connections", json::object()}}));

  r.store(stored_connection("notion", "at", "rt", models::UtcTime{1'767'225'600, 500'000'000}));
  r.store(stored_connection("gone-from-catalogue", "at", std::nullopt, std::nullopt, false));
  // A record filed under another key that carries notion's id comes later.
  auto copy = stored_connection("notion", "at2", std::nullopt, std::nullopt, false).to_json();
  ASSERT_TRUE(r.cell->vault().set("mcp.connections.zz-copy", copy));
  ASSERT_TRUE(r.cell->vault().set("mcp.connections.broken", json{{"providerId", 5}}));

  EXPECT_EQ(r.call("mcp_list"), answered(json{{"servers",
                                              {{{"connected", false}, {"name", "gone-from-catalogue"}},
                                               {{"connected", true}, {"name", "notion"}},
                                               {{"connected", false}, {"name", "notion"}}}}}));
  EXPECT_EQ(r.call("mcp_connection_status"),
            answered(json{{{"providerId", "gone-from-catalogue"}, {"isActive", false}, {"expiresAt", nullptr}},
                          {{"providerId", "notion"}, {"isActive", true}, {"expiresAt", "2026-01-01T00:00:00.500Z"}},
                          {{"providerId", "notion"}, {"isActive", false}, {"expiresAt", nullptr}}}));
  EXPECT_EQ(r.call("connections_status"),
            answered(json{{"connections", {{"gone-from-catalogue", false}, {"notion", false}}}}));

  r.cell->vault().lock();
  for (const char* name : {"mcp_list", "mcp_connection_status", "connections_status"}) {
    EXPECT_EQ(r.call(name), refused("Vault is locked")) << name;
  }
}

TEST(ToolListing, ActiveProvidersToolsByNamePart) {
  ConnectionsRig r(listing_catalogue());
  EXPECT_EQ(r.call("mcp_list_tools"), answered(json::array()));
  r.store(stored_connection("gmail", "at", std::nullopt, models::UtcTime{1'000, 0}));  // expired but active
  r.store(stored_connection("google-workspace", "at"));
  r.store(stored_connection("solo", "at"));
  r.store(stored_connection("plaid", "at", std::nullopt, std::nullopt, false));
  r.register_tool("gmail.search", {{"name", "gmail.search"},
                                   {"description", "Search mail"},
                                   {"parameters", {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}}}});
  r.register_tool("gmail.read", {{"description", 7}, {"parameters", nullptr}});
  r.register_tool("solo", nullptr);
  r.register_tool("solo.no_schema", {{"description", "Solo"}});
  r.register_tool("plaid.balance", {{"description", "Balance"}});
  r.register_tool("google-workspace-x.other", {{"description", "Other"}});
  r.register_tool("Gmail.case", {{"description", "Case"}});
  const json empty_schema{{"properties", json::object()}, {"type", "object"}};
  const json expected = {
      {{"description", ""}, {"inputSchema", nullptr}, {"name", "gmail.read"}},
      {{"description", "Search mail"},
       {"inputSchema", {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}}},
       {"name", "gmail.search"}},
      {{"description", ""}, {"inputSchema", empty_schema}, {"name", "solo"}},
      {{"description", "Solo"}, {"inputSchema", empty_schema}, {"name", "solo.no_schema"}},
  };
  for (json args : {json::object(), json{{"provider_id", "plaid"}}, json{{"provider_id", nullptr}}}) {
    auto listed = r.call("mcp_list_tools", args);
    ASSERT_TRUE(listed.ok) << listed;
    std::vector<json> sorted(listed.value.begin(), listed.value.end());
    std::sort(sorted.begin(), sorted.end(), [](const json& a, const json& b) { return a["name"] < b["name"]; });
    EXPECT_EQ(json(sorted), expected) << args;
  }
  EXPECT_FALSE(r.call("mcp_list_tools", {{"provider_id", 4}}).ok);
  r.cell->vault().lock();
  EXPECT_EQ(r.call("mcp_list_tools"), refused("Vault is locked"));
}

TEST(DisconnectCommand, RemovesTheConnectionAndPrefixedTools) {
  const std::vector<std::string> tools{"gmail.search", "plaid", "plaid.balance", "plaid.sub.x", "plaidx.c"};
  struct Case {
    const char* name;
    const char* provider;
    std::vector<std::string> left;
    std::vector<std::string> stored_left;
    bool unregistered_line;
  };
  const Case cases[] = {
      {"prefix with its dot only", "plaid", {"gmail.search", "plaid", "plaidx.c"}, {"gmail", "google-workspace"}, true},
      {"canonical id keeps the alias's tools", "google-workspace", tools, {"gmail", "plaid"}, false},
      {"the alias's own", "gmail", {"plaid", "plaid.balance", "plaid.sub.x", "plaidx.c"},
       {"google-workspace", "plaid"}, true},
      {"never connected still removes tools", "plaidx", {"gmail.search", "plaid", "plaid.balance", "plaid.sub.x"},
       {"gmail", "google-workspace", "plaid"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionsRig f(listing_catalogue());
    for (const char* id : {"gmail", "google-workspace", "plaid"}) f.store(stored_connection(id, "at"));
    for (const auto& t : tools) f.register_tool(t);
    LogCapture log("kelo_lib::commands::mcp");
    EXPECT_EQ(f.call("mcp_disconnect_and_unregister", {{"name", c.provider}}), answered(json{{"success", true}}));
    EXPECT_EQ(f.tool_names(), c.left);
    EXPECT_EQ(sorted_ids(f.call("mcp_list").value["servers"], "name"), c.stored_left);
    EXPECT_EQ(log.contains("[MCP] Unregistered"), c.unregistered_line);
    EXPECT_TRUE(log.contains(std::string("[MCP] Provider ") + c.provider +
                             " disconnected. Restart required for OpenClaw dispatch update."));
    // Twice in a row: still a success, nothing more to remove.
    LogCapture again("kelo_lib::commands::mcp");
    EXPECT_EQ(f.call("mcp_disconnect_and_unregister", {{"name", c.provider}}), answered(json{{"success", true}}));
    EXPECT_FALSE(again.contains("[MCP] Unregistered"));
    EXPECT_TRUE(f.sink->events().empty());
  }
}

TEST(DisconnectCommand, RefusalsChangeNothing) {
  ConnectionsRig r(listing_catalogue());
  r.store(stored_connection("google-workspace", "at", "rt"));
  r.register_tool("google-workspace.accessTokenBytes.x");
  r.register_tool("plaid.balance");
  const std::string before = r.vault_bytes();
  // A dotted name would reach inside another provider's record.
  EXPECT_EQ(r.call("mcp_disconnect_and_unregister", {{"name", "google-workspace.accessTokenBytes"}}),
            refused("Provider id must not contain \".\": google-workspace.accessTokenBytes"));
  EXPECT_EQ(r.vault_bytes(), before);
  EXPECT_EQ(r.stored("google-workspace"), stored_connection("google-workspace", "at", "rt"));
  EXPECT_EQ(r.tool_names().size(), 2u);
  EXPECT_FALSE(r.call("mcp_disconnect_and_unregister", {{"name", 1}}).ok);
  r.cell->vault().lock();
  EXPECT_EQ(r.call("mcp_disconnect_and_unregister", {{"name", "plaid"}}), refused("Vault is locked"));
  EXPECT_EQ(r.tool_names().size(), 2u);
}

}  // namespace
}  // namespace kelo::test
