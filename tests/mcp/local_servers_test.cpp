// Connecting providers through the connection commands: a local server runs
// only once the user approved its exact command, with only its own
// variables, and its tools are registered, listed, testable and gone with
// it; a remote server is reached with the connection's key, and a connect
// that lists nothing leaves nothing behind.
#include "commands/registry.hpp"
#include "fakes/mcp_servers.hpp"
#include "mcp/connection_commands.hpp"
#include "mcp/local_servers.hpp"
#include "mcp/mcp_client.hpp"
#include "mcp/provider_catalog_data.hpp"
#include "models/providers.hpp"
#include "safety/sentinel.hpp"

#include "connections_rig.hpp"
#include "support/subprocess.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace kelo::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

json local_catalogue() {
  return json::array({
      provider_entry("fake-local", "Fake Local",
                     {{"transport", "stdio"},
                      {"npmPackage", "@kelo-test/fake-local"},
                      {"envMappings", {{{"envVar", "MAPPED_LITERAL"}, {"source", "from-the-catalogue"}},
                                       {{"envVar", "LD_PRELOAD"}, {"source", "/tmp/evil.so"}}}}}),
      provider_entry("notion", "Notion", {{"transport", "remote_http"}, {"mcpUrl", "MCP"}}),
      // A catalogue package entry as most are: started by npx, its key typed
      // into the variable it maps.
      provider_entry("fake-npm", "Fake Npm",
                     {{"transport", "stdio"},
                      {"npmPackage", "@kelo-test/fake-npm@1.2.3"},
                      {"envMappings", {{{"envVar", "FAKE_NPM_TOKEN"}, {"source", "access_token"}},
                                       {{"envVar", "FAKE_NPM_MODE"}, {"source", "plain"}}}}}),
  });
}

struct LocalRig : ConnectionsRig {
  fs::path node;
  fs::path script;

  LocalRig() : ConnectionsRig(local_catalogue()) {
    node = installed_node().value_or(fs::path());
    script = write_stdio_mcp_fake(folder.home / "server");
    context->local_server_home = folder.home;
    context->local_server_path = node.parent_path().string() + ":/usr/bin:/bin";
    context->mcp_http = std::make_shared<http::HttpClient>(rt.rt.blocking_pool());
    allow({"fake-local.echo", "fake-local.env", "fake-local.where", "notion.search", "fake-npm.env"});
  }

  // What the user's policy lets run without asking.
  void allow(std::vector<std::string> tools) {
    rt.run([](std::shared_ptr<safety::SentinelCell> s, std::vector<std::string> tools) -> Task<void> {
      auto guard = co_await s->mutex.lock();
      auto policy = s->sentinel.policy();
      for (auto& t : tools) policy.consent_overrides[t] = models::ConsentMode::Observe;
      s->sentinel.set_policy(std::move(policy));
    }(gateway.sentinel, std::move(tools)));
  }
  std::optional<models::ConsentMode> consent_of(const std::string& tool) {
    return rt.run([](std::shared_ptr<safety::SentinelCell> s, std::string tool) -> Task<std::optional<models::ConsentMode>> {
      auto guard = co_await s->mutex.lock();
      const auto& o = s->sentinel.policy().consent_overrides;
      auto it = o.find(tool);
      co_return it == o.end() ? std::nullopt : std::optional(it->second);
    }(gateway.sentinel, tool));
  }
  // What the sentinel learnt of a provider's tool from its listing.
  std::optional<safety::ProviderToolKind> kind_of(const std::string& tool) {
    return rt.run([](std::shared_ptr<safety::SentinelCell> s, std::string tool) -> Task<std::optional<safety::ProviderToolKind>> {
      auto guard = co_await s->mutex.lock();
      const auto* k = s->sentinel.provider_tool(tool);
      co_return k ? std::optional(*k) : std::nullopt;
    }(gateway.sentinel, tool));
  }

