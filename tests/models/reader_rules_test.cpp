// One table per reading rule, run over several records. Readers that take
// text report " at line {} column {}"; readers of parsed values do not.
#include "models/cloud.hpp"
#include "models/connection.hpp"
#include "models/policy.hpp"
#include "models/profile.hpp"
#include "models/providers.hpp"
#include "models/skill_hub.hpp"
#include "models/skills.hpp"
#include "models/task_template.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <string>

namespace m = kelo::models;
using nlohmann::json;

namespace {

// A common shape for results of different types, so that one table can hold cases for every
// reader. On success the error is empty and positioned is false.
struct Outcome {
  bool ok;
  std::string error;  // without the position
  bool positioned;
};

// Reduces a result to success or failure. On failure the position is cut off the error and only
// its presence is recorded, so that cases can state the bare message.
template <class R>
Outcome outcome(const R& r) {
  if (r) return {true, "", false};
  // Anchored at the end, so similar words inside a message are left alone.
  static const std::regex suffix(" at line [0-9]+ column [0-9]+$");
  std::smatch match;
  bool positioned = std::regex_search(r.error(), match, suffix);
  return {false, std::regex_replace(r.error(), suffix, ""), positioned};
}

// Pairs a reader with whether its failures must carry a position; run() checks that for each
// failing case.
struct ReaderKind {
  std::function<Outcome(const std::string&)> read;
  bool from_text;
};

// Readers of parsed values get the text parsed first.
template <class F>
ReaderKind value_reader(F f) {
  // The text must be valid JSON here, because json::parse throws otherwise. Parsing also sorts the
  // keys and keeps one value per repeated key, so the reader can't see the order or the repeats of
  // the original text.
  return {[f](const std::string& t) { return outcome(f(json::parse(t))); }, false};
}
template <class F>
ReaderKind text_reader(F f) {
  // The reader gets the raw text, so syntax errors, repeated keys and trailing characters are its
  // own to report.
  return {[f](const std::string& t) { return outcome(f(t)); }, true};
}

// Maps the names used in the case tables to readers. The wrapper chosen here also sets whether a
// position is expected, so a reader that changes from parsed values to text needs the other
// wrapper.
const std::map<std::string, ReaderKind>& readers() {
  static const std::map<std::string, ReaderKind> table = {
      {"template", value_reader(m::TaskTemplate::read_json)},
      {"templates", text_reader(m::templates_from_text)},
      {"profile", value_reader(m::UserProfile::read_json)},
      {"firewall_rule", value_reader(m::FirewallRule::read_json)},
      {"firewall", text_reader(m::FirewallConfig::from_text)},
      {"policy", text_reader(m::PolicyConfig::from_text)},
      {"llm", text_reader(m::LLMSettings::from_text)},
      {"relay", text_reader(m::RelayConfig::from_text)},
      {"mobile", text_reader(m::MobileConfig::from_text)},
      {"device", text_reader(m::DeviceFile::from_text)},
      {"token_entry", text_reader(m::TokenEntry::from_text)},
      {"token_bundle", text_reader(m::TokenBundle::from_text)},
      {"sealed_bundle", text_reader(m::EncryptedTokenBundle::from_text)},
      {"connection", value_reader(m::UserConnection::read_json)},
      {"catalog", text_reader(m::read_bundled_catalog)},
      {"installed", text_reader(m::read_installed_skills)},
      {"curated", text_reader(m::read_curated_catalogue)},
      {"browse", text_reader(m::read_browse_response)},
      {"search", text_reader(m::read_search_response)},
      {"detail", text_reader(m::read_skill_detail)},
      {"providers", text_reader(m::parse_provider_list)},
  };
  return table;
}

// The text is a std::string because some cases are put together from the shared fragments below.
struct Case {
  const char* reader;
  std::string text;
  const char* error;  // "" when the text reads
};

// Runs each case through its named reader. Checks are non-fatal, so one failing case doesn't hide
// the later ones, and the label tells which reader and text were involved.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // A misspelt reader name throws here, so the case is not silently skipped.
    const auto& reader = readers().at(c.reader);
    Outcome o = reader.read(c.text);
    std::string label = std::string(c.reader) + ": " + c.text;
    if (*c.error == '\0') {
      EXPECT_TRUE(o.ok) << label << " -> " << o.error;
      continue;
    }
    EXPECT_FALSE(o.ok) << label;
    EXPECT_EQ(o.error, c.error) << label;
    // Checked in both directions: a text reader must give a position, and a value reader must not.
    EXPECT_EQ(o.positioned, reader.from_text) << label;
  }
}

