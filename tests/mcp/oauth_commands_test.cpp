// The four OAuth commands as the front end calls them: by name, through the
// dispatcher, with the states the shell manages (the flow, the catalogue, the
// tool gateway, a real runner cell and the event sink) and the provider fake
// behind them.
#include "agent/runner.hpp"
#include "commands/registry.hpp"
#include "core/state_registry.hpp"
#include "oauth_fixture.hpp"
#include "support/command_answer.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace kelo::test {
namespace {

using Event = RecordingSink::Event;

// Builds on the OAuth fixture so that tests reach the flow only through commands called by name.
// The constructor fills one state registry with the fixture's flow, catalogue, gateway and sink
// plus its own runner, then gives it to the dispatcher. Tests can therefore check a command's side
// effects on the same objects the command used.
struct OAuthCommandsRig : OAuthFixture {
  std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
  std::shared_ptr<agent::RunnerCell> runner;
  // What the runner resumes for each dependency, and what it was asked.
  std::map<std::string, std::vector<std::string>> waiting;
  // Gets an entry on each gate call, even when nothing waits for that dependency, so a test can
  // tell "asked, nothing to resume" from "never asked".
  std::vector<std::string> gate_calls;
  // Starts false and is written only inside the gate, so true shows both that the gate ran and
  // that the lock was held on its latest call.
  bool gate_ran_under_the_runner_lock = false;
  std::unique_ptr<Dispatcher> d;

  OAuthCommandsRig() {
    agent::RunnerHandles h;
    h.clock = clock;
    runner = std::make_shared<agent::RunnerCell>(h);
    // The gate captures this, so the rig must stay at its address for as long as the runner may
    // call it. The dependency is taken by value, which keeps it alive in the coroutine's own
    // frame.
    runner->runner.set_dependency_gate([this](agent::AgentRunner&, std::string dep) -> Task<std::vector<std::string>> {
      gate_calls.push_back(dep);
      // An empty try_lock result means the mutex is already held, here by whoever is asking the
      // gate.
      gate_ran_under_the_runner_lock = !runner->mutex.try_lock().has_value();
      // Hands the list over and leaves an empty one behind, so a second call for the same
      // dependency resumes nothing. An unknown dependency gets a new empty entry and returns no
      // tasks.
      co_return std::exchange(waiting[dep], {});
    });
    // The type is spelled out for each state because it is the key: the recording sink, for
    // instance, has to be registered as EventSink.
    states->manage<mcp::OAuthFlow>(flow);
    states->manage<mcp::ProviderRegistry>(registry);
    states->manage<mcp::ToolGateway>(gateway);
    states->manage<agent::RunnerCell>(runner);
    states->manage<EventSink>(sink);
    d = std::make_unique<Dispatcher>(rt.rt.executor(), states);
    commands::register_oauth_commands(*d);
  }

