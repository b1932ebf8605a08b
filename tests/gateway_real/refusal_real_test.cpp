// Refusals heard from the agent's side: a scripted model on the real gateway
// calls a Kelo tool the task's lease does not hold, and the agent's next
// request carries Kelo's reason, not the gateway's "node invoke failed".
#include "gateway_real/real_task_rig.hpp"

#include "core/logging.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <mutex>

namespace kelo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::RealTaskRig;
using test::request_text;

TEST(RealGatewayRefusal, LeaseRefusalReachesTheAgentsNextRequest) {
  test::show_warnings();
  test::LogCapture dispatch_log("kelo_lib::core::tool_dispatch");
  RealTaskRig rig;
  if (auto skip = rig.setup(); !skip.empty()) GTEST_SKIP() << skip;

  // The node's click, replaced by one that records: the refused call must
  // never reach it.
  auto clicks = std::make_shared<std::atomic<int>>(0);
  rig.backend->options().extra_tools.push_back(
      {"desktop.click", "desktop",
       json{{"description", "Clicks at a point"},
            {"parameters",
             {{"type", "object"}, {"properties", {{"x", {{"type", "integer"}}}, {"y", {{"type", "integer"}}}}}}}},
       skills::make_handler([clicks](json) -> Task<Result<json>> {
         clicks->fetch_add(1);
         co_return json{{"clicked", true}};
       }),
       0});

  // Nothing planned: the lease holds only the base tools, and the click is
  // not among them. The gateway lists the click among the node's commands.
  const json invoke{{"action", "invoke"},
                    {"node", "Kelo"},
                    {"invokeCommand", "desktop.click"},
                    {"invokeParamsJson", json{{"x", 10}, {"y", 20}}.dump()}};
  const std::string reason = "Lease rejected: tool 'desktop.click' not in lease scope";
  // The agent clicks until a request carries the reason.
  rig.script_node_calls(test::judge_plan(), invoke, reason, "Refused.", "I could not click.");
  ASSERT_TRUE(rig.start()) << rig.backend->events().payloads("startup_failed").at(0).dump();

  const std::string task_id = rig.run_task("Say hello to me");
  ASSERT_FALSE(task_id.empty());
  auto& events = rig.backend->events();
  EXPECT_EQ(events.payloads("task_finished"), (std::vector<json>{{{"state", "COMPLETED"}, {"task_id", task_id}}}));

  // The first request offered the call; the next one, after the refusal,
  // holds Kelo's reason under the code the gateway passed on.
  auto requests = rig.agent_requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(request_text(requests[0]).find(reason), std::string::npos);
  const std::string next = request_text(requests[1]);
  EXPECT_NE(next.find("LEASE_REJECTED: " + reason), std::string::npos) << next;
  EXPECT_EQ(next.find("node invoke failed"), std::string::npos) << next;
  EXPECT_EQ(requests.size(), 2u) << "one call, refused, then the answer";
  EXPECT_EQ(clicks->load(), 0);

  // Kelo logged the refusal once, for the task the call was made for.
  std::vector<std::string> lines;
  for (const auto& line : dispatch_log.trimmed_lines()) {
    if (line.find("[Dispatch]") != std::string::npos) lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"warning [Dispatch] Lease rejected: task=" + task_id +
                                             " tool=desktop.click — tool 'desktop.click' not in lease scope"}));
  EXPECT_EQ(rig.left_in_runner(), 0u);
}

}  // namespace
}  // namespace kelo
