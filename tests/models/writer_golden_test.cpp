// Written texts, byte for byte: files and bundles keep declaration order,
// JSON values sort their members.
#include "models/cloud.hpp"
#include "models/connection.hpp"
#include "models/policy.hpp"
#include "models/profile.hpp"
#include "models/providers.hpp"
#include "models/skills.hpp"
#include "models/task.hpp"
#include "models/task_template.hpp"

#include <gtest/gtest.h>

namespace m = kelo::models;
using nlohmann::json;

namespace {

TEST(WriterGolden, TemplatesAsStoredAndAsValues) {
  // The first entry leaves out members and takes their defaults, priority 3, no blockers and a
  // null lane, and its unknown `color` is lost on writing; the second is read by position. The
  // escaped é comes back as the letter itself, while the line break is written escaped.
  auto list = m::templates_from_text(R"([{"ref":"a","instruction":"b","color":"red"}, ["c","d\n\u00e9",-1,["a"],"browser"]])");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(m::templates_to_text(*list),
            "[{\"ref\":\"a\",\"instruction\":\"b\",\"priority\":3,\"blocked_by\":[],\"resource_lane\":null},"
            "{\"ref\":\"c\",\"instruction\":\"d\\n\u00e9\",\"priority\":-1,\"blocked_by\":[\"a\"],\"resource_lane\":\"browser\"}]");
  EXPECT_EQ((*list)[0].to_json().dump(),
            R"({"blocked_by":[],"instruction":"b","priority":3,"ref":"a","resource_lane":null})");
  EXPECT_EQ(*m::templates_from_text(m::templates_to_text(*list)), *list);
}

TEST(WriterGolden, NewTaskAsAValue) {
  m::Task t = m::Task::make("book a table");
  json j = t.to_json();
  std::vector<std::string> keys;
  // Walking a JSON object yields sorted keys, so the expected list is alphabetical; it also shows
  // that absent values keep their key.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"budget", "completed_at", "config", "created_at", "error", "id", "instruction",
                                            "result_summary", "skill_name", "state", "usage_summary"}));
  EXPECT_EQ(j["state"], "PENDING");
  EXPECT_EQ(j["skill_name"], "");
  for (const char* k : {"config", "completed_at", "error", "result_summary", "usage_summary"}) EXPECT_TRUE(j[k].is_null()) << k;
  json budget = j["budget"];
  // The start time comes from the clock, so it is removed before the exact text is compared.
  budget.erase("started_at");
  EXPECT_EQ(budget.dump(), R"({"counts":{},"limits":{},"max_duration_seconds":1800,"max_total_actions":500,"total":0})");
  // The budget's start is taken no later than the task's creation time; equality is allowed, as
  // both readings can land on the same tick.
  EXPECT_LE(j["budget"]["started_at"].get<double>(), j["created_at"].get<double>());

  t.config = m::SkillConfig{"s", {{"fs", {{"z", 1}, {"a", true}}}}, {{"t", m::ConsentMode::Draft}}, {{"ssn", m::PiiAction::Block}}};
  t.budget.limits = {{"b.tool", 2}, {"a.tool", 1}};
  // JSON has no way to write infinity, so a completion time that is set can still come out as
  // null.
  t.completed_at = std::numeric_limits<double>::infinity();
  j = t.to_json();
  EXPECT_EQ(j["config"].dump(),
            R"({"consent_overrides":{"t":"draft"},"permissions":{"fs":{"a":true,"z":1}},"pii_overrides":{"ssn":"block"},"skill_name":"s"})");
  EXPECT_EQ(j["budget"]["limits"].dump(), R"({"a.tool":1,"b.tool":2})");
  EXPECT_TRUE(j["completed_at"].is_null()) << "a float that is not finite is written as null";

  std::vector<m::TaskDependency> deps{{"gmail.search", m::DependencyType::Mcp, std::nullopt, std::nullopt, "connect"}};
  EXPECT_EQ(m::to_json(deps).dump(),
            R"([{"dependency_type":"mcp","display_name":null,"provider_id":null,"resolution":"connect","tool":"gmail.search"}])");
}