  CommandAnswer call(const std::string& name, json args) { return call_command(*d, name, std::move(args)); }
  // Sorted, so that expectations don't depend on the order in which the registry lists its tools.
  std::vector<std::string> tools() {
    auto names = gateway->skills->registry.tool_names();
    std::sort(names.begin(), names.end());
    return names;
  }
};

// missing("oauth_start", "service") gives "invalid args `service` for command `oauth_start`:
// command oauth_start missing required key service".
std::string missing(const std::string& command, const std::string& key) {
  return "invalid args `" + key + "` for command `" + command + "`: command " + command + " missing required key " + key;
}

// The caller words the found part itself, with the value where there is one: "integer `5`", but
// plain "null" or "sequence".
std::string not_text(const std::string& command, const std::string& key, const std::string& found) {
  return "invalid args `" + key + "` for command `" + command + "`: invalid type: " + found + ", expected a string";
}

// Runs the same sequence for each command on a fresh rig and keeps what is left of the answer once
// per-run values are removed. The two remainders are compared after the loop.
TEST(OAuthCommands, BothStartCommandsAnswerTheSameUnderTheirOwnKey) {
  struct Command {
    std::string name;
    std::string key;
    // The sibling command's key, used to show that neither command accepts the other's spelling.
    std::string other_key;
  };
  const Command commands[] = {{"oauth_start", "service", "provider_id"}, {"mcp_oauth_start", "provider_id", "service"}};
  std::vector<json> answers;
  for (const auto& c : commands) {
    SCOPED_TRACE(c.name);
    OAuthCommandsRig f;
    // Refused before anything runs: nothing is pending, nothing was asked.
    struct Refusal {
      json args;
      std::string error;
    };
    // An absent key and the sibling's key both count as missing, while an explicit null counts as
    // present with the wrong type.
    const Refusal refusals[] = {
        {json::object(), missing(c.name, c.key)},
        {json{{c.other_key, "acme"}}, missing(c.name, c.key)},
        {json{{c.key, 5}}, not_text(c.name, c.key, "integer `5`")},
        {json{{c.key, nullptr}}, not_text(c.name, c.key, "null")},
        {json{{c.key, json::array({"acme"})}}, not_text(c.name, c.key, "sequence")},
    };
    for (const auto& r : refusals) {
      SCOPED_TRACE(r.args.dump());
      EXPECT_EQ(f.call(c.name, r.args), refused(r.error));
    }
    EXPECT_EQ(f.pending(), 0u);
    EXPECT_TRUE(f.provider.server.requests().empty());

    // The body's own failures come back as their texts.
    EXPECT_EQ(f.call(c.name, {{c.key, "nope"}}), refused("Provider nope not found in registry"));
    EXPECT_EQ(f.call(c.name, {{c.key, "keyed"}}), refused("Provider does not support OAuth2"));
    EXPECT_EQ(f.pending(), 0u);

    // The catalogue road, by alias: the canonical entry's name and scopes.
    auto catalogue = f.call(c.name, {{c.key, "gmail"}});
    ASSERT_TRUE(catalogue.ok) << catalogue;
    const json& a = catalogue.value;
    ASSERT_TRUE(a.is_object());
    std::vector<std::string> keys;
    // The JSON object iterates in key order, so the expected list is alphabetical, and comparing
    // the whole list also catches an extra field.
    for (const auto& [k, v] : a.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"auth_url", "provider_name", "scopes", "state"}));
    EXPECT_EQ(a["provider_name"], "google-workspace display");
    EXPECT_EQ(a["scopes"], json::array({"repo", "read:user"}));
    ASSERT_TRUE(a["state"].is_string());
    EXPECT_EQ(a["state"].get<std::string>().size(), 22u);
    const std::string url = a["auth_url"];
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(url.rfind(f.provider.authorize_url() + "?client_id=catalogue-client&", 0), 0u) << url;
    // The ampersands on both sides make the match cover the whole state value, not just the
    // beginning of a longer one.
    EXPECT_NE(url.find("&state=" + a["state"].get<std::string>() + "&"), std::string::npos) << url;
    EXPECT_EQ(f.pending(), 1u);

    // The discovery road answers the catalogue's scopes too, not the ones
    // the server lists.
    f.provider.set_scopes_supported(json::array({"server-scope"}));
    auto discovered = f.call(c.name, {{c.key, "dyn"}});
    ASSERT_TRUE(discovered.ok) << discovered;
    EXPECT_EQ(discovered.value["provider_name"], "dyn display");
    EXPECT_EQ(discovered.value["scopes"], json::array({"cat-scope"}));
    EXPECT_NE(discovered.value["auth_url"].get<std::string>().find("scope=server-scope"), std::string::npos);
    // The first start is still pending: a second one adds to it and does not replace it.
    EXPECT_EQ(f.pending(), 2u);

    // The starts emit nothing.
    EXPECT_TRUE(f.sink->events().empty());
    // The state is specific to one start and is also part of the URL, so both fields go before the
    // two commands' answers are compared.
    json shape = a;
    shape.erase("auth_url");
    shape.erase("state");
    answers.push_back(shape);
  }
  EXPECT_EQ(answers[0], answers[1]);
}