// This and the next two are member lists without the outer braces, so a case can append members or
// cut the list at a known key. Such cuts search for the exact text, so reordering or respacing the
// members changes what those cases build.
const std::string kConn = R"("providerId":"p","accessTokenBytes":[1],"scopes":[],"isActive":true,"createdAt":"2025-01-31T12:00:00Z","updatedAt":"2025-01-31T12:00:00Z")";
const std::string kProvider = R"("providerId":"p","displayName":"P","description":"d","category":"ai","iconSlug":"p","auth":{"authType":"none","scopes":[]})";
const std::string kProfile = R"("name":"n","role":"r","timezone":"UTC","agent_style":"s","preferred_browser":"b")";

TEST(ReaderRules, MissingMemberNamesTheFirstInDeclarationOrder) {
  // The text's own order plays no part: the profile lacks both name and role and reports name, and
  // the connection lacks isActive and createdAt and reports isActive. A member missing in a nested
  // record is named alone, without a path, as with model under power. The last case cuts the
  // provider before its auth member and adds one without scopes.
  run({
      {"template", R"({"instruction":"b"})", "missing field `ref`"},
      {"template", R"({"ref":"a"})", "missing field `instruction`"},
      {"profile", R"({"timezone":"UTC","agent_style":"s","preferred_browser":"b"})", "missing field `name`"},
      {"firewall_rule", R"({"id":"1","domain_pattern":"x","action":"allow"})", "missing field `created_at`"},
      {"firewall", R"({"rules":[]})", "missing field `default_action`"},
      {"firewall", R"({})", "missing field `default_action`"},
      {"relay", R"({})", "missing field `enabled`"},
      {"token_bundle", R"({"tokens":[]})", "missing field `exported_at`"},
      {"sealed_bundle", R"({"ciphertext":"c","nonce":"n","synced_at":1})", "missing field `version`"},
      {"connection", R"({"providerId":"p","accessTokenBytes":[],"scopes":[],"updatedAt":"2025-01-31T12:00:00Z"})",
       "missing field `isActive`"},
      {"catalog", R"({"version":"1","snapshot_date":"d","skills":[{"display_name":"x"}]})", "missing field `slug`"},
      {"curated", R"([{"slug":"a"}])", "missing field `tier`"},
      {"detail", R"({})", "missing field `skill`"},
      {"search", R"({"results":[{"score":1}]})", "missing field `slug`"},
      {"llm", R"({"simple":{"provider":"p","model":"m"},"power":{"provider":"p"}})", "missing field `model`"},
      {"providers", R"([{"providerId":"p","description":"d","category":"c","iconSlug":"i"}])", "missing field `displayName`"},
      {"providers", "[{" + kProvider.substr(0, kProvider.find(",\"auth\"")) + R"(,"auth":{"authType":"none"}}])",
       "missing field `scopes`"},
  });
}

