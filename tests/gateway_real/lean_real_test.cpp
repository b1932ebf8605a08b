// The gateway as Kelo's own configuration makes it, on the program's first
// start: no plugin but Kelo's own, no update check, no announcement on the local network
// and none of the services Kelo does not use, its compiled code, temporary
// files and log in Kelo's data folder and a /tmp of its own; and the agent's
// two tools still reach Kelo through it.
#include "core/logging.hpp"
#include "openclaw/process.hpp"
#include "openclaw/restart.hpp"
#include "real_task_rig.hpp"
#include "support/build_paths.hpp"
#include "support/log_capture.hpp"
#include "support/subprocess.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace kelo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test::RealTaskRig;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// The local ports of the UDP sockets process `pid` holds, as the system's
// socket tables list them for the inodes of its descriptors.
std::set<int> udp_ports_of(pid_t pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(proc / "fd", ec)) {
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[") && target.ends_with("]")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<int> ports;
  for (const char* table : {"udp", "udp6"}) {
    std::ifstream in(proc / "net" / table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos || !inodes.contains(inode)) continue;
      ports.insert(std::stoi(local.substr(colon + 1), nullptr, 16));
    }
  }
  return ports;
}

// Puts the test's own folders outside the machine's /tmp for its life, so that
// whatever the gateway writes there would show.
struct FoldersOutsideTmp {
  std::optional<std::string> before;
  fs::path base = fs::path(test::test_bin_dir()) / "gateway-real-folders";
  FoldersOutsideTmp() {
    if (const char* t = std::getenv("TMPDIR")) before = t;
    fs::create_directories(base);
    ::setenv("TMPDIR", base.c_str(), 1);
  }
  ~FoldersOutsideTmp() {
    std::error_code ec;
    fs::remove(base, ec);  // when empty
    if (before) {
      ::setenv("TMPDIR", before->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
};

TEST(RealGatewayLean, ItsOwnFoldersNoPluginsNoUpdateCheckAndTheAgentsToolsStillWork) {
  test::show_warnings();
  test::LogCapture gateway_output("openclaw");
  FoldersOutsideTmp outside;
  RealTaskRig rig;
  rig.with_orchestrator = true;  // both gateways' configurations are read back
  if (auto skip = rig.setup(); !skip.empty()) GTEST_SKIP() << skip;
  // As the program starts: its first start warms the compiled code, and the
  // gateway gets a /tmp of its own.
  rig.backend->options().warm_gateway_cache = true;
  rig.backend->options().launch.private_tmp = true;

  // A tool of Kelo's node that the plan runs first (so it is in the task's
  // lease) and the agent then calls through the gateway's `nodes` tool.
  const std::string marker = "lean-marker-51c9";
  rig.backend->options().extra_tools.push_back(
      {"notes.read", "test",
       json{{"description", "Reads the note"}, {"parameters", {{"type", "object"}, {"properties", json::object()}}}},
       skills::make_handler([marker](json) -> Task<Result<json>> { co_return json{{"note", marker}}; }), 0});
  const std::string plan = test::judge_plan(
      json::array({{{"step_number", 1}, {"tool", "notes.read"}, {"args", json::object()}, {"description", "read"},
                    {"safety", "safe"}}}),
      "read the note, then look at the browser");
  const std::vector<std::pair<std::string, json>> calls = {
      {"nodes", {{"action", "invoke"}, {"node", "Kelo"}, {"invokeCommand", "notes.read"}, {"invokeParamsJson", "{}"}}},
      {"browser", {{"action", "status"}}},
  };
  auto turns = std::make_shared<std::atomic<int>>(0);
  rig.model.http().set_handler([plan, calls, turns](const test::RecordedRequest& req) -> test::Reply {
    auto body = req.json();
    if (!body.is_object() || body.value("model", "") != "m1") return test::ModelServer::openai_text(plan, "gpt-judge");
    if (turns->fetch_add(1) == 0) return test::ModelServer::openai_tool_calls_stream(calls, "m1");
    return test::ModelServer::openai_stream("Read it and looked.", "m1");
  });
  ASSERT_TRUE(rig.start()) << rig.backend->events().payloads("startup_failed").at(0).dump();

  // The configuration as the gateway read it.
  auto read_back = rig.backend->run(rig.backend->state()->openclaw->request("config.get", json::object(), 60));
  ASSERT_TRUE(read_back) << read_back.error();
  ASSERT_EQ(read_back->value("valid", false), true) << read_back->dump();
  const json& config = (*read_back)["config"];
  // The Executor's one plugin is Kelo's judge of the browser's calls.
  EXPECT_EQ(config["plugins"]["allow"], (json{"kelo-judge"}));
  EXPECT_EQ(config["plugins"]["slots"], (json{{"memory", "none"}}));
  EXPECT_EQ(config["update"], (json{{"auto", {{"enabled", false}}}, {"checkOnStart", false}}));
  EXPECT_FALSE(gateway_output.contains("memory slot plugin not found"));
  // Both gateways as they read their files: announced nowhere, and none of the
  // services Kelo does not use.
  auto orchestrator_read_back =
      rig.backend->run(rig.backend->state()->orchestrator->request("config.get", json::object(), 60));
  ASSERT_TRUE(orchestrator_read_back) << orchestrator_read_back.error();
  ASSERT_EQ(orchestrator_read_back->value("valid", false), true) << orchestrator_read_back->dump();
  const json& orchestrator_config = (*orchestrator_read_back)["config"];
  for (const json* read : {&config, &orchestrator_config}) {
    const json& c = *read;
    EXPECT_EQ(c["discovery"], (json{{"mdns", {{"mode", "off"}}}, {"wideArea", {{"enabled", false}}}})) << c.dump();
    EXPECT_EQ(c["canvasHost"], (json{{"enabled", false}})) << c.dump();
    EXPECT_EQ(c["cron"], (json{{"enabled", false}})) << c.dump();
    EXPECT_EQ(c["gateway"]["controlUi"], (json{{"enabled", false}})) << c.dump();
    EXPECT_EQ(c["gateway"]["channelHealthCheckMinutes"], 0) << c.dump();
    EXPECT_EQ(c["agents"]["defaults"]["heartbeat"]["every"], "0m") << c.dump();
    EXPECT_EQ(c["skills"]["load"]["watch"], false) << c.dump();
  }

  // The node round trip and the browser's status, from the agent's side.
  const std::string task_id = rig.run_task("Read my note and check the browser");
  ASSERT_FALSE(task_id.empty());
  auto requests = rig.agent_requests();
  ASSERT_GE(requests.size(), 2u);
  auto results = test::tool_results(requests[1]);
  ASSERT_EQ(results.size(), 2u) << requests[1].dump();
  EXPECT_NE(results["nodes"].find(marker), std::string::npos) << results["nodes"];
  auto status = json::parse(results["browser"], nullptr, false);
  ASSERT_TRUE(status.is_object()) << results["browser"];
  // The browser's call reached Kelo's judge, which holds it to the task's
  // lease: this task's plan leased only the note.
  EXPECT_EQ(status.value("error", ""), "Lease rejected: tool 'browser' not in lease scope") << status.dump();

  // What the gateway writes besides its state lies in Kelo's data folder: its
  // log file, Node's compiled code (warmed by the first start), and its
  // temporary files; the /tmp it sees is its own temporary folder.
  // Neither gateway holds an mDNS socket (UDP port 5353), now that both have
  // served a client and the Executor a whole task.
  for (const auto& cell : {rig.backend->state()->executor_process, rig.backend->state()->orchestrator_process}) {
    ASSERT_TRUE(cell && cell->process && cell->process->child);
    const pid_t gateway = *cell->process->child;
    EXPECT_FALSE(udp_ports_of(gateway).contains(5353)) << cell->process->name << " (pid " << gateway << ")";
  }

  openclaw::LaunchOptions launch = rig.backend->options().launch;
  const auto folders = openclaw::gateway_folders(launch, "executor");
  // Nor did either log an mDNS advertisement ("bonjour: advertised ...").
  for (const char* name : {"executor", "orchestrator"}) {
    const auto logs = openclaw::gateway_folders(launch, name).logs;
    ASSERT_FALSE(names_in(logs).empty()) << logs;
    for (const auto& file : names_in(logs)) {
      EXPECT_EQ(test::read_file(logs / file).find("bonjour"), std::string::npos) << logs / file;
    }
  }
  EXPECT_TRUE(gateway_output.contains("log file: " + folders.logs.string())) << folders.logs;
  EXPECT_FALSE(names_in(folders.compile_cache).empty());
  EXPECT_TRUE(rig.backend->run(openclaw::compile_cache_warm(rig.real->second, launch)));
  const auto pid = rig.backend->state()->executor_process->process->child;
  ASSERT_TRUE(pid);
  const fs::path seen_tmp = "/proc/" + std::to_string(*pid) + "/root/tmp";
  if (!test::user_namespaces_allowed()) GTEST_SKIP() << "this system gives no user namespaces: the gateway shares /tmp";
  struct stat seen {}, own {};
  ASSERT_EQ(::stat(seen_tmp.c_str(), &seen), 0) << seen_tmp;
  ASSERT_EQ(::stat(folders.tmp.c_str(), &own), 0);
  EXPECT_TRUE(seen.st_dev == own.st_dev && seen.st_ino == own.st_ino) << "the gateway runs on the machine's /tmp";
  EXPECT_EQ(names_in(seen_tmp), names_in(folders.tmp));
  EXPECT_TRUE(names_in(folders.tmp).contains("openclaw")) << "the gateway's fixed temporary folder";
}

}  // namespace
}  // namespace kelo