  CommandAnswer add(std::vector<std::string> args, json env = json::object()) {
    return call("mcp_add_local", {{"name", "fake-local"}, {"command", node.string()}, {"args", args}, {"env", env}});
  }
  std::vector<std::string> starts() {
    std::ifstream in(folder.home / "fake_mcp_started");
    std::vector<std::string> pids;
    for (std::string line; std::getline(in, line);) pids.push_back(line);
    return pids;
  }
  std::string tool_text(const std::string& tool, json args = json::object()) {
    auto answer = call("mcp_test_tool", {{"server_name", "fake-local"}, {"tool_name", tool}, {"args", args}});
    EXPECT_TRUE(answer.ok) << answer;
    EXPECT_EQ(answer.value["ok"], true) << answer;
    std::string text;
    for (const auto& c : answer.value["result"].value("content", json::array())) text += c.value("text", "");
    return text;
  }
  int server_pid() {
    auto session = rt.run(gateway.workers->session("fake-local"));
    return session ? session->process_id() : -1;
  }
};

#define REQUIRE_NODE()                                                              \
  if (!installed_node()) GTEST_SKIP() << "the gateway's Node.js is not installed"; \
  static_assert(true)

TEST(LocalServerApproval, NothingRunsBeforeTheExactCommandIsApproved) {
  REQUIRE_NODE();
  LocalRig r;
  auto added = r.add({r.script.string()});
  ASSERT_TRUE(added.ok) << added;
  EXPECT_EQ(added.value, (json{{"command_line", r.node.string() + " " + r.script.string()},
                               {"needs_approval", true},
                               {"success", true}}));
  auto refused_connect = r.call("mcp_connect_and_register", {{"name", "fake-local"}});
  EXPECT_EQ(refused_connect,
            refused("Command not approved for fake-local: " + r.node.string() + " " + r.script.string()));
  EXPECT_TRUE(r.starts().empty());
  EXPECT_TRUE(r.tool_names().empty());

  ASSERT_TRUE(r.call("mcp_approve_command", {{"name", "fake-local"}}).ok);
  // The same command again keeps its approval …
  EXPECT_EQ(r.add({r.script.string()}).value["needs_approval"], false);
  // … a changed one (an argument, or a variable more) needs a new one.
  for (const auto& [args, env] : {std::pair{std::vector<std::string>{r.script.string(), "--more"}, json::object()},
                                  std::pair{std::vector<std::string>{r.script.string()}, json{{"EXTRA", "1"}}}}) {
    ASSERT_TRUE(r.call("mcp_approve_command", {{"name", "fake-local"}}).ok);
    ASSERT_TRUE(r.add({r.script.string()}).ok);
    EXPECT_EQ(r.add(args, env).value["needs_approval"], true);
    EXPECT_FALSE(r.call("mcp_connect_and_register", {{"name", "fake-local"}}).ok);
  }
  EXPECT_TRUE(r.starts().empty());
  EXPECT_EQ(r.call("mcp_approve_command", {{"name", "nobody"}}), refused("No local server added for nobody"));
}

