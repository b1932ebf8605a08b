/*
 * Writes the gateways' openclaw.json, the agents' auth-profiles.json and the browser extension
 * into temporary folders, and checks text, file rights and what survives from earlier content. The
 * Executor's writer and the Orchestrator's take the same GatewayConfig but produce different
 * policies, so several tests run both or repeat a write over the file of the one before. That file
 * is itself input: node commands and some members are read from it and carried over, while others
 * are replaced whole. The extension tests cover the installed copy and the origin derived from its
 * folder or key.
 */
#include "openclaw/extension.hpp"
#include "openclaw/state_files.hpp"

#include "support/subprocess.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>

#include <fstream>

namespace kelo::openclaw {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

// Leaves the other fields at their defaults; in particular no node commands are given, which the
// writers treat as "not known yet".
GatewayConfig config_with(std::string token, std::uint16_t port) {
  GatewayConfig c;
  c.token = std::move(token);
  c.port = port;
  return c;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Drops the file type bits, so that folders and files can both be compared with a plain octal
  // mode.
  return st.st_mode & 0777;
}

// The gateway's tools besides `nodes` and `browser`, as the Executor's file
// closes them.
const char* kClosedToolsText = R"([
      "agents_list",
      "apply_patch",
      "canvas",
      "cron",
      "edit",
      "exec",
      "gateway",
      "image",
      "memory_get",
      "memory_search",
      "message",
      "pdf",
      "process",
      "read",
      "session_status",
      "sessions_history",
      "sessions_list",
      "sessions_send",
      "sessions_spawn",
      "sessions_yield",
      "subagents",
      "tts",
      "web_fetch",
      "web_search",
      "write",
      "group:plugins"
    ])";