TEST(WriterGolden, SettingsFiles) {
  // Files are indented by two spaces in declaration order, so id comes before domain_pattern; the
  // to_json value below sorts its members and puts action first.
  m::FirewallConfig fw{"block", {{"r1", "*.example.com", "allow", "2025-01-31T12:00:00Z"}}};
  EXPECT_EQ(fw.to_file_text(),
            "{\n  \"default_action\": \"block\",\n  \"rules\": [\n    {\n      \"id\": \"r1\",\n"
            "      \"domain_pattern\": \"*.example.com\",\n      \"action\": \"allow\",\n"
            "      \"created_at\": \"2025-01-31T12:00:00Z\"\n    }\n  ]\n}");
  // An empty list stays on one line as `[]` even in the indented form.
  EXPECT_EQ(m::FirewallConfig::default_config().to_file_text(), "{\n  \"default_action\": \"allow\",\n  \"rules\": []\n}");
  EXPECT_EQ(fw.to_json().dump(),
            R"({"default_action":"block","rules":[{"action":"allow","created_at":"2025-01-31T12:00:00Z","domain_pattern":"*.example.com","id":"r1"}]})");

  EXPECT_EQ(m::DeviceFile{"0b7e-x"}.to_text(), "{\n  \"device_id\": \"0b7e-x\"\n}");
  EXPECT_EQ(m::AuthState{}.to_text(), "{\n  \"auth_token\": null,\n  \"refresh_token\": null,\n  \"account_info\": null\n}");
  EXPECT_EQ((m::RelayConfig{true, std::nullopt}).to_text(), "{\n  \"enabled\": true,\n  \"passphrase\": null\n}");
  EXPECT_EQ(m::MobileConfig{false}.to_text(), "{\n  \"enabled\": false\n}");

  m::UserProfile p{"Ann", "dev", "UTC", "brief", "firefox", std::nullopt, {}, {"pay"}, ""};
  EXPECT_EQ(p.to_json().dump(),
            R"({"agent_style":"brief","always_confirm_before":["pay"],"avoid":[],"language":"","name":"Ann","preferred_browser":"firefox","role":"dev","timezone":"UTC","work_hours":null})");
}

TEST(WriterGolden, TokenSyncRecordsAreCompact) {
  EXPECT_EQ((m::TokenEntry{"gmail", std::nullopt, std::nullopt, std::nullopt, std::nullopt}.to_text()),
            R"({"service":"gmail","access_token":null,"refresh_token":null,"expires_in":null,"connected_at":null})");
  m::TokenBundle b{{{"s", "a", std::nullopt, 3600, 1700000000.0}}, 1700000000.25};
  // `expires_in` is an integer and is written plainly, but the times are decimals and keep `.0`
  // when whole, so 1700000000 becomes 1700000000.0.
  EXPECT_EQ(b.to_text(),
            R"({"tokens":[{"service":"s","access_token":"a","refresh_token":null,"expires_in":3600,"connected_at":1700000000.0}],"exported_at":1700000000.25})");
  EXPECT_EQ((m::EncryptedTokenBundle{"Y2lw", "bm9uY2U=", 1.5, 1}).to_text(),
            R"({"ciphertext":"Y2lw","nonce":"bm9uY2U=","synced_at":1.5,"version":1})");
}