TEST(ReaderRules, AMemberGivenTwiceFails) {
  // These cases use text readers, since parsing first would already have merged the repeated keys.
  // A null counts as given, so mcpUrl as null and then "u" is still a duplicate.
  run({
      {"templates", R"([{"ref":"a","ref":"c","instruction":"b"}])", "duplicate field `ref`"},
      {"firewall", R"({"default_action":"allow","rules":[],"rules":[]})", "duplicate field `rules`"},
      {"sealed_bundle", R"({"ciphertext":"c","nonce":"n","nonce":"n","synced_at":1,"version":1})", "duplicate field `nonce`"},
      {"policy", R"({"consent_overrides":{},"consent_overrides":{}})", "duplicate field `consent_overrides`"},
      {"providers", "[{" + kProvider + R"(,"mcpUrl":null,"mcpUrl":"u"}])", "duplicate field `mcpUrl`"},
      {"browse", R"({"items":[{"slug":"a","slug":"b"}]})", "duplicate field `slug`"},
      // unknown members may repeat, and keys repeated inside a map keep the later value
      {"templates", R"([{"ref":"a","instruction":"b","x":1,"x":2}])", ""},
      {"policy", R"({"velocity_overrides":{"t":1,"t":2}})", ""},
      {"browse", R"({"items":[{"slug":"a","tags":{"k":"1","k":"2"}}]})", ""},
  });
}

TEST(ReaderRules, AliasesCountAsTheMainName) {
  // The two spellings are different keys, so both survive parsing and a value reader can see the
  // clash. The error names the main spelling whichever one came first. A duplicate is reported
  // while members are being read, before missing ones are looked for, which is why the second case
  // doesn't complain about scopes.
  run({
      {"connection", "{" + kConn + R"(,"accessRefreshBytes":null,"encryptedRefreshToken":[1]})", "duplicate field `accessRefreshBytes`"},
      {"connection", R"({"encryptedAccessToken":[1],"accessTokenBytes":[2],"providerId":"p"})", "duplicate field `accessTokenBytes`"},
      {"connection", R"({"providerId":"p","encryptedAccessToken":[104,105],"encryptedRefreshToken":[1],"scopes":[],"isActive":true,"createdAt":"2025-01-31T12:00:00Z","updatedAt":"2025-01-31T12:00:00Z"})", ""},
  });
  auto aliased = m::UserConnection::read_json(json::parse(R"({"providerId":"p","encryptedAccessToken":[104,105],"encryptedRefreshToken":[1],"scopes":[],"isActive":true,"createdAt":"2025-01-31T12:00:00Z","updatedAt":"2025-01-31T12:00:00Z"})"));
  // Keeps the part of the fragment before the token, which is just the providerId, and spells out
  // the rest with the main names.
  auto main = m::UserConnection::read_json(json::parse("{" + kConn.substr(0, kConn.find("\"accessTokenBytes\"")) +
                                                       R"("accessTokenBytes":[104,105],"accessRefreshBytes":[1],"scopes":[],"isActive":true,"createdAt":"2025-01-31T12:00:00Z","updatedAt":"2025-01-31T12:00:00Z"})"));
  ASSERT_TRUE(aliased && main);
  // Once read, a record doesn't remember which spelling it came from.
  EXPECT_EQ(*aliased, *main);
  // Writing uses the main name, so a record read through an alias changes its key when saved
  // again.
  json written = aliased->to_json();
  EXPECT_FALSE(written.contains("encryptedAccessToken"));
  EXPECT_EQ(written["accessTokenBytes"], json::parse("[104,105]"));
}

TEST(ReaderRules, UnknownMembersAreSkippedWhateverTheirValue) {
  run({
      {"template", R"({"ref":"a","instruction":"b","color":{"deep":[1,{"x":null}]}})", ""},
      {"providers", R"([{"ProviderId":"p","displayName":"P","description":"d","category":"ai","iconSlug":"p","auth":{"authType":"none","scopes":[]}}])",
       "missing field `providerId`"},
      {"providers", "[{" + kProvider + R"(,"logoUrl":[1,2,{"a":null}]}])", ""},
      {"providers", R"([{"provider\u0049d":"p","displayName":"P","description":"d","category":"ai","iconSlug":"p","auth":{"authType":"none","scopes":[]}}])", ""},
      {"browse", R"({"items":[{"slug":"a","DisplayName":5}]})", ""},
      {"device", R"({"device_id":"not-a-uuid","extra":true})", ""},
  });
}