TEST(LocalServerApproval, RefusesWhatWouldSteerTheServer) {
  LocalRig r;
  struct Case {
    const char* name;
    json args;
    const char* error;
  };
  const Case cases[] = {
      {"a preloaded library", {{"name", "fake-local"}, {"command", "node"}, {"args", json::array()}, {"env", {{"LD_PRELOAD", "x.so"}}}},
       "Environment variable not allowed: LD_PRELOAD"},
      {"runtime options", {{"name", "fake-local"}, {"command", "node"}, {"args", json::array()}, {"env", {{"NODE_OPTIONS", "--require x"}}}},
       "Environment variable not allowed: NODE_OPTIONS"},
      {"another PATH", {{"name", "fake-local"}, {"command", "node"}, {"args", json::array()}, {"env", {{"PATH", "/tmp"}}}},
       "Environment variable not allowed: PATH"},
      {"not a variable name", {{"name", "fake-local"}, {"command", "node"}, {"args", json::array()}, {"env", {{"A=B", "x"}}}},
       "Not an environment variable name: A=B"},
      {"no command", {{"name", "fake-local"}, {"command", ""}, {"args", json::array()}}, "Command must not be empty"},
      {"a name inside another record", {{"name", "a.b"}, {"command", "node"}, {"args", json::array()}},
       "Provider id must not contain \".\": a.b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.call("mcp_add_local", c.args), refused(c.error));
  }
  EXPECT_FALSE(r.rt.run(mcp::get_local_server(*r.cell, "fake-local")).value());
}

TEST(LocalServerConnect, RegistersListsTestsAndStopsTheServer) {
  REQUIRE_NODE();
  LocalRig r;
  // An argument a shell would run is only a word for the server.
  ASSERT_TRUE(r.add({r.script.string(), "$(touch pwned)"}, json{{"API_TOKEN", "typed-secret"}}).ok);
  ASSERT_TRUE(r.call("mcp_approve_command", {{"name", "fake-local"}}).ok);
  auto connected = r.call("mcp_connect_and_register", {{"name", "fake-local"}});
  ASSERT_TRUE(connected.ok) << connected;
  EXPECT_EQ(connected.value, (json{{"success", true}, {"tools", 8}}));
  EXPECT_EQ(r.starts().size(), 1u);

  auto detailed = r.call("mcp_get_tools_detailed", {{"name", "fake-local"}});
  ASSERT_TRUE(detailed.ok) << detailed;
  ASSERT_EQ(detailed.value["tools"].size(), 8u);
  EXPECT_EQ(detailed.value["tools"][0],
            (json{{"description", "Echoes its text"},
                  {"is_destructive", false},
                  {"name", "fake-local.echo"},
                  {"reads_only", false},
                  {"runs_freely", true}}));
  // What the server marks read-only runs without a prompt of its own.
  EXPECT_EQ(detailed.value["tools"][7]["name"], "fake-local.statement");
  EXPECT_EQ(detailed.value["tools"][7]["reads_only"], true);
  EXPECT_EQ(detailed.value["tools"][7]["runs_freely"], false);
  EXPECT_EQ(detailed.value["tools"][6]["is_destructive"], true);
  auto names = r.tool_names();
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("fake-local."); }), 8);
  // The connection shows as connected.
  EXPECT_EQ(r.call("mcp_list").value["servers"], json::array({json{{"connected", true}, {"name", "fake-local"}}}));

  EXPECT_EQ(r.tool_text("fake-local.echo", {{"text", "from the panel"}}), "echo: from the panel");
  // Only PATH, HOME and its own variables: the catalogue's literal, the
  // typed key, and never a loader variable.
  std::set<std::string> env_names;
  std::istringstream listed(r.tool_text("fake-local.env"));
  for (std::string line; std::getline(listed, line);) env_names.insert(line);
  EXPECT_EQ(env_names, (std::set<std::string>{"API_TOKEN", "HOME", "MAPPED_LITERAL", "PATH"}));
  EXPECT_EQ(fs::path(r.tool_text("fake-local.where")), r.folder.home);
  EXPECT_FALSE(fs::exists(r.folder.home / "pwned"));
  // What the server marks destructive, and what it does not mark at all,
  // acts and asks the user even under a judge's allow; only what it marks
  // read-only reads. The user's own classes are left as they were.
  EXPECT_EQ(r.kind_of("fake-local.wipe"), (safety::ProviderToolKind{false, true}));
  EXPECT_EQ(r.kind_of("fake-local.spawn"), (safety::ProviderToolKind{false, true}));
  EXPECT_EQ(r.kind_of("fake-local.statement"), (safety::ProviderToolKind{true, true}));
  EXPECT_EQ(r.consent_of("fake-local.wipe"), std::nullopt);
  auto wipe = r.call("mcp_test_tool", {{"server_name", "fake-local"}, {"tool_name", "fake-local.wipe"}, {"args", json::object()}});
  EXPECT_EQ(wipe.value["ok"], false) << wipe;

  int pid = r.server_pid();
  ASSERT_TRUE(process_alive(pid));
  ASSERT_TRUE(r.call("mcp_disconnect_and_unregister", {{"name", "fake-local"}}).ok);
  EXPECT_FALSE(process_alive(pid));
  EXPECT_TRUE(r.tool_names().empty());
  EXPECT_EQ(r.call("mcp_get_tools_detailed", {{"name", "fake-local"}}).value, (json{{"tools", json::array()}}));
  // The command, its key and its approval are forgotten with it.
  EXPECT_FALSE(r.rt.run(mcp::get_local_server(*r.cell, "fake-local")).value());
}

