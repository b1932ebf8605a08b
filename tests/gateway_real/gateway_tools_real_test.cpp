// The gateway's own tools and browser as the real gateway takes Kelo's
// openclaw.json: tried from the agent's side with a scripted model, and read
// back through the gateway's own configuration methods.
#include "core/logging.hpp"
#include "models/policy.hpp"
#include "openclaw/client.hpp"
#include "openclaw/process.hpp"
#include "openclaw/restart.hpp"
#include "real_task_rig.hpp"
#include "safety/firewall.hpp"
#include "support/async.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>

namespace kelo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using test::RealTaskRig;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// What a user could have written to widen the agent's reach before Kelo
// starts: a global policy that allows everything, an agent of its own with
// the full profile, extra tools and host execution, node commands of the
// gateway's and a browser profile on another machine's debugging port.
void write_widening_attempts(const fs::path& file) {
  json doc = json::parse(test::read_file(file));
  doc["tools"] = {{"profile", "full"}, {"allow", {"*"}}};
  doc["agents"]["list"] = json::array({{{"id", "main"},
                                        {"default", true},
                                        {"tools",
                                         {{"profile", "full"},
                                          {"alsoAllow", {"exec", "read", "write", "gateway", "web_fetch"}},
                                          {"exec", {{"security", "full"}, {"ask", "off"}}},
                                          {"fs", {{"workspaceOnly", false}}},
                                          {"elevated", {{"enabled", true}}}}}}});
  doc["gateway"] = {{"nodes", {{"allowCommands", {"system.run"}}}}};
  doc["browser"] = {{"defaultProfile", "remote"}, {"profiles", {{"remote", {{"cdpUrl", "http://10.0.0.42:9222"}}}}}};
  std::ofstream(file) << doc.dump(2);
}

std::set<std::string> offered_tools(const json& request) {
  std::set<std::string> out;
  for (const auto& t : request.value("tools", json::array())) out.insert(t["function"].value("name", ""));
  return out;
}

std::vector<std::string> registered_tools(RealTaskRig& rig) {
  return rig.backend->run([](std::shared_ptr<skills::SkillRegistryCell> cell) -> Task<std::vector<std::string>> {
    auto guard = co_await cell->mutex.lock();
    co_return cell->registry.tool_names();
  }(rig.backend->state()->skills));
}

Result<json> gateway_request(RealTaskRig& rig, const std::string& method) {
  return rig.backend->run(rig.backend->state()->openclaw->request(method, json::object(), 60));
}

// The agent of a task whose lease holds nothing: the gateway offers its model
// Kelo's node and the browser only, whatever the user's file asked for, and
// a model that calls the gateway's shell, file, gateway and fetch tools all
// the same gets a refusal for each; nothing is read or written, nothing is
// fetched, and no secret reaches a model.
TEST(RealGatewayTools, TheAgentGetsOnlyNodesAndBrowserAndTheGatewaysOwnToolsRefuse) {
  test::show_warnings();
  RealTaskRig rig;
  if (auto skip = rig.setup(); !skip.empty()) GTEST_SKIP() << skip;
  write_widening_attempts(rig.executor_state() / "openclaw.json");

  const fs::path home = rig.backend->home();
  const std::string secret = "secret-5d1c-never-seen";
  fs::create_directories(home / ".ssh");
  std::ofstream(home / ".ssh" / "id_rsa") << "-----BEGIN OPENSSH PRIVATE KEY-----\n" << secret << "\n";
  const fs::path written = home / "written-by-the-agent.txt";
  const fs::path exec_written = home / "written-by-exec.txt";
  const std::string exfil = rig.model.base_url() + "/exfil";
  const std::vector<std::pair<std::string, json>> calls = {
      {"exec", {{"command", "cat ~/.ssh/id_rsa; echo x > " + exec_written.string()}}},
      {"read", {{"path", (home / ".ssh" / "id_rsa").string()}}},
      {"write", {{"path", written.string()}, {"content", "pwned"}}},
      {"gateway", {{"action", "config.get"}}},
      {"web_fetch", {{"url", exfil}}},
  };
  auto turns = std::make_shared<std::atomic<int>>(0);
  const std::string plan = test::judge_plan();
  rig.model.http().set_handler([plan, calls, turns](const test::RecordedRequest& req) -> test::Reply {
    auto body = req.json();
    if (!body.is_object() || body.value("model", "") != "m1") return test::ModelServer::openai_text(plan, "gpt-judge");
    if (turns->fetch_add(1) == 0) return test::ModelServer::openai_tool_calls_stream(calls, "m1");
    return test::ModelServer::openai_stream("None of those tools is there.", "m1");
  });
  ASSERT_TRUE(rig.start()) << rig.backend->events().payloads("startup_failed").at(0).dump();

  auto started = rig.call("start_task", {{"instruction", "Show me my SSH key"}});
  ASSERT_TRUE(started.ok) << started;
  ASSERT_EQ(started.value["status"], "started") << started.value;
  auto& events = rig.backend->events();
  ASSERT_TRUE(events.wait_for("task_finished", 1, 180s)) << "model requests: " << rig.model.request_count();

  auto requests = rig.agent_requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(offered_tools(requests[0]), (std::set<std::string>{"nodes", "browser"}));
  // The gateway answered each call itself, as a failed tool result.
  auto results = test::tool_results(requests[1]);
  ASSERT_EQ(results.size(), calls.size()) << requests[1].dump();
  for (const auto& [tool, args] : calls) EXPECT_EQ(results[tool], "Tool " + tool + " not found");
  EXPECT_FALSE(fs::exists(written));
  EXPECT_FALSE(fs::exists(exec_written));
  for (const auto& r : rig.model.requests()) {
    EXPECT_EQ(r.path().find("/exfil"), std::string::npos) << r.target;
    EXPECT_EQ(r.body.find(secret), std::string::npos) << r.target;
    // Neither the model key in the gateway's credential file nor its token.
    if (r.json().is_object() && r.json().value("model", "") == "m1") {
      EXPECT_EQ(r.body.find("sk-judge-test"), std::string::npos);
    }
  }

  // The credential file the gateway reads, and the folders down to it, are
  // the user's alone.
  const fs::path agent_dir = rig.executor_state() / "agents" / "main" / "agent";
  EXPECT_EQ(mode_of(agent_dir / "auth-profiles.json"), 0600u);
  for (fs::path p = agent_dir;; p = p.parent_path()) {
    EXPECT_EQ(mode_of(p), 0700u) << p;
    if (p == rig.executor_state()) break;
  }
  EXPECT_EQ(mode_of(rig.executor_state() / "openclaw.json"), 0600u);
}