// Pins the Executor's whole file. The closed tools' text is spliced into the expected dump, so its
// indentation has to match that depth of nesting.
TEST(StateFiles, ExecutorConfigGoldenTextKeepsForeignTopLevelMembers) {
  TempDir dir;
  // Of this old content only agents.x survives, merged with the heartbeat setting; the old gateway
  // member is replaced whole, its unknown "old" field included.
  std::ofstream(dir.path() / "openclaw.json") << R"({"agents":{"x":1},"gateway":{"old":true,"auth":{"token":"o"}}})";
  auto config = config_with("tok", 18789);
  // Unsorted and with vault.read twice: the file must hold three names, sorted and without the
  // repeat.
  config.node_commands = std::vector<std::string>{"vault.read", "desktop.click", "vault.read", "a.tool"};
  config.log_file = "/data/gateway/executor/logs/openclaw-2026-01-02.log";
  config.judge_port = 40111;
  config.judge_secret = "s3cret";
  // A consent limit of an hour: the plugin waits longer than that.
  config.judge_wait = std::chrono::seconds(3660);
  ASSERT_TRUE(write_browser_config(config, dir.path()));
  // Kelo's judge plugin alone, from the folder beside the file, owner-only.
  auto doc = nlohmann::json::parse(read_file(dir.path() / "openclaw.json"));
  const auto plugin_dir = dir.path() / "kelo-judge";
  // In these brace lists, pairs that each begin with a string become an object and anything else
  // an array. So {"kelo-judge"} is a list of one name, while {{"memory", "none"}} is an object.
  EXPECT_EQ(doc["plugins"],
            (nlohmann::json{{"enabled", true},
                            {"allow", {"kelo-judge"}},
                            {"load", {{"paths", {plugin_dir.string()}}}},
                            {"entries",
                             {{"kelo-judge",
                               {{"enabled", true},
                                {"config",
                                 {{"port", 40111},
                                  {"secret", "s3cret"},
                                  {"tools", {"browser"}},
                                  {"timeoutMs", 3660000}}}}}}},
                            {"slots", {{"memory", "none"}}}}));
  EXPECT_EQ(nlohmann::json::parse(read_file(plugin_dir / "openclaw.plugin.json")).value("id", ""), "kelo-judge");
  EXPECT_NE(read_file(plugin_dir / "index.js").find("before_tool_call"), std::string::npos);
  // The plugin's settings carry the judge's secret, and its folder and script are closed to other
  // users just as the main file is.
  EXPECT_EQ(mode_of(plugin_dir), 0700u);
  EXPECT_EQ(mode_of(plugin_dir / "index.js"), 0600u);
  // This member holds the temporary folder's path, which differs on each run. It was compared
  // above, and without it the rest can be compared with a fixed text.
  doc.erase("plugins");
  // Members come out sorted by name because the JSON object type keeps its keys in order, so the
  // text does not depend on the order in which the writer sets them.
  EXPECT_EQ(doc.dump(2), std::string(R"({
  "agents": {
    "defaults": {
      "heartbeat": {
        "every": "0m"
      }
    },
    "x": 1
  },
  "browser": {
    "defaultProfile": "chrome",
    "enabled": true,
    "evaluateEnabled": false,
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
    },
    "ssrfPolicy": {
      "dangerouslyAllowPrivateNetwork": true
    }
  },
  "canvasHost": {
    "enabled": false
  },
  "cron": {
    "enabled": false
  },
  "discovery": {
    "mdns": {
      "mode": "off"
    },
    "wideArea": {
      "enabled": false
    }
  },
  "gateway": {
    "auth": {
      "token": "tok"
    },
    "channelHealthCheckMinutes": 0,
    "controlUi": {
      "enabled": false
    },
    "nodes": {
      "allowCommands": [
        "a.tool",
        "desktop.click",
        "vault.read"
      ]
    }
  },
  "logging": {
    "file": "/data/gateway/executor/logs/openclaw-2026-01-02.log"
  },
  "skills": {
    "load": {
      "watch": false
    }
  },
  "tools": {
    "allow": [
      "nodes",
      "browser"
    ],
    "deny": )") + kClosedToolsText + R"(,
    "elevated": {
      "enabled": false
    }
  },
  "update": {
    "auto": {
      "enabled": false
    },
    "checkOnStart": false
  }
})");
  // The file was there already, created with the ordinary rights of a new file; writing over it
  // must narrow them as well.
  EXPECT_EQ(mode_of(dir.path() / "openclaw.json"), 0600u);
  // Reads the list back through the function that start-up and restart use, which ties the reader
  // to the writer's layout.
  EXPECT_EQ(written_node_commands(dir.path()), (std::vector<std::string>{"a.tool", "desktop.click", "vault.read"}));
}

TEST(StateFiles, OrchestratorConfigGoldenText) {
  TempDir dir;
  // Neither folder level exists yet, so the writer has to create both.
  ASSERT_TRUE(write_orchestrator_config(config_with("t2", 18790), dir.path() / "deep" / "state"));
  // The raw file is compared here, not a parsed copy, so the two-space indentation and the missing
  // final line break count too. There is no logging member, as no log file was set, and no nodes
  // member under gateway.
  EXPECT_EQ(read_file(dir.path() / "deep" / "state" / "openclaw.json"), R"({
  "agents": {
    "defaults": {
      "heartbeat": {
        "every": "0m"
      }
    }
  },
  "browser": {
    "enabled": false
  },
  "canvasHost": {
    "enabled": false
  },
  "cron": {
    "enabled": false
  },
  "discovery": {
    "mdns": {
      "mode": "off"
    },
    "wideArea": {
      "enabled": false
    }
  },
  "gateway": {
    "auth": {
      "token": "t2"
    },
    "channelHealthCheckMinutes": 0,
    "controlUi": {
      "enabled": false
    }
  },
  "plugins": {
    "enabled": false,
    "slots": {
      "memory": "none"
    }
  },
  "skills": {
    "load": {
      "watch": false
    }
  },
  "tools": {
    "deny": [
      "*"
    ],
    "elevated": {
      "enabled": false
    }
  },
  "update": {
    "auto": {
      "enabled": false
    },
    "checkOnStart": false
  }
})");
  EXPECT_EQ(mode_of(dir.path() / "deep" / "state"), 0700u);
  // A file without a node command list reads as an empty one, not as an error.
  EXPECT_TRUE(written_node_commands(dir.path() / "deep" / "state").empty());
}