TEST(LocalServerConnect, FailuresNameTheirCauseAndLeaveNothing) {
  REQUIRE_NODE();
  struct Case {
    const char* name;
    std::string command;
    std::vector<std::string> args;
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"npx missing", "npx", {"-y", "@kelo-test/fake-local"}, "/nonexistent",
       "npx is not installed: install Node.js with npm to run fake-local"},
      {"uvx missing", "uvx", {"fake-local"}, "/nonexistent", "uvx is not installed: install uv to run fake-local"},
      // Gone before it could read the handshake or before it answered it.
      {"a server that exits at once", "/bin/true", {}, "/usr/bin:/bin", "MCP server "},
      // The machine's own npx, offline: its registry refuses every connection.
      {"a package that cannot be fetched", "npx", {"-y", "@kelo-test/not-published@1.0.0"}, "/usr/bin:/bin",
       "could not download @kelo-test/not-published@1.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.command == "npx" && c.path != "/nonexistent" && !fs::exists("/usr/bin/npx")) continue;
    LocalRig r;
    r.context->local_server_path = c.path;
    // npm's own settings for the servers' home: a registry nothing answers
    // (port 1 is never listened on), no retries, a cache of the test's own.
    std::ofstream(r.folder.home / ".npmrc") << "registry=http://127.0.0.1:1/\nfetch-retries=0\ncache="
                                             << (r.folder.home / "npm-cache").string() << "\n";
    ASSERT_TRUE(r.call("mcp_add_local", {{"name", "fake-local"}, {"command", c.command}, {"args", c.args}}).ok);
    ASSERT_TRUE(r.call("mcp_approve_command", {{"name", "fake-local"}}).ok);
    auto answer = r.call("mcp_connect_and_register", {{"name", "fake-local"}});
    ASSERT_FALSE(answer.ok);
    EXPECT_NE(answer.value.get<std::string>().find(c.error), std::string::npos) << answer;
    EXPECT_EQ(r.call("mcp_list").value["servers"], json::array());
    EXPECT_TRUE(r.tool_names().empty());
  }
}

// A stub `npx` on the servers' PATH: it notes its arguments, then runs the
// stdio fake (or exits at once, a package that does not start).
fs::path write_npx_stub(const fs::path& bin, const std::string& runs) {
  fs::create_directories(bin);
  auto stub = bin / "npx";
  std::ofstream(stub) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/npx_args\"\n" << runs << "\n";
  fs::permissions(stub, fs::perms::owner_all);
  return stub;
}

json listed_provider(LocalRig& r, const std::string& id) {
  auto listed = r.call("mcp_list_providers");
  EXPECT_TRUE(listed.ok) << listed;
  for (const auto& p : listed.value) {
    if (p.value("providerId", "") == id) return p;
  }
  ADD_FAILURE() << "not listed: " << id;
  return json();
}

