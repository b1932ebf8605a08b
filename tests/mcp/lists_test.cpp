/*
 * Checks how stored connections, registry entries and tool definitions become the lists that are
 * shown or sent on. Each test feeds literal input to free functions in mcp and compares the whole
 * answer, so order, duplicates and defaults are fixed as well as content. The ToolSpecs cases
 * first register their tools in a SkillRegistry and then list it; the connection, paging and name
 * tests need no shared state.
 */
#include "mcp/provider_lists.hpp"
#include "mcp/tool_specs.hpp"
#include "skills/registry.hpp"

#include <gtest/gtest.h>

namespace kelo::test {
namespace {

using models::UserConnection;
using nlohmann::json;

// The token is stored as a single byte so that two records of one provider can be told apart after
// indexing.
UserConnection conn(std::string id, bool active, std::optional<models::UtcTime> expires = std::nullopt,
                    std::uint8_t token = 1) {
  UserConnection c;
  c.provider_id = std::move(id);
  c.is_active = active;
  c.expires_at = expires;
  c.access_token_bytes = {token};
  return c;
}

TEST(ProviderLists, ConnectionSetsIndexAndStatus) {
  // Slack is stored twice, active with token 1 and then inactive with token 2, so each function
  // below has to settle the duplicate in its own way.
  const std::vector<UserConnection> stored{conn("slack", true, models::UtcTime{1'700'000'000, 0}, 1),
                                           conn("github", false), conn("slack", false, std::nullopt, 2)};
  auto index = mcp::index_connections_by_provider(stored);
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at("slack").access_token_bytes, std::vector<std::uint8_t>{2});  // the later one
  EXPECT_EQ(mcp::connected_provider_ids(stored), (std::set<std::string>{"github", "slack"}));
  // One active record is enough here, even though the index above hands out the later, inactive
  // one. The two answers can therefore disagree about the same provider.
  EXPECT_EQ(mcp::active_provider_ids(stored), (std::set<std::string>{"slack"}));
  EXPECT_TRUE(mcp::active_provider_ids({conn("github", false)}).empty());

  // Statuses are not merged: three records give three rows in stored order. The comparison is on
  // text, so member order and the time format count too; 1'700'000'000 seconds is
  // 2023-11-14T22:13:20Z.
  auto statuses = mcp::map_connection_status(stored);
  EXPECT_EQ(models::to_json_text(statuses),
            R"([{"providerId":"slack","isActive":true,"expiresAt":"2023-11-14T22:13:20Z"},)"
            R"({"providerId":"github","isActive":false,"expiresAt":null},)"
            R"({"providerId":"slack","isActive":false,"expiresAt":null}])");
}

TEST(ProviderLists, RegistryPages) {
  std::vector<json> entries;
  for (int i = 0; i < 60; ++i) entries.push_back(json{{"i", i}});
  struct Case {
    std::optional<std::size_t> offset, limit;
    std::size_t size;
    int first;
  };
  // With 60 entries, a missing limit gives 50, yet an explicit 100 gives all 60, so 50 is a
  // default and not a cap. Offset 55 leaves 5, an offset at or past the end gives an empty page,
  // and limit 0 means none rather than the default. A first of -1 is not read.
  const Case cases[] = {{std::nullopt, std::nullopt, 50, 0}, {10, 5, 5, 10},  {55, std::nullopt, 5, 55},
                        {60, 10, 0, -1},                     {500, 1, 0, -1}, {0, 0, 0, -1},
                        {std::nullopt, 100, 60, 0}};
  for (const auto& c : cases) {
    auto page = mcp::page_registry_entries(entries, c.offset, c.limit);
    SCOPED_TRACE(page.dump().substr(0, 60));
    // The total counts the entries before paging, so it stays 60 even on an empty page.
    EXPECT_EQ(page["total"], 60);
    ASSERT_EQ(page["entries"].size(), c.size);
    if (c.size) {
      EXPECT_EQ(page["entries"][0]["i"], c.first);
    }
  }
  EXPECT_EQ(mcp::page_registry_entries({}, std::nullopt, std::nullopt).dump(), R"({"entries":[],"total":0})");
}

TEST(ProviderLists, ToolNamesByProvider) {
  // Only names starting with "gmail." in that exact case belong: "gmailer.send" lacks the dot
  // after gmail, "gmail" has no dot at all, and "Gmail.read" differs in case.
  const std::vector<std::string> names{"gmail.search", "gmailer.send", "Gmail.read", "gmail", "gmail.send",
                                       "plaid.get_accounts"};
  EXPECT_EQ(mcp::provider_tool_names(names, "gmail"), (std::vector<std::string>{"gmail.search", "gmail.send"}));
  EXPECT_TRUE(mcp::provider_tool_names({}, "gmail").empty());
  skills::SkillRegistry empty;
  EXPECT_TRUE(mcp::registered_tool_names(empty).empty());
}

TEST(ProviderLists, ObjectKeys) {
  EXPECT_EQ(mcp::json_object_keys(json{{"b", 1}, {"a", 2}}), (std::vector<std::string>{"a", "b"}));
  // A value that is not an object has no key list at all, which callers can tell from the empty
  // list of an empty object.
  EXPECT_EQ(mcp::json_object_keys(json::array({1, 2})), std::nullopt);
  EXPECT_EQ(mcp::json_object_keys(json::object()), std::vector<std::string>{});
}

skills::RegisteredTool entry(std::string name, json definition) {
  return skills::RegisteredTool{name, "test", std::move(definition), nullptr, 0};
}

TEST(ToolSpecs, FilterAndDefaults) {
  skills::SkillRegistry r;
  EXPECT_TRUE(mcp::list_tool_specs(r).empty());
  struct Case {
    const char* name;
    json definition;
    std::optional<json> spec;  // none: not listed
  };
  const json default_params = json::parse(R"({"properties":{},"type":"object"})");
  // The dot and the case both matter, since desktop.click is hidden while desktop and
  // Desktop.click are listed; mcp.call_tool2 shows that mcp.call_tool is matched whole. A
  // description that is not a string becomes empty. Missing parameters get the default schema, but
  // an explicit null is kept as null.
  const Case cases[] = {
      {"desktop.click", json::object(), std::nullopt},
      {"vault.read", json::object(), std::nullopt},
      {"tools.list", json::object(), std::nullopt},
      {"mcp.call_tool", json::object(), std::nullopt},
      {"desktop", json::object(), json{{"description", ""}, {"name", "desktop"}, {"parameters", default_params}}},
      {"Desktop.click", json{{"description", "D"}},
       json{{"description", "D"}, {"name", "Desktop.click"}, {"parameters", default_params}}},
      {"mcp.call_tool2", json{{"parameters", nullptr}},
       json{{"description", ""}, {"name", "mcp.call_tool2"}, {"parameters", nullptr}}},
      {"gmail.search", json{{"description", 5}, {"parameters", {{"type", "object"}}}},
       json{{"description", ""}, {"name", "gmail.search"}, {"parameters", {{"type", "object"}}}}},
      {"bare.schema", json::array({1}), json{{"description", ""}, {"name", "bare.schema"}, {"parameters", default_params}}},
  };
  for (const auto& c : cases) r.register_tool(entry(c.name, c.definition));
  std::map<std::string, json> listed;
  // Keyed by name so that the checks do not depend on the order of the listing.
  for (auto& s : mcp::list_tool_specs(r)) listed[s["name"]] = s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.spec) {
      EXPECT_FALSE(listed.contains(c.name));
    } else {
      ASSERT_TRUE(listed.contains(c.name));
      EXPECT_EQ(listed[c.name], *c.spec);
    }
  }
  // Members travel sorted, the default schema's too.
  EXPECT_EQ(listed["desktop"].dump(),
            R"({"description":"","name":"desktop","parameters":{"properties":{},"type":"object"}})");
}

TEST(ToolSpecs, MessageIds) {
  // Only the objects with a string id count. The entry with just a threadId, the numeric id, the
  // bare string and the null are skipped without ending the walk, so "b" is still found after
  // them.
  auto list = json::parse(R"([{"id":"a","threadId":"t"},{"threadId":"only"},{"id":7},"x",null,{"id":"b"}])");
  EXPECT_EQ(mcp::collect_message_ids(list), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(mcp::collect_message_ids(json::object()).empty());
}

}  // namespace
}  // namespace kelo::test
