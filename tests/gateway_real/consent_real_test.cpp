// Planned steps ask as the agent's calls do, seen from the agent's side: a
// plan the judge allowed, run inside Kelo before the hand-over, clicks on the
// desktop only after the user approved it, and reads a locked vault only
// after the user gave its passphrase; the scripted model on the real
// gateway sees what the user decided.
#include "gateway_real/real_task_rig.hpp"

#include "core/logging.hpp"
#include "support/click_recorder.hpp"
#include "support/log_capture.hpp"
#include "vault/unlock_requests.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <future>

namespace kelo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::ModelServer;
using test::RealTaskRig;
using test::RecordedRequest;
using test::Reply;
using test::request_text;

// The judge answers `plan`; the agent answers `seen` when its request holds
// `marker`, else `otherwise`.
void script(RealTaskRig& rig, std::string plan, std::string marker, std::string seen, std::string otherwise) {
  // The handler copies all four strings, since it runs on the server long after script() has
  // returned. Model "m1" marks the agent; every other request, even one whose body is not a JSON
  // object, gets the plan as the judge's answer.
  rig.model.http().set_handler([=](const RecordedRequest& req) -> Reply {
    auto body = req.json();
    if (!body.is_object() || body.value("model", "") != "m1") return ModelServer::openai_text(plan, "gpt-judge");
    // The whole request is searched, so the reply the test later reads shows whether the marker
    // reached the agent, wherever in the request it stood.
    const bool found = request_text(body).find(marker) != std::string::npos;
    return ModelServer::openai_stream(found ? seen : otherwise, "m1");
  });
}

// Joins the contents of the task's agent_message events in the order they were recorded, so a
// reply sent in pieces still matches as one string. Empty when the task has none.
std::string agent_reply(RealTaskRig& rig, const std::string& task_id) {
  std::string out;
  for (const auto& m : rig.backend->events().payloads("agent_message")) {
    if (m.value("task_id", "") == task_id) out += m.value("content", "");
  }
  return out;
}