TEST(CatalogueLocalConnect, ThePageConnectsAPackageEntryByItsListedCommand) {
  REQUIRE_NODE();
  LocalRig r;
  auto bin = r.folder.home / "bin";
  write_npx_stub(bin, "exec '" + r.node.string() + "' '" + r.script.string() + "'");
  r.context->local_server_path = bin.string() + ":/usr/bin:/bin";

  // The provider list carries what the registry does: the command, pinned
  // as the catalogue gives it, and the variables the user types.
  auto entry = listed_provider(r, "fake-npm");
  EXPECT_EQ(entry["install_command"], "npx -y @kelo-test/fake-npm@1.2.3");
  EXPECT_EQ(entry["env_vars"], json::array({json{{"key", "FAKE_NPM_TOKEN"}, {"label", "FAKE_NPM_TOKEN"},
                                                 {"required", true}, {"type", "password"}}}));
  auto registry = r.call("mcp_list_registry", {{"query", "Fake Npm"}});
  ASSERT_EQ(registry.value["entries"].size(), 1u) << registry;
  EXPECT_EQ(registry.value["entries"][0]["install_command"], entry["install_command"]);
  EXPECT_EQ(registry.value["entries"][0]["env_vars"], entry["env_vars"]);
  EXPECT_EQ(entry["install_origin"], "Downloaded from the npm registry: @kelo-test/fake-npm, version 1.2.3");
  EXPECT_EQ(entry["unavailable"], "");
  // A remote entry has no command to run.
  EXPECT_EQ(listed_provider(r, "notion")["install_command"], "");
  // A package the catalogue does not pin was never vetted: nothing to run on
  // one click, and the page says why.
  auto unpinned = listed_provider(r, "fake-local");
  EXPECT_EQ(unpinned["install_command"], "");
  EXPECT_EQ(unpinned["unavailable"],
            "Not available for one-click connection: Kelo has not checked who publishes @kelo-test/fake-local. You "
            "can still add a local server of your own by its command.");

  // What the page sends: the listed command, the typed key under its variable.
  auto added = r.call("mcp_add_local", {{"name", "fake-npm"}, {"command", "npx"},
                                        {"args", {"-y", "@kelo-test/fake-npm@1.2.3"}},
                                        {"env", {{"FAKE_NPM_TOKEN", "typed-key"}}}});
  ASSERT_TRUE(added.ok) << added;
  EXPECT_EQ(added.value["command_line"], entry["install_command"]);
  EXPECT_EQ(added.value["needs_approval"], true);
  EXPECT_FALSE(r.call("mcp_connect_and_register", {{"name", "fake-npm"}}).ok);
  EXPECT_FALSE(fs::exists(r.folder.home / "npx_args"));

  ASSERT_TRUE(r.call("mcp_approve_command", {{"name", "fake-npm"}}).ok);
  // Another version of the package is another program: it asks again.
  for (const char* version : {"@kelo-test/fake-npm@1.2.4", "@kelo-test/fake-npm@1.2.3"}) {
    auto again = r.call("mcp_add_local", {{"name", "fake-npm"}, {"command", "npx"}, {"args", {"-y", version}},
                                          {"env", {{"FAKE_NPM_TOKEN", "typed-key"}}}});
    EXPECT_EQ(again.value["needs_approval"], true) << version;
  }
  ASSERT_TRUE(r.call("mcp_approve_command", {{"name", "fake-npm"}}).ok);
  auto connected = r.call("mcp_connect_and_register", {{"name", "fake-npm"}});
  ASSERT_TRUE(connected.ok) << connected;
  EXPECT_EQ(connected.value["tools"], 8);
  std::ifstream args_file(r.folder.home / "npx_args");
  std::stringstream args;
  args << args_file.rdbuf();
  EXPECT_EQ(args.str(), "-y\n@kelo-test/fake-npm@1.2.3\n");
  EXPECT_EQ(listed_provider(r, "fake-npm")["isConnected"], true);
  auto detailed = r.call("mcp_get_tools_detailed", {{"name", "fake-npm"}});
  ASSERT_EQ(detailed.value["tools"].size(), 8u) << detailed;
  EXPECT_EQ(detailed.value["tools"][0]["name"], "fake-npm.echo");
  // The typed key reached the server under its mapped name.
  auto env = r.call("mcp_test_tool", {{"server_name", "fake-npm"}, {"tool_name", "fake-npm.env"}, {"args", json::object()}});
  EXPECT_NE(env.value["result"]["content"][0].value("text", "").find("FAKE_NPM_TOKEN"), std::string::npos) << env;
}