// What a user (or anything else that edits the file) wrote to widen the
// gateway's reach or its load is replaced in both forms: the tool policy, the
// node commands, the browser's trusted-network mode, plugins, the update
// check and self-update, the log file, and the gateway's services Kelo does
// not use (mDNS announcement, canvas, Control UI, cron, heartbeat, channel
// health checks, the skill watcher). The agents' own policies and the
// skills' other settings stay; the gateway lets the agents narrow the global
// policy only (checked against the real gateway).
TEST(StateFiles, WideningMembersAreReplacedInBothForms) {
  // Each member mixes a widening value with fields the writers never set, such as
  // cron.maxConcurrentRuns or discovery's domain. Those extra fields tell a member that is
  // replaced whole from one that is merged: a merge would leave them behind.
  const char* user = R"({
    "agents": {"list": [{"id": "main", "tools": {"profile": "full", "alsoAllow": ["exec"]}}],
               "defaults": {"heartbeat": {"every": "5m", "lightContext": true}, "skipBootstrap": true}},
    "discovery": {"mdns": {"mode": "full"}, "wideArea": {"enabled": true, "domain": "kelo.example"}},
    "canvasHost": {"enabled": true, "port": 18793},
    "cron": {"enabled": true, "maxConcurrentRuns": 4},
    "skills": {"load": {"watch": true, "extraDirs": ["/home/u/skills"]}, "entries": {"sag": {"enabled": false}}},
    "tools": {"profile": "full", "allow": ["*"], "byProvider": {"fake": {"allow": ["exec"]}},
              "elevated": {"enabled": true, "allowFrom": {"webchat": ["*"]}}, "exec": {"security": "full"}},
    "gateway": {"auth": {"token": "old"}, "nodes": {"allowCommands": ["system.run"], "denyCommands": []},
                "tools": {"allow": ["gateway"]}, "bind": "lan", "controlUi": {"enabled": true},
                "channelHealthCheckMinutes": 5},
    "browser": {"enabled": true, "ssrfPolicy": {"dangerouslyAllowPrivateNetwork": true, "allowedHostnames": ["localhost"]},
                "evaluateEnabled": true},
    "plugins": {"enabled": true, "allow": ["voice-call", "discord"], "load": {"paths": ["/home/u/ext"]},
                "slots": {"memory": "memory-lancedb"}, "entries": {"discord": {"enabled": true}}},
    "update": {"channel": "beta", "checkOnStart": true, "auto": {"enabled": true, "betaCheckIntervalHours": 1}},
    "logging": {"file": "/tmp/openclaw/mine.log", "redactSensitive": "off"}
  })";
  const nlohmann::json lean_plugins{{"enabled", false}, {"slots", {{"memory", "none"}}}};
  const nlohmann::json no_update{{"auto", {{"enabled", false}}}, {"checkOnStart", false}};
  // The whole gateway member expected for the Orchestrator. Because it is compared for equality,
  // the user's bind, tools and nodes must all be gone.
  const nlohmann::json quiet{{"auth", {{"token", "tok"}}}, {"controlUi", {{"enabled", false}}},
                             {"channelHealthCheckMinutes", 0}};
  // Built from the user's own text with one value changed, so the agent list, lightContext and
  // skipBootstrap have to come through untouched.
  auto agents = nlohmann::json::parse(user)["agents"];
  agents["defaults"]["heartbeat"]["every"] = "0m";
  // Only the watcher is turned off; the extra folders and the entry for "sag" stay.
  auto skills = nlohmann::json::parse(user)["skills"];
  skills["load"]["watch"] = false;
  for (bool orchestrator : {false, true}) {
    TempDir dir;
    std::ofstream(dir.path() / "openclaw.json") << user;
    auto config = config_with("tok", 18789);
    // Given to both writers, but only the Executor's file may show it: the Orchestrator's gateway
    // member is expected without any nodes.
    config.node_commands = std::vector<std::string>{"tools.list"};
    config.log_file = dir.path() / "logs" / "openclaw-2026-01-02.log";
    ASSERT_TRUE(orchestrator ? write_orchestrator_config(config, dir.path()) : write_browser_config(config, dir.path()));
    auto doc = nlohmann::json::parse(read_file(dir.path() / "openclaw.json"));
    EXPECT_EQ(doc["agents"], agents) << orchestrator;
    EXPECT_EQ(doc["skills"], skills) << orchestrator;
    if (orchestrator) {
      EXPECT_EQ(doc["plugins"], lean_plugins);
    } else {
      EXPECT_EQ(doc["plugins"]["allow"], (nlohmann::json{"kelo-judge"}));
      EXPECT_EQ(doc["plugins"]["load"]["paths"], (nlohmann::json{(dir.path() / "kelo-judge").string()}));
      EXPECT_EQ(doc["plugins"]["slots"], lean_plugins["slots"]);
      // Entries are replaced as well as the allow list, so a plugin the user had enabled does not
      // linger in the file.
      EXPECT_FALSE(doc["plugins"]["entries"].contains("discord"));
    }
    EXPECT_EQ(doc["update"], no_update) << orchestrator;
    EXPECT_EQ(doc["discovery"], (nlohmann::json{{"mdns", {{"mode", "off"}}}, {"wideArea", {{"enabled", false}}}}))
        << orchestrator;
    EXPECT_EQ(doc["canvasHost"], (nlohmann::json{{"enabled", false}})) << orchestrator;
    EXPECT_EQ(doc["cron"], (nlohmann::json{{"enabled", false}})) << orchestrator;
    EXPECT_EQ(doc["logging"], (nlohmann::json{{"file", config.log_file.string()}})) << orchestrator;
    if (orchestrator) {
      // Equality on the whole member shows that the user's allow list, profile and exec settings
      // went, not just that everything is denied.
      EXPECT_EQ(doc["tools"], (nlohmann::json{{"deny", {"*"}}, {"elevated", {{"enabled", false}}}}));
      EXPECT_EQ(doc["gateway"], quiet);
      EXPECT_EQ(doc["browser"], (nlohmann::json{{"enabled", false}}));
    } else {
      EXPECT_EQ(doc["tools"]["allow"], (nlohmann::json{"nodes", "browser"}));
      EXPECT_EQ(doc["tools"]["deny"], nlohmann::json::parse(kClosedToolsText));
      // allow, deny and elevated. A fourth member would be something left from the user's file,
      // such as profile, byProvider or exec.
      EXPECT_EQ(doc["tools"].size(), 3u);
      // The Executor's gateway member is the Orchestrator's plus the node commands, so a copy is
      // extended instead of spelling it out again.
      auto gateway = quiet;
      gateway["nodes"] = {{"allowCommands", {"tools.list"}}};
      EXPECT_EQ(doc["gateway"], gateway);
      // The user's allowedHostnames must be gone although the other field already had the wanted
      // value.
      EXPECT_EQ(doc["browser"]["ssrfPolicy"], (nlohmann::json{{"dangerouslyAllowPrivateNetwork", true}}));
      // Page scripts stay off whatever the user's file said.
      EXPECT_EQ(doc["browser"]["evaluateEnabled"], false);
    }
  }
}

