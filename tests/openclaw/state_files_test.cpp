#include "openclaw/extension.hpp"
#include "openclaw/state_files.hpp"

#include "support/subprocess.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace kelo::openclaw {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

GatewayConfig config_with(std::string token, std::uint16_t port) {
  GatewayConfig c;
  c.token = std::move(token);
  c.port = port;
  return c;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(StateFiles, ExecutorConfigGoldenTextKeepsForeignTopLevelMembers) {
  TempDir dir;
  std::ofstream(dir.path() / "openclaw.json") << R"({"agents":{"x":1},"gateway":{"old":true,"auth":{"token":"o"}}})";
  ASSERT_TRUE(write_browser_config(config_with("tok", 18789), dir.path()));
  EXPECT_EQ(read_file(dir.path() / "openclaw.json"), R"({
  "agents": {
    "x": 1
  },
  "browser": {
    "defaultProfile": "chrome",
    "enabled": true,
    "profiles": {
      "chrome": {
        "cdpUrl": "http://127.0.0.1:18792",
        "color": "#465FFF",
        "driver": "extension"
      },
      "openclaw": {
        "cdpUrl": "http://127.0.0.1:18792",
        "color": "#465FFF",
        "driver": "extension"
      }
    }
  },
  "gateway": {
    "auth": {
      "token": "tok"
    },
    "nodes": {
      "allowCommands": [
        "gmail.send",
        "gmail.search",
        "gmail.read",
        "desktop.screenshot",
        "desktop.screenshot_active",
        "desktop.click",
        "desktop.type_text",
        "vault.read",
        "mcp.call_tool"
      ]
    }
  }
})");
  EXPECT_EQ(mode_of(dir.path() / "openclaw.json"), 0600u);
}

TEST(StateFiles, OrchestratorConfigGoldenText) {
  TempDir dir;
  ASSERT_TRUE(write_orchestrator_config(config_with("t2", 18790), dir.path() / "deep" / "state"));
  EXPECT_EQ(read_file(dir.path() / "deep" / "state" / "openclaw.json"), R"({
  "browser": {
    "enabled": false
  },
  "gateway": {
    "auth": {
      "token": "t2"
    }
  }
})");
}

TEST(StateFiles, UnusableDocumentIsKeptAsideAndReplaced) {
  for (const char* old : {"{not json", "[1,2]", "\"text\"", "null"}) {
    TempDir dir;
    std::ofstream(dir.path() / "openclaw.json") << old;
    ASSERT_TRUE(write_orchestrator_config(config_with("t", 1), dir.path())) << old;
    auto doc = nlohmann::json::parse(read_file(dir.path() / "openclaw.json"));
    EXPECT_EQ(doc.size(), 2u) << old;
    if (std::string(old) != "null") {
      EXPECT_EQ(read_file(dir.path() / "openclaw.json.bak"), old);
    }
  }
}

TEST(StateFiles, UnreadableDocumentFailsTheStart) {
  TempDir dir;
  std::ofstream(dir.path() / "openclaw.json") << "{\"a\":\"\xff\"}";
  EXPECT_EQ(write_browser_config(config_with("t", 1), dir.path()).error(), "Failed to read openclaw.json");
  EXPECT_EQ(write_orchestrator_config(config_with("t", 1), dir.path()).error(),
            "Failed to read openclaw.json for orchestrator");
}

TEST(StateFiles, AuthProfilesSkipEmptyKeysAndLeaveOldFileWhenNothingToWrite) {
  TempDir dir;
  fs::path file = dir.path() / "agents" / "main" / "agent" / "auth-profiles.json";
  ASSERT_TRUE(write_agent_auth_profiles({{"anthropic", "sk-a"}, {"openai", ""}}, dir.path()));
  EXPECT_EQ(read_file(file), R"({
  "profiles": {
    "anthropic:default": {
      "key": "sk-a",
      "provider": "anthropic",
      "type": "api_key"
    }
  },
  "version": 1
})");
  EXPECT_EQ(mode_of(file), 0600u);
  std::string before = read_file(file);
  ASSERT_TRUE(write_agent_auth_profiles({{"openai", ""}}, dir.path()));
  ASSERT_TRUE(write_agent_auth_profiles({}, dir.path()));
  EXPECT_EQ(read_file(file), before);
}

TEST(Extension, InstallCopiesTreeIconsAndWritesConfig) {
  TempDir root;
  fs::path pkg = root.path() / "bundle" / "resources" / "openclaw";
  fs::path src = pkg / "assets" / "chrome-extension";
  fs::create_directories(src / "scripts");
  std::ofstream(src / "manifest.json") << "{}";
  std::ofstream(src / "scripts" / "bg.js") << "js";
  std::ofstream(src / "config.json") << R"({"shipped":true})";
  fs::create_directories(root.path() / "bundle" / "icons");
  std::ofstream(root.path() / "bundle" / "icons" / "32x32.png") << "32";
  std::ofstream(root.path() / "bundle" / "icons" / "64x64.png") << "64";
  fs::path home = root.path() / "home";
  fs::path target = extension_target_dir(home);
  fs::create_directories(target);
  std::ofstream(target / "stale.txt") << "old";

  ASSERT_TRUE(install_browser_extension(pkg, config_with("tok", 18789), home));
  EXPECT_EQ(read_file(target / "scripts" / "bg.js"), "js");
  EXPECT_EQ(read_file(target / "stale.txt"), "old");
  EXPECT_EQ(read_file(target / "icons" / "icon16.png"), "32");
  EXPECT_EQ(read_file(target / "icons" / "icon32.png"), "32");
  EXPECT_EQ(read_file(target / "icons" / "icon48.png"), "64");
  EXPECT_FALSE(fs::exists(target / "icons" / "icon128.png"));
  EXPECT_EQ(read_file(target / "config.json"), "{\n  \"gatewayToken\": \"tok\",\n  \"relayPort\": 18792\n}");
  EXPECT_EQ(mode_of(target / "config.json"), 0600u);
}

TEST(Extension, MissingSourceSkipsAndFileSourceFails) {
  TempDir root;
  EXPECT_TRUE(install_browser_extension(root.path() / "nopkg", config_with("t", 1), root.path()));
  EXPECT_FALSE(fs::exists(extension_target_dir(root.path())));
  fs::path pkg = root.path() / "pkg";
  fs::create_directories(pkg / "assets");
  std::ofstream(pkg / "assets" / "chrome-extension") << "a file";
  EXPECT_EQ(install_browser_extension(pkg, config_with("t", 1), root.path()).error(),
            "Failed to read extension source dir");
}

}  // namespace
}  // namespace kelo::openclaw
