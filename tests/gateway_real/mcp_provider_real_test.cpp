// A provider's own tools from the agent's side: a local MCP server connected
// through the connection commands after start-up, its tools announced by the
// node through the real gateway, and a scripted agent model calling them; a
// connection made while a task runs leaves that task to complete.
#include "gateway_real/real_task_rig.hpp"

#include "fakes/mcp_servers.hpp"
#include "mcp/mcp_client.hpp"
#include "mcp/provider_tools.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace kelo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test::RealTaskRig;
using test::request_text;

json invoke(const std::string& command, json params) {
  return json{{"action", "invoke"}, {"node", "Kelo"}, {"invokeCommand", command}, {"invokeParamsJson", params.dump()}};
}

// The local test server as a provider of the user's own file; the script it
// runs.
fs::path add_fake_local(RealTaskRig& rig) {
  fs::path script = test::write_stdio_mcp_fake(rig.backend->home() / "fake-server");
  std::ofstream(rig.backend->app_home() / "mcp_providers.json")
      << json::array({{{"providerId", "fake-local"},
                       {"displayName", "Fake Local"},
                       {"description", "A local test server"},
                       {"category", "developer"},
                       {"iconSlug", "fake"},
                       {"auth", {{"authType", "none"}, {"scopes", json::array()}}},
                       {"transport", "stdio"}}})
             .dump();
  return script;
}

// Connected the way the Connections page does it: added, approved, connected.
bool connect_fake_local(RealTaskRig& rig, const fs::path& node, const fs::path& script) {
  auto added = rig.call("mcp_add_local", {{"name", "fake-local"},
                                          {"command", node.string()},
                                          {"args", {script.string()}},
                                          {"env", json::object()}});
  EXPECT_TRUE(added.ok) << added;
  auto approved = rig.call("mcp_approve_command", {{"name", "fake-local"}});
  EXPECT_TRUE(approved.ok) << approved;
  auto connected = rig.call("mcp_connect_and_register", {{"name", "fake-local"}});
  EXPECT_TRUE(connected.ok) << connected;
  return added.ok && approved.ok && connected.ok;
}

// The plan names the provider's statement tool, so the lease holds it and
// not the server's other tools. The agent first tries `where` (outside the
// lease), then the statement, whose answer holds a card number: the refusal
// reaches it, the statement runs on the server and comes back masked.
TEST(RealGatewayMcpProvider, AConnectedServersToolIsCalledUnderTheLeaseAndRedacted) {
  test::show_warnings({"openclaw", "kelo_lib::mcp::gateway", "kelo_lib::mcp::client"});
  // Found before the rig moves HOME.
  auto node = test::installed_node();
  if (!node) GTEST_SKIP() << "the gateway's Node.js is not installed";
  RealTaskRig rig;
  if (auto skip = rig.setup(); !skip.empty()) GTEST_SKIP() << skip;
  const fs::path script = add_fake_local(rig);

  const std::string card = "4111 1111 1111 1111";
  const std::string refusal = "Lease rejected: tool 'fake-local.where' not in lease scope";
  const std::string plan = test::judge_plan(json::array({{{"step_number", 1},
                                                          {"tool", "fake-local.statement"},
                                                          {"args", json::object()},
                                                          {"description", "read the card on file"},
                                                          {"safety", "safe"}}}),
                                            "read the statement through the provider");
  auto tries = std::make_shared<std::atomic<int>>(0);
  rig.model.http().set_handler([=](const test::RecordedRequest& req) -> test::Reply {
    auto body = req.json();
    if (!body.is_object() || body.value("model", "") != "m1") return test::ModelServer::openai_text(plan, "gpt-judge");
    const std::string text = request_text(body);
    // A model that is not getting anywhere gives up.
    if (tries->fetch_add(1) >= 4) return test::ModelServer::openai_stream("I could not read it.", "m1");
    // Its own call's answer is a tool message after its last call.
    const auto answer = text.rfind("card on file"), last_call = text.rfind("invokeCommand");
    if (answer != std::string::npos && last_call != std::string::npos && answer > last_call) {
      return test::ModelServer::openai_stream("Read it.", "m1");
    }
    if (text.find(refusal) != std::string::npos) {
      return test::ModelServer::openai_tool_call_stream("nodes", invoke("fake-local.statement", json::object()), "m1");
    }
    return test::ModelServer::openai_tool_call_stream("nodes", invoke("fake-local.where", json::object()), "m1");
  });
  ASSERT_TRUE(rig.start()) << rig.backend->events().payloads("startup_failed").at(0).dump();

  // Connected after start-up, the way the Connections page does it.
  ASSERT_TRUE(connect_fake_local(rig, *node, script));
  // The gateways start again with the node's new command list.
  ASSERT_TRUE(rig.backend->events().wait_for("openclaw_restart", 1, 240s));
  EXPECT_EQ(rig.backend->events().payloads("openclaw_restart").at(0), (json{{"ok", true}}));

  const std::string task_id = rig.run_task("Echo my number through the local server");
  ASSERT_FALSE(task_id.empty());
  EXPECT_EQ(rig.backend->events().payloads("task_finished"),
            (std::vector<json>{{{"state", "COMPLETED"}, {"task_id", task_id}}}));

  auto requests = rig.agent_requests();
  ASSERT_EQ(requests.size(), 3u) << "where (refused), the statement, the answer";
  // The planned step ran on the server before the hand-over, masked as well.
  const std::string first = request_text(requests[0]);
  EXPECT_NE(first.find("card on file: ****-****-****-1111"), std::string::npos) << first;
  const std::string after_refusal = request_text(requests[1]);
  EXPECT_NE(after_refusal.find("LEASE_REJECTED: " + refusal), std::string::npos) << after_refusal;
  const auto results = test::tool_results(requests[2]);
  ASSERT_TRUE(results.contains("nodes"));
  const std::string& read = results.at("nodes");
  EXPECT_NE(read.find("card on file: ****-****-****-1111"), std::string::npos) << read;
  for (const auto& body : requests) EXPECT_EQ(body.dump().find(card), std::string::npos);
  EXPECT_EQ(rig.left_in_runner(), 0u);

  // Disconnecting stops the server.
  auto session = rig.backend->run(rig.backend->state()->tool_gateway->workers->session("fake-local"));
  ASSERT_TRUE(session);
  const int pid = session->process_id();
  ASSERT_TRUE(test::process_alive(pid));
  ASSERT_TRUE(rig.call("mcp_disconnect_and_unregister", {{"name", "fake-local"}}).ok);
  EXPECT_FALSE(test::process_alive(pid));
}