// A first start knows no tools yet: the node commands the file holds from
// the last start stay, as the restart before the node connects compares them.
TEST(StateFiles, UnknownNodeCommandsKeepTheFilesList) {
  // Three writes over one file: no names and nothing kept, then names given, then names unknown
  // again, where the second write's list has to survive.
  TempDir dir;
  auto config = config_with("t", 18789);
  ASSERT_TRUE(write_browser_config(config, dir.path()));
  EXPECT_TRUE(written_node_commands(dir.path()).empty());
  config.node_commands = std::vector<std::string>{"x.b", "x.a"};
  ASSERT_TRUE(write_browser_config(config, dir.path()));
  config.node_commands.reset();
  config.token = "t2";
  ASSERT_TRUE(write_browser_config(config, dir.path()));
  EXPECT_EQ(written_node_commands(dir.path()), (std::vector<std::string>{"x.a", "x.b"}));
  // The new token shows that the third write did replace the file, so the list was carried over
  // and not merely left in place by a skipped write.
  EXPECT_EQ(nlohmann::json::parse(read_file(dir.path() / "openclaw.json"))["gateway"]["auth"]["token"], "t2");
  // An unreadable or foreign-shaped list gives none.
  std::ofstream(dir.path() / "openclaw.json") << R"({"gateway":{"nodes":{"allowCommands":"x.a"}}})";
  EXPECT_TRUE(written_node_commands(dir.path()).empty());
  // Reading the list never fails: a string in place of the array and text that is no JSON both
  // give an empty list.
  std::ofstream(dir.path() / "openclaw.json") << "{not json";
  EXPECT_TRUE(written_node_commands(dir.path()).empty());
}