TEST(ReaderRules, WrongTypesNameWhatWasExpected) {
  // Defaults apply to missing members only: avoid, language and commandArgs may be left out, yet
  // null for them is a type error. Scalars are quoted in the message, while maps and sequences are
  // named by kind alone. A wrong type is reported as soon as it is met, so accessTokenBytes given
  // as "abc" fails before the missing members are noticed. A date without a time is text of the
  // right type and fails later, in the date parser.
  run({
      {"firewall_rule", R"({"id":1,"domain_pattern":"x","action":"allow","created_at":"t"})", "invalid type: integer `1`, expected a string"},
      {"profile", "{" + kProfile + R"(,"avoid":null})", "invalid type: null, expected a sequence"},
      {"profile", "{" + kProfile + R"(,"language":null})", "invalid type: null, expected a string"},
      {"profile", "{" + kProfile + R"(,"work_hours":"9-5"})", "invalid type: string \"9-5\", expected struct WorkHours"},
      {"profile", R"("me")", "invalid type: string \"me\", expected struct UserProfile"},
      {"relay", R"({"enabled":"true"})", "invalid type: string \"true\", expected a boolean"},
      {"device", R"({"device_id":null})", "invalid type: null, expected a string"},
      {"token_bundle", R"({"tokens":{},"exported_at":1})", "invalid type: map, expected a sequence"},
      {"token_entry", R"({"service":"s","connected_at":"now"})", "invalid type: string \"now\", expected f64"},
      {"browse", R"({"items":[{"slug":"a","stats":null}]})", "invalid type: null, expected struct SkillStats"},
      {"browse", R"({"items":[{"slug":"a","tags":{"k":1}}]})", "invalid type: integer `1`, expected a string"},
      {"browse", R"({"items":[{"slug":"a","tags":[]}]})", "invalid type: sequence, expected a map"},
      {"browse", R"({"items":null})", "invalid type: null, expected a sequence"},
      {"search", R"({"results":[{"slug":"a","score":"high"}]})", "invalid type: string \"high\", expected f64"},
      {"llm", R"({"power":{"provider":"p","model":"m","api_key":null}})", "invalid type: null, expected a string"},
      {"llm", R"({"max_task_cost":"5"})", "invalid type: string \"5\", expected f64"},
      {"policy", R"({"allowed_paths":null})", "invalid type: null, expected a sequence"},
      {"policy", R"({"session_auto_approve":null})", "invalid type: null, expected a boolean"},
      {"connection", "{" + kConn.substr(0, kConn.find(",\"createdAt\"")) + R"(,"createdAt":null,"updatedAt":"2025-01-31T12:00:00Z"})",
       "invalid type: null, expected an RFC 3339 formatted date and time string"},
      {"connection", R"({"providerId":"p","accessTokenBytes":"abc"})", "invalid type: string \"abc\", expected a sequence"},
      {"connection", "{" + kConn.substr(0, kConn.find(",\"createdAt\"")) + R"(,"createdAt":"2025-01-31","updatedAt":"2025-01-31T12:00:00Z"})",
       "premature end of input"},
      {"providers", R"({})", "invalid type: map, expected a sequence"},
      {"providers", "[{" + kProvider + R"(,"commandArgs":null}])", "invalid type: null, expected a sequence"},
      {"providers", "[{" + kProvider + R"(,"isOfficial":null}])", "invalid type: null, expected a boolean"},
  });
}

