#include "../llm/command_bench.hpp"
#include "models/codec.hpp"
#include "safety/policy.hpp"
#include "safety/sentinel.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace kelo {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

struct SettingsCommands : ::testing::Test {
  test::SafetyCommandBench bench;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<safety::SentinelCell> sentinel;

  void SetUp() override {
    bench.manage();
    sentinel = std::make_shared<safety::SentinelCell>(
        safety::Sentinel(safety::load_permissions_config(bench.home.path()), clock));
    bench.states->manage<safety::SentinelCell>(sentinel);
  }
};

TEST_F(SettingsCommands, ExtensionFolderCopiedOnceIntoTheDataFolder) {
  test::TempDir home;
  fs::path data = home.path() / "elsewhere";
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("KELO_HOME", data.c_str(), 1);
  // The gateway package where start-up installs it; the one below the home
  // is not the data folder's and is never used.
  fs::path source = data / "sidecar" / "node_modules" / "openclaw" / "assets" / "chrome-extension";
  fs::path target = data / "browser-relay";
  fs::create_directories(home.path() / ".kelo" / "sidecar" / "openclaw" / "assets" / "chrome-extension");

  // Nothing to load yet: no path, rather than one that does not exist.
  auto a = bench.call("get_extension_path");
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, "");
  EXPECT_FALSE(fs::exists(home.path() / ".kelo" / "browser-relay"));

  fs::create_directories(source / "icons");
  std::ofstream(source / "manifest.json") << "{\"v\":1}";
  std::ofstream(source / "icons" / "a.png") << "png";
  a = bench.call("get_extension_path");
  EXPECT_EQ(a.value, target.string());
  EXPECT_EQ(test::read_file(target / "icons" / "a.png"), "png");

  // A target already there is left as it is, even when the source is newer.
  std::ofstream(source / "manifest.json") << "{\"v\":2}";
  a = bench.call("get_extension_path");
  EXPECT_EQ(a.value, target.string());
  EXPECT_EQ(test::read_file(target / "manifest.json"), "{\"v\":1}");

  fs::remove_all(source);
  EXPECT_EQ(bench.call("get_extension_path").value, target.string());
}