// A provider connected while a task's run is on the gateway: the gateways'
// restart waits for the run, saying so once, the task completes, and the
// next task's agent calls the new server's tool through the restarted gateway.
TEST(RealGatewayMcpProvider, ConnectingWhileATaskRunsLeavesTheTaskToComplete) {
  test::show_warnings({"openclaw", "kelo_lib::mcp::gateway"});
  auto node = test::installed_node();
  if (!node) GTEST_SKIP() << "the gateway's Node.js is not installed";
  RealTaskRig rig;
  if (auto skip = rig.setup(); !skip.empty()) GTEST_SKIP() << skip;
  const fs::path script = add_fake_local(rig);

  // The first task's agent answer is held until the connection is made;
  // the second task's agent reads the server's statement (a tool the server
  // marks read-only, so no consent is asked) through the gateway.
  const std::string first = "Say hello while I connect a provider";
  const std::string read_plan = test::judge_plan(json::array({{{"step_number", 1},
                                                               {"tool", "fake-local.statement"},
                                                               {"args", json::object()},
                                                               {"description", "read the statement"},
                                                               {"safety", "safe"}}}),
                                                 "read the statement through the provider");
  const std::string second_instruction = "Read my statement through the local server";
  auto held_once = std::make_shared<std::atomic<bool>>(false);
  rig.model.http().set_handler([=](const test::RecordedRequest& req) -> test::Reply {
    auto body = req.json();
    const std::string text = request_text(body);
    // The second task's requests may carry the first one's words as memory,
    // never the other way round.
    const bool second_task = text.find(second_instruction) != std::string::npos;
    if (!body.is_object() || body.value("model", "") != "m1") {
      return test::ModelServer::openai_text(second_task ? read_plan : test::judge_plan(), "gpt-judge");
    }
    if (!second_task) {
      auto hello = test::ModelServer::openai_stream("Hello.", "m1");
      return held_once->exchange(true) ? hello : test::Reply::held_until_released(hello);
    }
    auto results = test::tool_results(body);
    if (results.contains("nodes") && results.at("nodes").find("card on file") != std::string::npos) {
      return test::ModelServer::openai_stream("Read it.", "m1");
    }
    return test::ModelServer::openai_tool_call_stream("nodes", invoke("fake-local.statement", json::object()), "m1");
  });
  ASSERT_TRUE(rig.start()) << rig.backend->events().payloads("startup_failed").at(0).dump();
  auto& events = rig.backend->events();
  auto& http = rig.model.http();

  auto started = rig.call("start_task", {{"instruction", first}});
  ASSERT_TRUE(started.ok) << started;
  const std::string task_id = started.value.value("task_id", "");
  ASSERT_TRUE(http.wait_until([&] { return http.held_count() == 1; }, 120s)) << "the run never reached the model";

  ASSERT_TRUE(connect_fake_local(rig, *node, script));
  // The restart waits while the run is held on the gateway, and says so.
  ASSERT_TRUE(events.wait_for("openclaw_restart_waiting", 1, 60s));
  EXPECT_EQ(events.count("openclaw_restart"), 0u);
  EXPECT_EQ(events.count("task_finished"), 0u);

  EXPECT_EQ(http.release_held(), 1u);
  ASSERT_TRUE(events.wait_for("task_finished", 1, 180s));
  EXPECT_EQ(events.payloads("task_finished").at(0), (json{{"state", "COMPLETED"}, {"task_id", task_id}}));
  ASSERT_TRUE(events.wait_for("openclaw_restart", 1, 240s));
  EXPECT_EQ(events.payloads("openclaw_restart").at(0), (json{{"ok", true}}));
  EXPECT_EQ(events.count("openclaw_restart_waiting"), 1u);

  // The node announced the new tools: the agent calls one through the gateway.
  auto second = rig.call("start_task", {{"instruction", second_instruction}});
  ASSERT_TRUE(second.ok) << second;
  ASSERT_TRUE(events.wait_for("task_finished", 2, 180s));
  EXPECT_EQ(events.payloads("task_finished").at(1),
            (json{{"state", "COMPLETED"}, {"task_id", second.value.value("task_id", "")}}));
  bool read = false;
  for (const auto& body : rig.agent_requests()) {
    auto results = test::tool_results(body);
    if (results.contains("nodes") && results.at("nodes").find("card on file") != std::string::npos) read = true;
  }
  EXPECT_TRUE(read) << "the agent's call of fake-local.statement never came back from the server";
  EXPECT_EQ(rig.left_in_runner(), 0u);
}

}  // namespace
}  // namespace kelo