TEST(ReaderRules, IntegersAndFloatsAreKeptApart) {
  // The written form decides, not the value: 60.0 and 2.0 are whole numbers but still fail for
  // integer members. The message prints the parsed number, so 1e3 appears as 1000.0. In the
  // connection case the offset of [1] found in the full fragment also fits the shortened copy,
  // because both start at the same place and [1] comes before the cut.
  run({
      {"template", R"({"ref":"a","instruction":"b","priority":2.5})", "invalid type: floating point `2.5`, expected i32"},
      {"template", R"({"ref":"a","instruction":"b","priority":"3"})", "invalid type: string \"3\", expected i32"},
      {"template", R"({"ref":"a","instruction":"b","priority":null})", "invalid type: null, expected i32"},
      {"policy", R"({"velocity_overrides":{"t":60.0}})", "invalid type: floating point `60.0`, expected u32"},
      {"providers", "[{" + kProvider + R"(,"tier":2.0}])", "invalid type: floating point `2.0`, expected u8"},
      {"catalog", R"({"version":"1","snapshot_date":"d","skills":[{"slug":"a","display_name":"x","summary":"s","downloads":1e3}]})",
       "invalid type: floating point `1000.0`, expected u64"},
      {"connection", "{" + kConn.substr(0, kConn.find(",\"scopes\"")).replace(kConn.find("[1]"), 3, "[1.0]") +
                         R"(,"scopes":[],"isActive":true,"createdAt":"2025-01-31T12:00:00Z","updatedAt":"2025-01-31T12:00:00Z"})",
       "invalid type: floating point `1.0`, expected u8"},
      // floats take integers
      {"token_entry", R"({"service":"s","connected_at":1700000000})", ""},
      {"llm", R"({"max_task_cost":5,"max_daily_cost":-2.5})", ""},
  });
}