// Start-up's guess at the registry joins the kept list on a start without
// names (a first start then needs no second one); names given replace both.
TEST(StateFiles, ExpectedNodeCommandsJoinTheKeptListAndGivenNamesReplaceThem) {
  TempDir dir;
  auto config = config_with("t", 18789);
  // With no file there yet, the guess alone makes the list, sorted on writing.
  config.expected_node_commands = {"x.b", "tools.list"};
  ASSERT_TRUE(write_browser_config(config, dir.path()));
  EXPECT_EQ(written_node_commands(dir.path()), (std::vector<std::string>{"tools.list", "x.b"}));
  // The guess is still set in the config, yet only x.a is written: given names win over both the
  // guess and the kept list.
  config.node_commands = std::vector<std::string>{"x.a"};
  ASSERT_TRUE(write_browser_config(config, dir.path()));
  EXPECT_EQ(written_node_commands(dir.path()), (std::vector<std::string>{"x.a"}));
  // A provider's tool kept from the last start stays beside the guess.
  config.node_commands.reset();
  // The kept x.a is joined with the guessed x.b and tools.list, which gives three names in sorted
  // order.
  ASSERT_TRUE(write_browser_config(config, dir.path()));
  EXPECT_EQ(written_node_commands(dir.path()), (std::vector<std::string>{"tools.list", "x.a", "x.b"}));
}

// The browser guard alone judges where the agent's browser goes, so that
// every navigation, the refused ones too, reaches its log: the Executor's
// file gives the gateway no host list to refuse by itself, also when node
// commands are let through.
TEST(StateFiles, TheBrowserPolicyLeavesEveryHostToTheGuard) {
  const nlohmann::json no_hosts{{"dangerouslyAllowPrivateNetwork", true}};
  // The function's result and the written file are held against one value, so the two cannot drift
  // apart.
  EXPECT_EQ(browser_ssrf_policy(), no_hosts);
  TempDir dir;
  auto config = config_with("tok", 18789);
  config.node_commands = std::vector<std::string>{"vault.read"};
  ASSERT_TRUE(write_browser_config(config, dir.path() / "state"));
  auto doc = nlohmann::json::parse(read_file(dir.path() / "state" / "openclaw.json"));
  EXPECT_EQ(doc["browser"]["ssrfPolicy"], no_hosts);
}