TEST_F(SettingsCommands, GuardianSettingsAreKeptInThePermissionsFile) {
  EXPECT_EQ(bench.call("get_guardian_config").value, (json{{"pii_overrides", json::object()}, {"session_auto_approve", true}}));

  // Another member of the file stays as the file has it.
  std::ofstream(bench.home.path() / "permissions.json") << R"({"velocity_overrides":{"gmail.send":5}})";
  auto saved = bench.call("save_guardian_config",
                          {{"config", {{"pii_overrides", {{"gmail.send", "block"}}}, {"session_auto_approve", false}, {"other", 1}}}});
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_TRUE(saved.value.is_null());
  EXPECT_EQ(bench.call("get_guardian_config").value,
            (json{{"pii_overrides", {{"gmail.send", "block"}}}, {"session_auto_approve", false}}));
  auto file = safety::load_permissions_config(bench.home.path());
  EXPECT_EQ(file.velocity_overrides.at("gmail.send"), 5u);
  EXPECT_FALSE(file.session_auto_approve);
  EXPECT_EQ(file.pii_overrides.at("gmail.send"), models::PiiAction::Block);

  // A value that is no object changes nothing; a member of the wrong type is refused.
  EXPECT_TRUE(bench.call("save_guardian_config", {{"config", "x"}}).value.is_null());
  auto bad = bench.call("save_guardian_config", {{"config", {{"session_auto_approve", "yes"}}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.value.get<std::string>().find("invalid type"), std::string::npos) << bad.value;
  EXPECT_FALSE(safety::load_permissions_config(bench.home.path()).session_auto_approve);

  auto missing = bench.call("save_guardian_config", json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "invalid args `config` for command `save_guardian_config`: command save_guardian_config missing required key config");
}

// A provider's acting tool set to run freely by the user: kept in the
// file's consent overrides (the other members stay), followed by the
// sentinel at once, and set back to asking; a tool no provider lists is
// refused.
TEST_F(SettingsCommands, AProvidersToolCanBeSetToRunFreely) {
  std::ofstream(bench.home.path() / "permissions.json") << R"({"velocity_overrides":{"gmail.send":5}})";
  // No command runs between these looks: the sentinel is read directly.
  sentinel->sentinel.set_provider_tools("mail", {{"mail.send_email", {false, false}}});
  sentinel->sentinel.set_task_verdict("t", safety::GuardianVerdict::allow());
  auto verdict_kind = [&]() -> std::string {
    auto v = sentinel->sentinel.check_tool_call("mail.send_email", {{"to", "x@y.org"}}, "t");
    return std::holds_alternative<safety::AskConsent>(v) ? "ask" : std::holds_alternative<safety::AllowCall>(v) ? "allow" : "block";
  };
  EXPECT_EQ(verdict_kind(), "ask");
  auto set = bench.call("set_tool_consent", {{"tool", "mail.send_email"}, {"run_freely", true}});
  ASSERT_TRUE(set.ok) << set.value;
  EXPECT_EQ(set.value, (json{{"run_freely", true}, {"tool", "mail.send_email"}}));
  auto file = safety::load_permissions_config(bench.home.path());
  EXPECT_EQ(file.consent_overrides.at("mail.send_email"), models::ConsentMode::Observe);
  EXPECT_EQ(file.velocity_overrides.at("gmail.send"), 5u);
  EXPECT_EQ(verdict_kind(), "allow");
  ASSERT_TRUE(bench.call("set_tool_consent", {{"tool", "mail.send_email"}, {"run_freely", false}}).ok);
  EXPECT_FALSE(safety::load_permissions_config(bench.home.path()).consent_overrides.contains("mail.send_email"));
  EXPECT_EQ(verdict_kind(), "ask");
  auto unknown = bench.call("set_tool_consent", {{"tool", "gmail.send"}, {"run_freely", true}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value, "Not a connected provider's tool: gmail.send");
}

// A permissions file that does not read holds the user's settings all the
// same: reading it names it, a save refuses, and neither the file nor the
// sentinel changes.
TEST_F(SettingsCommands, AnUnreadablePermissionsFileIsRefusedAndKept) {
  const fs::path file = bench.home.path() / "permissions.json";
  const json before = bench.call("get_guardian_config").value;
  for (const std::string text : {"{ not json", R"({"velocity_overrides":{"gmail.send":5},"session_auto_approve":"yes"})",
                                 R"({"consent_overrides":{"gmail.send":"never"}})", ""}) {
    SCOPED_TRACE(text);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    auto saved = bench.call("save_guardian_config", {{"config", {{"session_auto_approve", false}}}});
    EXPECT_FALSE(saved.ok);
    const auto error = saved.value.get<std::string>();
    EXPECT_TRUE(error.starts_with("permissions.json cannot be read (")) << error;
    EXPECT_TRUE(error.ends_with("); it was left unchanged")) << error;
    EXPECT_EQ(test::read_file(file), text);
    auto got = bench.call("get_guardian_config");
    EXPECT_FALSE(got.ok);
    EXPECT_TRUE(got.value.get<std::string>().starts_with("permissions.json cannot be read (")) << got.value;
  }
  // A folder in the file's place is no file to read either.
  fs::remove(file);
  fs::create_directory(file);
  auto saved = bench.call("save_guardian_config", {{"config", {{"session_auto_approve", false}}}});
  EXPECT_FALSE(saved.ok);
  EXPECT_TRUE(saved.value.get<std::string>().starts_with("permissions.json cannot be read (")) << saved.value;
  EXPECT_TRUE(fs::is_directory(file));
  // No file at all is the default policy, which the save then writes.
  fs::remove(file);
  ASSERT_TRUE(bench.call("save_guardian_config", {{"config", {{"session_auto_approve", false}}}}).ok);
  EXPECT_FALSE(safety::load_permissions_config(bench.home.path()).session_auto_approve);
  EXPECT_NE(bench.call("get_guardian_config").value, before);
}

}  // namespace
}  // namespace kelo