TEST(ReaderRules, IntegersStayWithinTheirBounds) {
  // An integer outside the range is an invalid value, whereas a wrong kind of value is an invalid
  // type. Limits are tested on both sides where it matters: 4294967295 reads as u32 and 4294967296
  // does not. The largest u64, 18446744073709551615, must read without passing through a signed or
  // floating type. The sealed bundle with version 2 reads, so the reader checks the range of the
  // version but not which version it is.
  run({
      {"template", R"({"ref":"a","instruction":"b","priority":3000000000})", "invalid value: integer `3000000000`, expected i32"},
      {"template", R"({"ref":"a","instruction":"b","priority":-2147483648})", ""},
      {"policy", R"({"velocity_overrides":{"t":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
      {"policy", R"({"velocity_overrides":{"t":4294967295}})", ""},
      {"policy", R"({"velocity_overrides":{"t":-1}})", "invalid value: integer `-1`, expected u32"},
      {"curated", R"([{"slug":"a","tier":256}])", "invalid value: integer `256`, expected u8"},
      {"curated", R"([{"slug":"a","tier":-1}])", "invalid value: integer `-1`, expected u8"},
      {"providers", "[{" + kProvider + R"(,"tier":255},{)" + kProvider + R"(,"tier":0}])", ""},
      {"catalog", R"({"version":"1","snapshot_date":"d","skills":[{"slug":"a","display_name":"x","summary":"s","downloads":18446744073709551615}]})", ""},
      {"catalog", R"({"version":"1","snapshot_date":"d","skills":[{"slug":"a","display_name":"x","summary":"s","stars":-1}]})",
       "invalid value: integer `-1`, expected u64"},
      {"sealed_bundle", R"({"ciphertext":"c","nonce":"n","synced_at":1,"version":-1})", "invalid value: integer `-1`, expected u32"},
      {"sealed_bundle", R"({"ciphertext":"c","nonce":"n","synced_at":1,"version":2})", ""},
      {"connection", "{" + kConn.substr(0, kConn.find(",\"scopes\"")).replace(kConn.find("[1]"), 3, "[256]") +
                         R"(,"scopes":[],"isActive":true,"createdAt":"2025-01-31T12:00:00Z","updatedAt":"2025-01-31T12:00:00Z"})",
       "invalid value: integer `256`, expected u8"},
  });
}

TEST(ReaderRules, PositionalFormTooShort) {
  // Trailing members with a default may be left off, so ["a","b"] is a full template. An optional
  // without a default may be missing from an object but needs its place in an array: [[]] fails as
  // a browse response and [[],null] reads. The length given is the index where reading had to
  // stop, so [1,"s"] as a search result reports 4, the two texts at indexes 2 and 3 having
  // defaults. The expected count covers all members, including those with defaults. Adding a
  // member without a default would break the 13-element connection.
  run({
      {"template", R"(["a"])", "invalid length 1, expected struct TaskTemplate with 5 elements"},
      {"template", R"(["a","b"])", ""},
      {"profile", R"(["n","r","t","s"])", "invalid length 4, expected struct UserProfile with 9 elements"},
      {"profile", R"(["n","r","t","s","b"])", ""},
      {"profile", R"(["n","r","t","s","b",["9"]])", "invalid length 1, expected struct WorkHours with 2 elements"},
      {"firewall_rule", R"(["1","x"])", "invalid length 2, expected struct FirewallRule with 4 elements"},
      {"mobile", R"([])", "invalid length 0, expected struct MobileConfig with 1 element"},
      {"mobile", R"([true])", ""},
      {"token_entry", R"(["s",null,null,null])", "invalid length 4, expected struct TokenEntry with 5 elements"},
      {"connection", R"(["p",[1],null,null,[],true,"2025-01-31T12:00:00Z"])", "invalid length 7, expected struct UserConnection with 14 elements"},
      // An earlier version's record, without the members added since.
      {"connection", R"(["p",[1],null,null,[],true,"2025-01-31T12:00:00Z","2025-01-31T12:00:00Z",null,null,null,null,null])", ""},
      {"catalog", R"({"version":"1","snapshot_date":"d","skills":[["a","b"]]})", "invalid length 2, expected struct BundledSkill with 9 elements"},
      {"catalog", R"({"version":"1","snapshot_date":"d","skills":[["a","b","c"]]})", ""},
      {"search", R"({"results":[[1,"s"]]})", "invalid length 4, expected struct SearchResult with 6 elements"},
      {"search", R"({"results":[[1,"s","","",null,null]]})", ""},
      {"browse", R"([[]])", "invalid length 1, expected struct BrowseResponse with 2 elements"},
      {"browse", R"([[],null])", ""},
  });
}

TEST(ReaderRules, PositionalFormTooLong) {
  // The two kinds of reader differ here. A value reader knows the size of the array and reports
  // it, 6 for a template of five members. A text reader has filled its members and finds another
  // element where the array should close, so it reports trailing characters.
  run({
      {"template", R"(["a","b",3,[],null,"x"])", "invalid length 6, expected fewer elements in array"},
      {"templates", R"([["a","b",3,[],null,"x"]])", "trailing characters"},
      {"profile", R"(["n","r","t","s","b",null,[],[],"en","x"])", "invalid length 10, expected fewer elements in array"},
      {"catalog", R"({"version":"1","snapshot_date":"d","skills":[["a","b","c",0,0,{},0,"",null,"x"]]})", "trailing characters"},
      {"relay", R"([true,null,1])", "trailing characters"},
  });
}

TEST(ReaderRules, OnlyWhiteSpaceMayFollowTheValue) {
  // A complete value isn't enough: the rest of the text is checked too, and even a comma or a
  // second valid object fails. The two llm cases differ because no JSON value starts with "<",
  // while "nothing" starts like null and fails at its second letter.
  run({
      {"policy", "{} {}", "trailing characters"},
      {"device", "{\"device_id\":\"x\"}\n\t ", ""},
      {"device", "{\"device_id\":\"x\"},", "trailing characters"},
      {"providers", "[] x", "trailing characters"},
      {"installed", "{}}", "trailing characters"},
      {"llm", "<html>", "expected value"},
      {"llm", "nothing", "expected ident"},
      {"device", "", "EOF while parsing a value"},
  });
}

TEST(ReaderRules, PositionPointsAtWhereReadingStopped) {
  auto r = m::FirewallConfig::from_text("{\n  \"default_action\": \"allow\",\n  \"rules\": [\n    {\"id\": 7}\n  ]\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid type: integer `7`, expected a string at line 4 column 12");
  // Column 11 is the closing quote of the second key: the repeat is reported before its value is
  // read.
  auto d = m::DeviceFile::from_text("{\"device_id\":\"a\",\n\"device_id\":\"b\"}");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "duplicate field `device_id` at line 2 column 11");
  // A missing member is known only once the object ends, so the position is its closing brace,
  // column 11 of {"ref":"a"}.
  auto t = m::templates_from_text("[\n{\"ref\":\"a\"}\n]");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "missing field `instruction` at line 2 column 11");
}