// Each command completes a flow begun by oauth_start under the alias "gmail", so the answer, the
// stored token and the gate call must all show the canonical id "google-workspace".
TEST(OAuthCommands, CompletionCommandsTakeTheirOwnKeysAndAnswerTheProvider) {
  struct Command {
    std::string name;
    std::string state_key;
    std::string other_state_key;
    std::vector<std::string> announced;  // the events before the resolutions
  };
  const Command commands[] = {
      {"mcp_oauth_callback", "state_param", "oauth_state", {}},
      {"oauth_complete_from_poll", "oauth_state", "state_param",
       {"oauth_connected", "mcp_auto_provisioned", "mcp_connection_status_changed"}},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c.name);
    OAuthCommandsRig f;
    f.waiting["google-workspace"] = {"task-1", "task-2"};
    // A decoy under the alias: it has to be still there at the end, which shows the gate was never
    // asked for "gmail".
    f.waiting["gmail"] = {"task-alias"};
    auto started = f.call("oauth_start", {{"service", "gmail"}});
    ASSERT_TRUE(started.ok) << started;
    auto back = f.authorize(started.value["auth_url"]);
    ASSERT_FALSE(back.code.empty());
    ASSERT_EQ(back.state, started.value["state"]);

    // Argument errors consume nothing: the state still completes afterwards.
    struct Refusal {
      json args;
      std::string error;
    };
    const Refusal refusals[] = {
        {json{{"code", back.code}}, missing(c.name, c.state_key)},
        {json{{c.state_key, back.state}}, missing(c.name, "code")},
        {json{{c.other_state_key, back.state}, {"code", back.code}}, missing(c.name, c.state_key)},
        {json{{c.state_key, back.state}, {"code", 7}}, not_text(c.name, "code", "integer `7`")},
        {json{{c.state_key, true}, {"code", back.code}}, not_text(c.name, c.state_key, "boolean `true`")},
    };
    for (const auto& r : refusals) {
      SCOPED_TRACE(r.args.dump());
      EXPECT_EQ(f.call(c.name, r.args), refused(r.error));
    }
    EXPECT_EQ(f.pending(), 1u);
    // No token request means the code was not exchanged, so it can still be used for the real
    // completion below.
    EXPECT_TRUE(f.provider.token_requests().empty());
    EXPECT_TRUE(f.sink->events().empty());
    EXPECT_TRUE(f.gate_calls.empty());

    EXPECT_EQ(f.call(c.name, {{c.state_key, back.state}, {"code", back.code}}),
              answered(json{{"provider_id", "google-workspace"}, {"success", true}}));
    auto form = form_pairs(f.provider.token_requests().at(0).body);
    EXPECT_EQ(form["code"], back.code);
    auto stored = f.stored("google-workspace");
    ASSERT_TRUE(stored);
    EXPECT_EQ(text_of(stored->access_token_bytes), "access-1");
    EXPECT_EQ(f.tools(), (std::vector<std::string>{"gmail.read", "gmail.search", "gmail.send"}));
    // The runner was asked under its lock, by the canonical id only.
    EXPECT_EQ(f.gate_calls, std::vector<std::string>{"google-workspace"});
    EXPECT_TRUE(f.gate_ran_under_the_runner_lock);
    EXPECT_EQ(f.waiting["gmail"], std::vector<std::string>{"task-alias"});
    std::vector<std::string> names = c.announced;
    // One resolution per waiting task follows the announcements: 0 + 2 = 2 events for
    // mcp_oauth_callback, 3 + 2 = 5 for oauth_complete_from_poll.
    names.insert(names.end(), {"task_dependency_resolved", "task_dependency_resolved"});
    EXPECT_EQ(f.sink->names(), names);
    auto events = f.sink->events();
    // The first resolution sits right after the announcements, at index 0 or 3 depending on the
    // command, and the tasks keep the order they had in the waiting list.
    EXPECT_EQ(events[c.announced.size()],
              (Event{"task_dependency_resolved", json{{"resolved_by", "google-workspace"}, {"task_id", "task-1"}}}));
    EXPECT_EQ(events[c.announced.size() + 1],
              (Event{"task_dependency_resolved", json{{"resolved_by", "google-workspace"}, {"task_id", "task-2"}}}));

    // The state is spent: a replay, or a state never issued, is refused
    // and changes nothing.
    const std::string vault_before = f.folder.bytes("vault.json");
    for (const std::string& state : {back.state, std::string("never-issued"), std::string()}) {
      EXPECT_EQ(f.call(c.name, {{c.state_key, state}, {"code", back.code}}),
                refused("Invalid or expired state parameter"));
    }
    // The totals are those of the one successful completion, so the refused calls emitted nothing,
    // did not ask the gate and sent no token request.
    EXPECT_EQ(f.sink->events().size(), names.size());
    EXPECT_EQ(f.gate_calls.size(), 1u);
    EXPECT_EQ(f.provider.token_requests().size(), 1u);
    EXPECT_EQ(f.folder.bytes("vault.json"), vault_before);
  }
}

// A provider nobody waits for: no resolution event, the same answer.
TEST(OAuthCommands, NothingWaitingMeansNoResolution) {
  const std::pair<std::string, std::string> commands[] = {{"mcp_oauth_callback", "state_param"},
                                                          {"oauth_complete_from_poll", "oauth_state"}};
  for (const auto& [name, state_key] : commands) {
    SCOPED_TRACE(name);
    OAuthCommandsRig f;
    auto started = f.call("mcp_oauth_start", {{"provider_id", "acme"}});
    ASSERT_TRUE(started.ok) << started;
    auto back = f.authorize(started.value["auth_url"]);
    EXPECT_EQ(f.call(name, {{state_key, back.state}, {"code", back.code}}),
              answered(json{{"provider_id", "acme"}, {"success", true}}));
    // The gate is asked even though nothing was set to wait for "acme", and its empty list is what
    // leads to no resolution.
    EXPECT_EQ(f.gate_calls, std::vector<std::string>{"acme"});
    // Counts this event by name because oauth_complete_from_poll emits other events on success.
    EXPECT_EQ(f.sink->count("task_dependency_resolved"), 0u);
  }
}

}  // namespace
}  // namespace kelo::test
