// A task from the front-end's start command to its end on the real gateway:
// Kelo's own start-up against the installed gateway pair, the judge and the
// gateway's agent model both on the loopback model server.
#include "core/logging.hpp"
#include "real_task_rig.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

namespace kelo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test::RealTaskRig;
using test::request_text;

TEST(RealGatewayTask, StartTaskEndsCompletedWithTheAgentsReply) {
  test::show_warnings();
  RealTaskRig rig;
  if (auto skip = rig.setup(); !skip.empty()) GTEST_SKIP() << skip;
  // The judge plans nothing to run before the hand-over; the agent answers.
  rig.model.reply_text(test::judge_plan());
  const std::string reply = "Hello from the fake model — olá";
  rig.model.set_default_text(reply);
  ASSERT_TRUE(rig.start()) << rig.backend->events().payloads("startup_failed").at(0).dump();

  const std::string task_id = rig.run_task("Say hello to me");
  ASSERT_FALSE(task_id.empty());

  auto& events = rig.backend->events();
  auto finished = events.payloads("task_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0], (json{{"state", "COMPLETED"}, {"task_id", task_id}}));

  std::string relayed;
  for (const auto& m : events.payloads("agent_message")) {
    if (m.value("task_id", "") == task_id) relayed += m.value("content", "");
  }
  EXPECT_NE(relayed.find(reply), std::string::npos) << relayed;

  auto requests = rig.agent_requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].value("stream", false), true);
  EXPECT_NE(requests[0].dump().find("Say hello to me"), std::string::npos);

  // Nothing of the task is left in the runner once the run has ended.
  EXPECT_EQ(rig.left_in_runner(), 0u);
  EXPECT_EQ(events.payloads("task_finished").size(), 1u);
}

// The agent reaches a tool of Kelo's node through the gateway's `nodes` tool:
// the call comes back as the node's invoke, passes the task's lease and the
// sentinel, runs the tool, and its result is in the agent's next request.
// The gateway's invoke names the node but no task, and takes an answer only
// with the node's id in it.
TEST(RealGatewayTask, AgentsNodeInvokeRunsAPlannedToolThroughKelo) {
  test::show_warnings({"openclaw", "kelo_lib::core::tool_dispatch"});
  RealTaskRig rig;
  if (auto skip = rig.setup(); !skip.empty()) GTEST_SKIP() << skip;
  // The planned read of an index file, run before the hand-over, names the
  // file that holds the marker; only the agent reads that one.
  const fs::path docs = rig.backend->home() / "Documents";
  fs::create_directories(docs);
  const std::string marker = "marker-7f3e-ünïcode";
  std::ofstream(docs / "index.txt") << "The note is in marker.txt beside this file.";
  std::ofstream(docs / "marker.txt") << marker;
  struct Calls {
    std::mutex m;
    std::vector<json> args;
  };
  auto calls = std::make_shared<Calls>();
  auto read_file = [calls](json args) -> Task<Result<json>> {
    {
      std::lock_guard lock(calls->m);
      calls->args.push_back(args);
    }
    const std::string path = args.is_object() ? args.value("path", "") : "";
    std::ifstream in(path, std::ios::binary);
    if (path.empty() || !in) co_return Error{"cannot read " + path};
    std::stringstream ss;
    ss << in.rdbuf();
    co_return json{{"path", path}, {"content", ss.str()}};
  };
  rig.backend->options().extra_tools.push_back(
      {"filesystem.read", "test",
       json{{"description", "Reads a text file"},
            {"parameters", {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}}},
       skills::make_handler(read_file), 0});

  const std::string plan = test::judge_plan(json::array({{{"step_number", 1},
                                                          {"tool", "filesystem.read"},
                                                          {"args", {{"path", (docs / "index.txt").string()}}},
                                                          {"description", "read the index"},
                                                          {"safety", "safe"}}}),
                                            "read the index, then the note it names");
  const json invoke{{"action", "invoke"},
                    {"node", "Kelo"},
                    {"invokeCommand", "filesystem.read"},
                    {"invokeParamsJson", json{{"path", (docs / "marker.txt").string()}}.dump()}};
  // The judge gets the plan; the agent calls the node until a request holds
  // the marker, then answers.
  rig.script_node_calls(plan, invoke, marker, "Found it.", "I could not read it.");
  ASSERT_TRUE(rig.start()) << rig.backend->events().payloads("startup_failed").at(0).dump();

  const std::string task_id = rig.run_task("Find my note");
  ASSERT_FALSE(task_id.empty());
  auto& events = rig.backend->events();
  EXPECT_EQ(events.payloads("task_finished"), (std::vector<json>{{{"state", "COMPLETED"}, {"task_id", task_id}}}));

  // Kelo ran the read twice: the planned step before the hand-over, then the
  // agent's call of the node.
  std::vector<json> seen;
  {
    std::lock_guard lock(calls->m);
    seen = calls->args;
  }
  ASSERT_EQ(seen.size(), 2u) << json(seen).dump();
  EXPECT_EQ(seen[0], (json{{"path", (docs / "index.txt").string()}}));
  EXPECT_EQ(seen[1], (json{{"path", (docs / "marker.txt").string()}}));

  auto requests = rig.agent_requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(request_text(requests[0]).find(marker), std::string::npos) << "the prompt already held the marker";
  EXPECT_NE(request_text(requests[0]).find("marker.txt"), std::string::npos);
  EXPECT_NE(request_text(requests.back()).find(marker), std::string::npos);
  EXPECT_TRUE(events.payloads("consent_required").empty());
  EXPECT_EQ(rig.left_in_runner(), 0u);
}

}  // namespace
}  // namespace kelo
