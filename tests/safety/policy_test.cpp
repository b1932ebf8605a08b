#include "safety/policy.hpp"
#include "support/subprocess.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace kelo::safety {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Kind = PermissionDecision::Kind;

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(PolicyFile, MissingInvalidAndPartialFiles) {
  test::TempDir home;
  auto none = load_permissions_config(home.path());
  EXPECT_EQ(none, PolicyConfig::default_value());
  EXPECT_TRUE(none.session_auto_approve);
  ASSERT_EQ(none.allowed_paths.size(), 2u);
  EXPECT_TRUE(none.allowed_paths[0].ends_with("Downloads"));
  EXPECT_TRUE(none.allowed_paths[1].ends_with("Documents"));

  // A file that isn't a policy is no permission: the closed policy applies.
  write(home.path() / "permissions.json", R"({"consent_overrides":{"gmail.send":"never"},"allowed_paths":[]})");
  EXPECT_EQ(load_permissions_config(home.path()), closed_permissions_config());
  EXPECT_TRUE(read_permissions_config(home.path()).error().starts_with("permissions.json cannot be read ("));

  write(home.path() / "permissions.json", R"({"allowed_paths":[],"extra":1})");
  auto empty = load_permissions_config(home.path());
  EXPECT_TRUE(empty.allowed_paths.empty());
  auto d = check_permission(empty, nullptr, "filesystem.read", {{"path", "/tmp/x"}});
  EXPECT_EQ(d.kind, Kind::Denied);
  EXPECT_EQ(d.message, "Path '/tmp/x' is outside allowed directories: []");
}

// While permissions.json can't be read, nothing is let through on its own:
// no folder, no read-only tool, no session approval.
TEST(PolicyFile, TheClosedPolicyAsksForEverything) {
  auto closed = closed_permissions_config();
  std::set<std::string> approved{"gmail.send", "gmail.read"};
  for (const char* tool : {"gmail.read", "gmail.send", "filesystem.list", "some.unknown_tool"}) {
    SCOPED_TRACE(tool);
    EXPECT_NE(check_permission(closed, &approved, tool, json::object()).kind, Kind::Allowed);
  }
  auto d = check_permission(closed, nullptr, "filesystem.read", {{"path", models::default_allowed_dirs().front() + "/a.txt"}});
  EXPECT_EQ(d.kind, Kind::Denied);
}

TEST(ToolRiskTable, ProfilesAndDefault) {
  EXPECT_EQ(tool_risk("gmail.read"), (ToolRisk{1, RiskLevel::Low, ConsentMode::Observe, false}));
  EXPECT_EQ(tool_risk("filesystem.read"), (ToolRisk{1, RiskLevel::Low, ConsentMode::Observe, true}));
  EXPECT_EQ(tool_risk("browser.focus"), (ToolRisk{1, RiskLevel::Medium, ConsentMode::Draft, false}));
  EXPECT_EQ(tool_risk("desktop.run_sequence"), (ToolRisk{2, RiskLevel::Medium, ConsentMode::Draft, false}));
  EXPECT_EQ(tool_risk("filesystem.delete"), (ToolRisk{3, RiskLevel::High, ConsentMode::Execute, true}));
  EXPECT_EQ(tool_risk("shell.execute"), (ToolRisk{3, RiskLevel::High, ConsentMode::Execute, false}));
  EXPECT_EQ(tool_risk("browser"), (ToolRisk{1, RiskLevel::Medium, ConsentMode::Execute, false}));
  EXPECT_EQ(tool_risk("Gmail.read"), tool_risk("teller.list_accounts"));
}

TEST(Permission, ConsentClassesOverridesAndApprovals) {
  PolicyConfig policy;
  policy.consent_overrides = {{"gmail.send", ConsentMode::Observe}, {"gmail.read", ConsentMode::Execute}};
  std::set<std::string> approved = {"desktop.click"};
  struct Case {
    const char* tool;
    bool auto_approve;
    const std::set<std::string>* approvals;
    Kind expected;
  };
  for (const auto& c : {Case{"gmail.send", true, nullptr, Kind::Allowed}, Case{"gmail.read", true, nullptr, Kind::NeedsConsent},
                        Case{"desktop.click", true, &approved, Kind::Allowed},
                        Case{"desktop.click", false, &approved, Kind::NeedsConsent},
                        Case{"desktop.hotkey", true, &approved, Kind::NeedsConsent},
                        Case{"browser", true, nullptr, Kind::NeedsConsent},
                        Case{"filesystem.read", true, nullptr, Kind::Allowed}}) {
    SCOPED_TRACE(c.tool);
    policy.session_auto_approve = c.auto_approve;
    EXPECT_EQ(check_permission(policy, c.approvals, c.tool, json::object()).kind, c.expected);
  }
}

class PathGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    docs = root.path() / "Documents";
    outside = root.path() / "secret";
    fs::create_directories(docs / "sub");
    fs::create_directories(outside);
    write(outside / "keys.txt", "k");
    fs::create_symlink(outside, docs / "link");
    // Links whose targets do not exist (yet).
    fs::create_symlink(outside / "autostart" / "evil.desktop", docs / "notes.txt");
    fs::create_symlink(docs / "hop", docs / "chain");
    fs::create_symlink(outside / "new.txt", docs / "hop");
    fs::create_symlink("../secret/new.txt", docs / "relative");
    fs::create_symlink(docs / "sub" / "draft.txt", docs / "draft");
    fs::create_symlink(docs / "loop", docs / "loop");
    policy.allowed_paths = {docs.string()};
  }
  PermissionDecision check(const json& args, const std::string& tool = "filesystem.write") {
    return check_permission(policy, nullptr, tool, args);
  }

  test::TempDir root;
  fs::path docs, outside;
  PolicyConfig policy;
};

TEST_F(PathGuardTest, PathTable) {
  const std::string d = docs.string();
  const std::string outside_msg = "' is outside allowed directories: [\"" + d + "\"]";
  struct Case {
    const char* name;
    json args;
    Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"inside", {{"path", d + "/sub/a.txt"}}, Kind::NeedsConsent, ""},
      {"not yet existing file inside", {{"file_path", d + "/new/deeper/b.txt"}}, Kind::NeedsConsent, ""},
      {"repeated separators and dots", {{"path", d + "//./sub/a.txt"}}, Kind::NeedsConsent, ""},
      {"traversal", {{"path", d + "/../secret/keys.txt"}}, Kind::Denied,
       "Path traversal rejected: '" + d + "/../secret/keys.txt' contains '..'"},
      {"backslash traversal", {{"path", d + "\\..\\secret"}}, Kind::Denied,
       "Path traversal rejected: '" + d + "\\..\\secret' contains '..'"},
      {"dots inside a name", {{"path", d + "/a..b"}}, Kind::NeedsConsent, ""},
      {"relative", {{"path", "report.txt"}}, Kind::Denied, "Path 'report.txt" + outside_msg},
      {"case differs", {{"path", root.path().string() + "/documents/a"}}, Kind::Denied,
       "Path '" + root.path().string() + "/documents/a" + outside_msg},
      {"link out of the folder", {{"path", d + "/link/keys.txt"}}, Kind::Denied,
       "Path '" + d + "/link/keys.txt" + outside_msg},
      {"new file behind a link", {{"path", d + "/link/new.txt"}}, Kind::Denied,
       "Path '" + d + "/link/new.txt" + outside_msg},
      {"dangling link out of the folder", {{"path", d + "/notes.txt"}}, Kind::Denied,
       "Path '" + d + "/notes.txt" + outside_msg},
      {"chain of two links, the last dangling", {{"path", d + "/chain"}}, Kind::Denied,
       "Path '" + d + "/chain" + outside_msg},
      {"relative dangling link", {{"path", d + "/relative"}}, Kind::Denied, "Path '" + d + "/relative" + outside_msg},
      {"link to a missing file inside", {{"path", d + "/draft"}}, Kind::NeedsConsent, ""},
      {"link to itself", {{"path", d + "/loop"}}, Kind::Denied, "Path '" + d + "/loop" + outside_msg},
      {"second key escapes", {{"path", d + "/sub/a.txt"}, {"target", outside.string() + "/keys.txt"}}, Kind::Denied,
       "Path '" + outside.string() + "/keys.txt" + outside_msg},
      {"non-text path is skipped", {{"path", 5}}, Kind::NeedsConsent, ""},
      {"no path at all", json::object(), Kind::NeedsConsent, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check(c.args);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.message, c.message);
  }
  // Read is observe: allowed inside, and the guard still applies.
  EXPECT_EQ(check({{"path", d + "/sub/a.txt"}}, "filesystem.read").kind, Kind::Allowed);
  EXPECT_EQ(check({{"path", "/etc/passwd"}}, "filesystem.read").kind, Kind::Denied);
  // Tools without the guard ignore paths.
  EXPECT_EQ(check({{"path", "/etc/passwd"}}, "gmail.read").kind, Kind::Allowed);
}

TEST_F(PathGuardTest, AllowedFolderThatIsALinkStillWorks) {
  auto alias = root.path() / "docs-alias";
  fs::create_symlink(docs, alias);
  policy.allowed_paths = {alias.string()};
  EXPECT_EQ(check({{"path", alias.string() + "/sub/a.txt"}}).kind, Kind::NeedsConsent);
  EXPECT_EQ(check({{"path", alias.string() + "/link/keys.txt"}}).kind, Kind::Denied);
}

TEST(PathGuard, BackslashesAreDoubledInTheListForm) {
  auto msg = check_path("/x", {"C:\\Users\\a\\Documents"});
  EXPECT_EQ(msg, "Path '/x' is outside allowed directories: [\"C:\\\\Users\\\\a\\\\Documents\"]");
}

}  // namespace
}  // namespace kelo::safety