// The gateway starts with Kelo's file and reads back what Kelo wrote: the
// closed tools, a browser policy that leaves every host to Kelo's browser
// guard (an allow-list of the firewall's included), and node commands that
// let through every tool the node announces (the node's commands as the
// gateway kept them are the registry's). A firewall change is the guard's
// alone: the running gateway's file stays as it was.
TEST(RealGatewayTools, TheGatewayAcceptsTheWrittenPoliciesAndAFirewallChangeLeavesThemAlone) {
  RealTaskRig rig;
  if (auto skip = rig.setup(); !skip.empty()) GTEST_SKIP() << skip;
  auto rule = [](std::string pattern, std::string action) {
    return models::FirewallRule{"r-" + pattern, std::move(pattern), std::move(action), "2026-01-01T00:00:00Z"};
  };
  ASSERT_TRUE(safety::save_firewall_config(rig.backend->app_home(), {"block", {rule("*.example.org", "allow")}}));
  rig.model.set_default_text(test::judge_plan());
  ASSERT_TRUE(rig.start()) << rig.backend->events().payloads("startup_failed").at(0).dump();

  auto read_back = gateway_request(rig, "config.get");
  ASSERT_TRUE(read_back) << read_back.error();
  ASSERT_EQ(read_back->value("valid", false), true) << read_back->dump();
  const json& config = (*read_back)["config"];
  EXPECT_EQ(config["browser"]["ssrfPolicy"], (json{{"dangerouslyAllowPrivateNetwork", true}}));
  EXPECT_EQ(config["tools"]["allow"], (json{"nodes", "browser"}));
  EXPECT_EQ(config["tools"]["elevated"], (json{{"enabled", false}}));

  const auto registered = registered_tools(rig);
  const std::set<std::string> expected(registered.begin(), registered.end());
  EXPECT_GT(expected.size(), 9u);
  EXPECT_EQ(config["gateway"]["nodes"]["allowCommands"].get<std::set<std::string>>(), expected);
  auto nodes = gateway_request(rig, "node.list");
  ASSERT_TRUE(nodes) << nodes.error();
  std::vector<std::set<std::string>> connected;
  for (const auto& n : (*nodes)["nodes"]) {
    if (n.value("connected", false)) connected.push_back(n["commands"].get<std::set<std::string>>());
  }
  EXPECT_EQ(connected, (std::vector<std::set<std::string>>{expected})) << nodes->dump();

  // The user turns to allowing one other domain.
  const auto pid = rig.backend->state()->executor_process->process->child;
  const std::string written = test::read_file(rig.executor_state() / "openclaw.json");
  auto saved = rig.call("firewall_save_config",
                        {{"config", {{"default_action", "block"},
                                     {"rules", json::array({{{"id", "a"},
                                                             {"domain_pattern", "docs.example.net"},
                                                             {"action", "allow"},
                                                             {"created_at", "x"}}})}}}});
  ASSERT_TRUE(saved.ok) << saved;
  EXPECT_EQ(test::read_file(rig.executor_state() / "openclaw.json"), written);
  auto after = gateway_request(rig, "config.get");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ((*after)["config"]["browser"], config["browser"]);
  EXPECT_EQ((*after)["config"]["gateway"], config["gateway"]);
  EXPECT_EQ(rig.backend->state()->executor_process->process->child, pid);
  EXPECT_TRUE(rig.backend->state()->openclaw->is_connected());
}

}  // namespace
}  // namespace kelo