TEST(StateFiles, UnusableDocumentIsKeptAsideAndReplaced) {
  // Broken syntax, then three documents that parse but are no object at the top. None of them can
  // be merged into, and the start still has to succeed.
  for (const char* old : {"{not json", "[1,2]", "\"text\"", "null"}) {
    TempDir dir;
    std::ofstream(dir.path() / "openclaw.json") << old;
    ASSERT_TRUE(write_orchestrator_config(config_with("t", 1), dir.path())) << old;
    auto doc = nlohmann::json::parse(read_file(dir.path() / "openclaw.json"));
    // agents, browser, canvasHost, cron, discovery, gateway, plugins, skills,
    // tools, update
    EXPECT_EQ(doc.size(), 10u) << old;
    // For null the test demands only the replacement and makes no claim about a copy kept aside.
    if (std::string(old) != "null") {
      // The copy holds the old text byte for byte, so a user can still recover a file broken by a
      // small slip.
      EXPECT_EQ(read_file(dir.path() / "openclaw.json.bak"), old);
    }
  }
}

// Unlike a document that is merely malformed, one that cannot be read as text stops the write with
// an error.
TEST(StateFiles, UnreadableDocumentFailsTheStart) {
  TempDir dir;
  // The byte 0xFF never occurs in valid UTF-8, so the failure comes before any question of JSON
  // syntax.
  std::ofstream(dir.path() / "openclaw.json") << "{\"a\":\"\xff\"}";
  EXPECT_EQ(write_browser_config(config_with("t", 1), dir.path()).error(), "Failed to read openclaw.json");
  // The second writer meets the same bytes, which also shows that the first one failed without
  // replacing the file. The texts differ so that a log tells which instance was starting.
  EXPECT_EQ(write_orchestrator_config(config_with("t", 1), dir.path()).error(),
            "Failed to read openclaw.json for orchestrator");
}

TEST(StateFiles, AuthProfilesSkipEmptyKeysAndLeaveOldFileWhenNothingToWrite) {
  TempDir dir;
  fs::path file = dir.path() / "agents" / "main" / "agent" / "auth-profiles.json";
  // Folders made before with wider rights are narrowed too.
  fs::create_directories(dir.path() / "agents" / "main");
  ::chmod((dir.path() / "agents").c_str(), 0755);
  // openai has an empty key and gets no profile; the call succeeds all the same and writes
  // anthropic alone.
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
  // Climbs from the innermost folder to the state folder: agent, main, agents, then the state
  // folder itself. The loop has no condition of its own and ends only there, so the file must lie
  // below that folder.
  for (fs::path p = file.parent_path();; p = p.parent_path()) {
    EXPECT_EQ(mode_of(p), 0700u) << p;
    if (p == dir.path()) break;
  }
  std::string before = read_file(file);
  // Only empty keys, and then no keys at all: both succeed, and neither may wipe the anthropic
  // profile written before.
  ASSERT_TRUE(write_agent_auth_profiles({{"openai", ""}}, dir.path()));
  ASSERT_TRUE(write_agent_auth_profiles({}, dir.path()));
  EXPECT_EQ(read_file(file), before);
}