TEST(ReaderRules, EnumerationsTakeTheirTextOrASingleNullMember) {
  struct EnumCase {
    // The enumeration readers return different types. Each lambda below turns its result into the
    // error text, empty on success, so that they fit one table.
    std::function<std::string(std::string_view)> read;
    const char* text;
    const char* error;
  };
  auto consent = [](std::string_view t) { auto r = m::consent_mode_from_text(t); return r ? std::string() : r.error(); };
  auto pii = [](std::string_view t) { auto r = m::pii_action_from_text(t); return r ? std::string() : r.error(); };
  auto auth = [](std::string_view t) { auto r = m::auth_type_from_text(t); return r ? std::string() : r.error(); };
  auto transport = [](std::string_view t) { auto r = m::transport_from_text(t); return r ? std::string() : r.error(); };
  // Errors keep their position here, as these cases don't go through run(). An unknown variant is
  // reported at the closing quote, column 7 for "Draft". Spelling is exact, including case and the
  // choice of hyphen or underscore. In the object form the member must be null, so {"mask": 1}
  // fails at the 1 in column 10.
  EnumCase cases[] = {
      {consent, R"("draft")", ""},
      {consent, R"("Draft")", "unknown variant `Draft`, expected one of `observe`, `draft`, `execute` at line 1 column 7"},
      {pii, R"({"mask": null})", ""},
      {pii, R"({"mask": 1})", "invalid type: integer `1`, expected unit at line 1 column 10"},
      {pii, R"({"mask": null, "pass": null})", "expected value at line 1 column 21"},
      {pii, R"("allow")", "unknown variant `allow`, expected one of `pass`, `mask`, `redact`, `block` at line 1 column 7"},
      {pii, "3", "expected value at line 1 column 1"},
      {auth, R"("apiKey")", ""},
      {auth, R"("ApiKey")", "unknown variant `ApiKey`, expected one of `oauth2`, `apiKey`, `botToken`, `internalToken`, `none` at line 1 column 8"},
      {auth, R"({"none":null})", ""},
      {auth, "null", "expected value at line 1 column 4"},
      {transport, R"("remote-http")", "unknown variant `remote-http`, expected `stdio` or `remote_http` at line 1 column 13"},
      {transport, R"({"remote_http":null})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.text;
  // The table proves only that a text reads; these lines check that both the text form and the
  // object form give the right enumerator.
  EXPECT_EQ(*m::consent_mode_from_text(R"("draft")"), m::ConsentMode::Draft);
  EXPECT_EQ(*m::pii_action_from_text(R"({"mask":null})"), m::PiiAction::Mask);
  EXPECT_EQ(*m::auth_type_from_text(R"({"none":null})"), m::AuthType::None);

  // The same rules hold for enumerations inside records. Each keeps its own spelling: tiers start
  // with a capital, so tier1 fails, while consent modes are lower case, so Draft fails.
  run({
      {"installed", R"({"a":{"slug":"a","tier":"tier1"}})", "unknown variant `tier1`, expected one of `Tier1`, `Tier2`, `Tier3`, `Blocked`"},
      {"installed", R"({"a":{"slug":"a","tier":1}})", "expected value"},
      {"installed", R"({"a":{"slug":"a","tier":{"Tier1":null}}})", ""},
      {"policy", R"({"consent_overrides":{"t":"Draft"}})", "unknown variant `Draft`, expected one of `observe`, `draft`, `execute`"},
  });
}

}  // namespace