TEST(WriterGolden, InstalledSkillsRegistry) {
  // Only the slug is given for `a`; the tier defaults to Tier3 and the other members to empty.
  auto skills = m::read_installed_skills(R"({"a":{"slug":"a"},"b":{"slug":"b","tier":"Tier1","warnings":["w"]}})");
  ASSERT_TRUE(skills) << skills.error();
  EXPECT_EQ(skills->at("a").to_ordered_json().dump(),
            R"({"slug":"a","version":"","installed_at":"","tier":"Tier3","install_path":"","needs_env":[],"warnings":[]})");
  EXPECT_EQ(*m::read_installed_skills(m::installed_skills_text(*skills)), *skills);
  // Keys of the registry map may repeat, and the last value wins; EventFrame by contrast refuses a
  // repeated member of its own.
  auto twice = m::read_installed_skills(R"({"a":{"slug":"old"},"a":{"slug":"new"}})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->at("a").slug, "new");
}

TEST(WriterGolden, ProviderFrontEndForm) {
  // Repeating `prompt` inside the free-form extraAuthParams is accepted, and the later value is
  // kept.
  auto list = m::parse_provider_list(R"([{"providerId":"p","displayName":"P","description":"d","category":"ai","iconSlug":"p",
      "auth":{"authType":"oauth2","scopes":["s"],"clientId":"c","clientSecret":"hush","extraAuthParams":{"prompt":"a","prompt":"consent"}},
      "transport":"remote_http","mcpUrl":"https://x/mcp","tier":3}])");
  ASSERT_TRUE(list) << list.error();
  const m::ProviderConfig& p = list->front();
  EXPECT_EQ(p.auth.client_secret, "hush") << "the secret stays in the record";
  // to_json returns finished text here and not a JSON value, so members stay in declaration order.
  // clientSecret is written as null although the record still holds one.
  EXPECT_EQ(p.to_json(),
            R"({"providerId":"p","displayName":"P","description":"d","category":"ai","iconSlug":"p",)"
            R"("auth":{"authType":"oauth2","authUrl":null,"tokenUrl":null,"scopes":["s"],"clientId":"c","clientSecret":null,)"
            R"("redirectUri":null,"extraAuthParams":{"prompt":"consent"},"tokenAuthMethod":null},"transport":"remote_http",)"
            R"("npmPackage":null,"pypiPackage":null,"command":null,"commandArgs":[],"mcpUrl":"https://x/mcp","envMappings":[],)"
            R"("tier":3,"isOfficial":false,"tags":[],"setupUrl":null,"systemDependencies":[]})");
  // The list parser expects an array, so the single record is wrapped in brackets. The copy below
  // must have its secret cleared, because the written form carries null for it.
  auto back = m::parse_provider_list("[" + p.to_json() + "]");
  ASSERT_TRUE(back) << back.error();
  m::ProviderConfig without_secret = p;
  without_secret.auth.client_secret.reset();
  EXPECT_EQ(back->front(), without_secret) << "the written form reads back, minus the secret";
  // Fields are numbered from 1 in the order they are written, and 0 means the key is unknown. Keys
  // must match in case; systemDependencies is the 18th and last member of the text above,
  // tokenAuthMethod the 9th of its auth object.
  EXPECT_EQ(m::ProviderConfig::field_for_key("providerId"), 1);
  EXPECT_EQ(m::ProviderConfig::field_for_key("systemDependencies"), 18);
  EXPECT_EQ(m::ProviderConfig::field_for_key("ProviderId"), 0);
  EXPECT_EQ(m::AuthConfig::field_for_key("tokenAuthMethod"), 9);
  EXPECT_EQ(m::AuthConfig::field_for_key(""), 0);
  EXPECT_EQ((m::EnvMapping{"TOKEN", "access_token"}).to_json(), R"({"envVar":"TOKEN","source":"access_token"})");

  // The tool's own members keep declaration order, but the schema is held as a JSON value, so its
  // `properties` moves ahead of `type`.
  std::vector<m::McpTool> tools{{"t", "d", json::parse(R"({"type":"object","properties":{}})")}};
  EXPECT_EQ(m::to_json_text(tools), R"([{"name":"t","description":"d","inputSchema":{"properties":{},"type":"object"}}])");
  std::vector<m::ConnectionStatusEntry> statuses{{"p", true, std::nullopt}, {"q", false, m::UtcTime{1738326896, 250'000'000}}};
  EXPECT_EQ(m::to_json_text(statuses),
            R"([{"providerId":"p","isActive":true,"expiresAt":null},{"providerId":"q","isActive":false,"expiresAt":"2025-01-31T12:34:56.250Z"}])");
  std::vector<m::ProviderListEntry> entries{{"p", "P", "d", "ai", "p", true, "oauth2", false, std::nullopt, 1, "https://l"}};
  EXPECT_EQ(m::to_json_text(entries),
            R"([{"providerId":"p","displayName":"P","description":"d","category":"ai","iconSlug":"p","isConnected":true,"authType":"oauth2","hasCredentials":false,"mcpUrl":null,"tier":1,"logoUrl":"https://l"}])");
}

TEST(WriterGolden, ConnectionValueAndDates) {
  // The token is written as an array of byte values and not as text. updatedAt is a single
  // nanosecond past createdAt, which needs all nine fraction digits to survive the trip.
  m::UserConnection c{"p", {1, 2, 255}, std::nullopt, std::nullopt, {}, true, m::UtcTime{1738326896, 0}, m::UtcTime{1738326896, 1}};
  EXPECT_EQ(c.to_json().dump(),
            R"({"accessRefreshBytes":null,"accessTokenBytes":[1,2,255],"createdAt":"2025-01-31T12:34:56Z","expiresAt":null,"isActive":true,"providerId":"p","scopes":[],"updatedAt":"2025-01-31T12:34:56.000000001Z"})");
  EXPECT_EQ(*m::UserConnection::read_json(c.to_json()), c);
  json offset = c.to_json();
  // 13:34:56 at +01:00 is 12:34:56 UTC, so the offset form must read as the same instant; the
  // offset itself is not kept.
  offset["createdAt"] = "2025-01-31T13:34:56+01:00";
  EXPECT_EQ(m::UserConnection::read_json(offset)->created_at, c.created_at);
}

}  // namespace