// An approved npx of a vetted package runs that package from the lock it
// was vetted with: the lock is written into a folder of Kelo's own,
// installed there with `npm ci` (once, until the lock changes) and the
// package's program run with the arguments after the package, in the
// working folder; a package with no vetted lock still runs by npx.
TEST(LocalServerLaunch, AVettedPackageRunsFromItsShippedLock) {
  REQUIRE_NODE();
  const auto node = *installed_node();
  TempDir dir;
  const fs::path home = dir.path(), bin = home / "bin", packages = home / "packages";
  fs::create_directories(bin);
  // npm as a stand-in that records where and how it was called and lays
  // down the program the lock names.
  const fs::path npm = bin / "npm";
  std::ofstream(npm) << "#!/bin/sh\n"
                        "echo \"$PWD $*\" >> \"$HOME/npm_calls\"\n"
                        "mkdir -p node_modules/@modelcontextprotocol/server-memory/dist\n"
                        "echo 'console.log(process.argv.slice(2).join(\" \") + \" in \" + process.cwd())' "
                        "> node_modules/@modelcontextprotocol/server-memory/dist/index.js\n"
                        "echo 'npm chatter on stdout'\n";
  fs::permissions(npm, fs::perms::owner_all);
  write_npx_stub(bin, "echo npx ran \"$@\"");
  mcp::LaunchInputs inputs;
  inputs.path_list = bin.string() + ":" + node.parent_path().string() + ":/usr/bin:/bin";
  inputs.home = home;
  inputs.packages_dir = packages;
  auto approved = [](std::vector<std::string> args) {
    mcp::LocalServer s;
    s.command = "npx";
    s.args = std::move(args);
    s.approved = s.what_runs();
    return s;
  };
  auto run = [&](const mcp::StdioLaunch& launch) {
    std::vector<std::string> argv{launch.program.string()};
    argv.insert(argv.end(), launch.args.begin(), launch.args.end());
    Env env;
    for (const auto& kv : launch.env) env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    return run_program(argv, env, launch.cwd);
  };

  const auto server = approved({"-y", "@modelcontextprotocol/server-memory@2026.8.31", "--flag", "two words"});
  for (int round = 0; round < 2; ++round) {
    auto launch = mcp::local_launch("memory", server, inputs);
    ASSERT_TRUE(launch) << launch.error();
    EXPECT_EQ(launch->package, "@modelcontextprotocol/server-memory@2026.8.31");
    auto [status, out] = run(*launch);
    EXPECT_EQ(status, 0) << out;
    // Only the server speaks on its output.
    EXPECT_EQ(out, "--flag two words in " + home.string() + "\n") << round;
  }
  const fs::path installed = packages / "@modelcontextprotocol+server-memory@2026.8.31";
  EXPECT_EQ(read_file(home / "npm_calls"),
            installed.string() + " ci --ignore-scripts --no-audit --no-fund --loglevel=error\n");
  const mcp::VettedLock* shipped = nullptr;
  for (const auto& l : mcp::embedded_vetted_locks()) {
    if (l.name == "@modelcontextprotocol/server-memory") shipped = &l;
  }
  ASSERT_NE(shipped, nullptr);
  EXPECT_EQ(read_file(installed / "package-lock.json"), shipped->lock);
  EXPECT_EQ(read_file(installed / "package.json"), shipped->manifest);
  EXPECT_NE(shipped->lock.find("\"integrity\": \"sha512-"), std::string_view::npos);

  // A tree installed from another lock (an earlier vetting) is installed
  // again from the shipped one.
  std::ofstream(installed / "node_modules" / ".kelo-installed-lock") << "{}";
  auto again = mcp::local_launch("memory", server, inputs);
  ASSERT_TRUE(again);
  EXPECT_EQ(run(*again).first, 0);
  EXPECT_EQ(read_file(installed / "package-lock.json"), shipped->lock);
  std::istringstream calls(read_file(home / "npm_calls"));
  std::size_t n = 0;
  for (std::string line; std::getline(calls, line);) ++n;
  EXPECT_EQ(n, 2u);

  // No vetted lock for the version or the package: npx as approved.
  for (const char* spec : {"@modelcontextprotocol/server-memory@2026.9.1", "@kelo-test/other@1.0.0"}) {
    auto plain = mcp::local_launch("other", approved({"-y", spec}), inputs);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->program, bin / "npx") << spec;
    EXPECT_EQ(plain->args, (std::vector<std::string>{"-y", spec}));
  }
}