// Runs the same plan twice, each time on a fresh rig, so event and click counts start from zero
// and can be compared with absolute numbers. The user's answer is the only thing that differs
// between the cases.
TEST(RealGatewayConsent, APlannedClickRunsOnlyAfterTheUserApprovesIt) {
  test::show_warnings();
  struct Case {
    const char* name;
    bool approve;
    std::size_t clicks;
    const char* reply;
  };
  const Case cases[] = {
      {"approved", true, 1, "Clicked it."},
      {"denied", false, 0, "Nothing was clicked: you denied it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RealTaskRig rig;
    if (auto skip = rig.setup(); !skip.empty()) GTEST_SKIP() << skip;
    // Shared with the tool registered next, so the test can read the clicks the tool records while
    // the backend runs.
    auto clicks = std::make_shared<test::ClickRecorder>();
    rig.backend->options().extra_tools.push_back(test::recording_click_tool(clicks));
    // Only a native step: it runs inside Kelo before the hand-over.
    const std::string plan = test::click_plan();
    // Serves twice: as the marker that picks the scripted agent's reply, and as the text looked
    // for in the agent's first request.
    const std::string denied = "**desktop.click** error: rejected: denied by the user";
    script(rig, plan, denied, "Nothing was clicked: you denied it.", "Clicked it.");
    ASSERT_TRUE(rig.start()) << rig.backend->events().payloads("startup_failed").at(0).dump();

    auto& events = rig.backend->events();
    // The call goes on its own thread because the planned click waits for consent that this thread
    // must give. The future is declared after the rig, so on an early return its destructor waits
    // for the call while the rig still exists.
    auto started = std::async(std::launch::async, [&] { return rig.call("start_task", {{"instruction", "Press OK"}}); });
    ASSERT_TRUE(events.wait_for("consent_required", 1, 120s)) << "the planned click never asked";
    const json prompt = events.payloads("consent_required").at(0);
    EXPECT_EQ(prompt["action_type"], "desktop.click");
    EXPECT_EQ(prompt["params"], (json{{"x", 40}, {"y", 30}}));
    // This has to be checked before the consent is sent; afterwards a click would be legitimate.
    EXPECT_EQ(clicks->count(), 0u) << "clicked before the user answered";
    EXPECT_TRUE(rig.call("consent_response", {{"draft_id", prompt["draft_id"]}, {"approved", c.approve}}).ok);

    auto answer = started.get();
    ASSERT_TRUE(answer.ok) << answer;
    const std::string task_id = answer.value.value("task_id", "");
    ASSERT_EQ(answer.value.value("status", ""), "started") << answer;
    ASSERT_TRUE(events.wait_for("task_finished", 1, 180s));
    // Comparing the whole list also proves that the task finished exactly once. A denied click
    // still ends the task as COMPLETED, not as a failure.
    EXPECT_EQ(events.payloads("task_finished"), (std::vector<json>{{{"state", "COMPLETED"}, {"task_id", task_id}}}));
    EXPECT_EQ(clicks->count(), c.clicks);
    if (c.approve) EXPECT_EQ(clicks->clicks().at(0), (json{{"x", 40}, {"y", 30}}));

    // The agent's prompt says what happened to the step, and its reply too.
    auto requests = rig.agent_requests();
    ASSERT_FALSE(requests.empty());
    const std::string first = request_text(requests[0]);
    // Both checks compare two booleans, so each case also proves the absence of the other outcome:
    // with approve false the denial must be found and the click result must not.
    EXPECT_EQ(first.find(denied) != std::string::npos, !c.approve) << first;
    // The quotes are looked for with a backslash before them, because the tool's JSON result sits
    // inside a string of the request's own JSON.
    EXPECT_EQ(first.find("\\\"clicked\\\": true") != std::string::npos, c.approve) << first;
    EXPECT_NE(agent_reply(rig, task_id).find(c.reply), std::string::npos) << agent_reply(rig, task_id);
    EXPECT_EQ(events.count("consent_required"), 1u);
    EXPECT_EQ(rig.left_in_runner(), 0u);
  }
}

// Follows one planned read through a locked vault: it asks, refuses a wrong passphrase, asks
// again, and goes on after the right one. The stored name is the marker, so the agent can only
// repeat it if the read really delivered it.
TEST(RealGatewayVault, APlannedReadOfALockedVaultAsksForItsPassphrase) {
  test::show_warnings();
  // Set up before the rig, so that the search for the passphrase at the end also covers what is
  // logged during start and unlocking.
  test::LogCapture all_logs("kelo_lib");
  RealTaskRig rig;
  if (auto skip = rig.setup(); !skip.empty()) GTEST_SKIP() << skip;
  const std::string plan = test::judge_plan(json::array({{{"step_number", 1},
                                                          {"tool", "vault.read"},
                                                          {"args", {{"key", "user_profile"}}},
                                                          {"description", "read the profile"},
                                                          {"safety", "safe"}}}),
                                            "read the user's profile");
  const std::string value = "Ada Lovelace-7c1f";
  script(rig, plan, value, "Your name is " + value + ".", "I could not read your profile.");
  ASSERT_TRUE(rig.start()) << rig.backend->events().payloads("startup_failed").at(0).dump();

  // The user's own passphrase, a profile, and the vault locked.
  const std::string pass = "staple battery horse";
  // The order matters: the profile is stored while the vault is open, and locking comes last so
  // that the planned read finds it shut.
  ASSERT_TRUE(rig.call("passphrase_set", {{"new_passphrase", pass}}).ok);
  ASSERT_TRUE(rig.call("vault_set", {{"field_path", "user_profile"}, {"value", {{"name", value}}}}).ok);
  ASSERT_TRUE(rig.call("vault_lock", json::object()).ok);

  auto& events = rig.backend->events();
  auto started = std::async(std::launch::async, [&] { return rig.call("start_task", {{"instruction", "Who am I?"}}); });
  ASSERT_TRUE(events.wait_for("passphrase_required", 1, 120s)) << "the planned read never asked";
  const json asked = events.payloads("passphrase_required").at(0);
  // The id comes from the event because start_task has not been collected yet; its answer is
  // checked against this id further down.
  const std::string task_id = asked.value("task_id", "");
  EXPECT_FALSE(task_id.empty());
  // The whole object is compared, so an added or missing field fails too. The error is null on the
  // first ask only.
  EXPECT_EQ(asked, (json{{"error", nullptr},
                         {"extensions", kPassphraseExtensions},
                         {"needs", "vault"},
                         {"task_id", task_id},
                         {"timeout_secs", 120},
                         {"tool", "vault.read"}}));

  // A wrong passphrase asks again, saying so; the right one lets the task on.
  auto wrong = rig.call("passphrase_response", {{"task_id", task_id}, {"passphrase", "not it"}});
  EXPECT_EQ(wrong, test::refused("Wrong passphrase"));
  // Counts run over the whole rig, so the second ask is number 2 and its payload sits at index 1.
  ASSERT_TRUE(events.wait_for("passphrase_required", 2, 10s));
  EXPECT_EQ(events.payloads("passphrase_required").at(1)["error"], "Wrong passphrase");
  EXPECT_EQ(rig.call("passphrase_response", {{"task_id", task_id}, {"passphrase", pass}}),
            test::answered(json{{"status", "unlocked"}}));

  auto answer = started.get();
  ASSERT_TRUE(answer.ok) << answer;
  EXPECT_EQ(answer.value.value("task_id", ""), task_id);
  ASSERT_TRUE(events.wait_for("task_finished", 1, 180s));
  EXPECT_EQ(events.payloads("task_finished"), (std::vector<json>{{{"state", "COMPLETED"}, {"task_id", task_id}}}));
  auto requests = rig.agent_requests();
  ASSERT_FALSE(requests.empty());
  // The first request already holds the name, which shows that the read ran before the hand-over
  // and not as a call of the agent.
  EXPECT_NE(request_text(requests[0]).find(value), std::string::npos) << request_text(requests[0]);
  EXPECT_NE(agent_reply(rig, task_id).find("Your name is " + value), std::string::npos) << agent_reply(rig, task_id);
  EXPECT_TRUE(rig.backend->state()->vault->vault().is_unlocked());
  // The passphrase went to the vault and nowhere else.
  for (const auto& line : all_logs.lines()) EXPECT_EQ(line.find(pass), std::string::npos) << line;
  EXPECT_EQ(rig.left_in_runner(), 0u);
}

}  // namespace
}  // namespace kelo