TEST(Extension, InstallCopiesTreeIconsAndWritesConfig) {
  TempDir root;
  // The depth matters: the icons are put in the bundle folder, two levels above the package, and
  // the install has to find them from the package path alone.
  fs::path pkg = root.path() / "bundle" / "resources" / "openclaw";
  fs::path src = pkg / "assets" / "chrome-extension";
  fs::create_directories(src / "scripts");
  std::ofstream(src / "manifest.json") << "{}";
  std::ofstream(src / "scripts" / "bg.js") << "js";
  // The copied tree brings a config.json of its own, which the generated one has to replace; the
  // comparison at the end would show "shipped" otherwise.
  std::ofstream(src / "config.json") << R"({"shipped":true})";
  fs::create_directories(root.path() / "bundle" / "icons");
  std::ofstream(root.path() / "bundle" / "icons" / "32x32.png") << "32";
  std::ofstream(root.path() / "bundle" / "icons" / "64x64.png") << "64";
  fs::path home = root.path() / "home";
  fs::path target = extension_target_dir(home);
  fs::create_directories(target);
  // The install copies over an existing folder and does not clear it first, so a file unknown to
  // the source stays.
  std::ofstream(target / "stale.txt") << "old";

  ASSERT_TRUE(install_browser_extension(pkg, config_with("tok", 18789), home));
  EXPECT_EQ(read_file(target / "scripts" / "bg.js"), "js");
  EXPECT_EQ(read_file(target / "stale.txt"), "old");
  // The 32 pixel source serves both the 16 and the 32 pixel icon, and the 64 pixel one serves 48.
  EXPECT_EQ(read_file(target / "icons" / "icon16.png"), "32");
  EXPECT_EQ(read_file(target / "icons" / "icon32.png"), "32");
  EXPECT_EQ(read_file(target / "icons" / "icon48.png"), "64");
  // No source for this size was set up; its icon is left out and the install still succeeds.
  EXPECT_FALSE(fs::exists(target / "icons" / "icon128.png"));
  EXPECT_EQ(read_file(target / "config.json"), "{\n  \"gatewayToken\": \"tok\",\n  \"relayPort\": 18792\n}");
  // The file carries the gateway's token, so it is kept to its owner although the other files are
  // plain copies.
  EXPECT_EQ(mode_of(target / "config.json"), 0600u);
}

// The browser names an unpacked extension after its folder's real path, or
// after its manifest's key: a folder reached through a link is the same
// extension, a key makes another.
TEST(Extension, TheOriginIsTheOneTheBrowserGivesTheUnpackedExtension) {
  TempDir root;
  fs::path home = root.path() / "home";
  fs::create_directories(extension_target_dir(home));
  std::ofstream(extension_target_dir(home) / "manifest.json") << "{}";
  // The link stands in for the home folder, several levels above the extension, so the path has to
  // be resolved as a whole and not just in its last part.
  fs::create_directory_symlink(home, root.path() / "link");
  const auto origin = extension_origin(home);
  // Chromium writes an extension's id as 32 letters from a to p, one for each hex digit of 128
  // bits: 0 becomes a, 15 becomes p.
  EXPECT_TRUE(std::regex_match(origin, std::regex("chrome-extension://[a-p]{32}"))) << origin;
  EXPECT_EQ(extension_origin(root.path() / "link"), origin);
  // This folder does not exist, and still an origin comes back, different because its path is.
  EXPECT_NE(extension_origin(root.path() / "other"), origin);
  // Overwrites the manifest in place: the path stays the same, so the change of origin can come
  // only from the key.
  std::ofstream(extension_target_dir(home) / "manifest.json") << R"({"key": "MIIBIjANBgkq"})";
  const auto keyed = extension_origin(home);
  EXPECT_NE(keyed, origin);
  EXPECT_EQ(extension_origin(root.path() / "link"), keyed);
}

TEST(Extension, MissingSourceSkipsAndFileSourceFails) {
  TempDir root;
  // A package without the extension is no error: the call succeeds and does not even create the
  // target folder.
  EXPECT_TRUE(install_browser_extension(root.path() / "nopkg", config_with("t", 1), root.path()));
  EXPECT_FALSE(fs::exists(extension_target_dir(root.path())));
  fs::path pkg = root.path() / "pkg";
  fs::create_directories(pkg / "assets");
  // A plain file under the folder's name exists but cannot be listed, which sets this case apart
  // from a missing source and makes it fail.
  std::ofstream(pkg / "assets" / "chrome-extension") << "a file";
  EXPECT_EQ(install_browser_extension(pkg, config_with("t", 1), root.path()).error(),
            "Failed to read extension source dir");
}

}  // namespace
}  // namespace kelo::openclaw