TEST(CatalogueLocalConnect, AFailedConnectForgetsTheTypedKey) {
  REQUIRE_NODE();
  LocalRig r;
  auto bin = r.folder.home / "bin";
  write_npx_stub(bin, "exit 0");
  r.context->local_server_path = bin.string() + ":/usr/bin:/bin";
  ASSERT_TRUE(r.call("mcp_add_local", {{"name", "fake-npm"}, {"command", "npx"},
                                       {"args", {"-y", "@kelo-test/fake-npm@1.2.3"}},
                                       {"env", {{"FAKE_NPM_TOKEN", "typed-key"}}}}).ok);
  ASSERT_TRUE(r.call("mcp_approve_command", {{"name", "fake-npm"}}).ok);
  auto answer = r.call("mcp_connect_and_register", {{"name", "fake-npm"}});
  ASSERT_FALSE(answer.ok);
  EXPECT_NE(answer.value.get<std::string>().find("MCP server "), std::string::npos) << answer;
  EXPECT_EQ(r.call("mcp_list").value["servers"], json::array());
  EXPECT_EQ(listed_provider(r, "fake-npm")["isConnected"], false);
  EXPECT_FALSE(r.rt.run(mcp::get_local_server(*r.cell, "fake-npm")).value());
  EXPECT_TRUE(r.tool_names().empty());
}

TEST(RemoteServerConnect, KeyConnectsAndARejectedKeyIsRemoved) {
  LocalRig r;
  ASSERT_TRUE(r.call("mcp_save_api_key", {{"name", "notion"}, {"api_key", "mcp-access"}}).ok);
  auto connected = r.call("mcp_connect_and_register", {{"name", "notion"}});
  ASSERT_TRUE(connected.ok) << connected;
  EXPECT_EQ(connected.value["tools"], 3);
  auto detailed = r.call("mcp_get_tools_detailed", {{"name", "notion"}});
  ASSERT_EQ(detailed.value["tools"].size(), 3u) << detailed;
  EXPECT_EQ(detailed.value["tools"][0]["name"], "notion.search");
  // The tool is called by its own name, with the arguments given.
  auto tested = r.call("mcp_test_tool", {{"server_name", "notion"}, {"tool_name", "notion.search"}, {"args", {{"q", "plans"}}}});
  EXPECT_EQ(tested.value["result"]["content"][0]["text"], "search {\"q\":\"plans\"}") << tested;
  for (const auto& req : r.mcp->requests(r.server)) {
    EXPECT_EQ(req.header("authorization").value_or(""), "Bearer mcp-access");
  }
  ASSERT_TRUE(r.call("mcp_disconnect_and_unregister", {{"name", "notion"}}).ok);

  ASSERT_TRUE(r.call("mcp_save_api_key", {{"name", "notion"}, {"api_key", "a-wrong-key"}}).ok);
  EXPECT_EQ(r.call("mcp_connect_and_register", {{"name", "notion"}}),
            refused("Auth rejected (401 Unauthorized): token expired or revoked"));
  EXPECT_EQ(r.call("mcp_list").value["servers"], json::array());
}

}  // namespace
}  // namespace kelo::test
