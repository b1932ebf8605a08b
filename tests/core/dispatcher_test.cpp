#include "commands/registry.hpp"
#include "core/dispatcher.hpp"
#include "core/flags.hpp"
#include "core/paths.hpp"
#include "platform/headless_shell.hpp"
#include "support/async.hpp"

#include <gtest/gtest.h>

using namespace kelo;

// Declarations only: the registration's signature checks look at types.
namespace dispatcher_test_signatures {
Task<Result<json>> two_values(std::string, bool);
json not_a_task(std::string);
}  // namespace dispatcher_test_signatures

namespace {

using dispatcher_test_signatures::not_a_task;
using dispatcher_test_signatures::two_values;

struct FakeAppState {
  int vault_entries = 3;
};
struct FakeCloudState {
  bool signed_in = false;
};

struct Tag {
  std::string name;
  static Result<Tag> read_json(const json& j) {
    if (!j.is_object() || !j.contains("name")) return Error{"missing field `name`"};
    return Tag{j["name"].get<std::string>()};
  }
};


template <class F, std::size_t N>
concept RegistrableWithKeys = requires(Dispatcher& d, F f, const std::string_view (&keys)[N]) { d.add("x", keys, f); };
template <class F>
concept RegistrableWithoutKeys = requires(Dispatcher& d, F f) { d.add("x", f); };

// A key list whose length differs from the parameter count does not compile.
static_assert(RegistrableWithKeys<decltype(&two_values), 2>);
static_assert(!RegistrableWithKeys<decltype(&two_values), 1>);
static_assert(!RegistrableWithKeys<decltype(&two_values), 3>);
static_assert(!RegistrableWithoutKeys<decltype(&two_values)>);
static_assert(!RegistrableWithKeys<decltype(&not_a_task), 1>);

struct Answer {
  bool done = false;
  bool ok = false;
  json value;
};

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() : dispatcher_(std::make_shared<Dispatcher>(io_.get_executor(), shell_.states_handle())) {
    commands::register_core_commands(*dispatcher_);
    dispatcher_->add("vault_status", {"state"}, [](FakeAppState& state) -> Task<Result<json>> {
      co_return json{{"entries", state.vault_entries}};
    });
    dispatcher_->add("cloud_status", {"state"}, [](std::shared_ptr<FakeCloudState> state) -> Task<Result<json>> {
      co_return json{{"signed_in", state->signed_in}};
    });
    dispatcher_->add("marketplace_uninstall", {"skill_id"},
                     [](std::string id) -> Task<Result<json>> { co_return json("removed " + id); });
    dispatcher_->add("job_toggle", {"enabled", "limit"},
                     [](bool enabled, std::optional<std::uint32_t> limit) -> Task<Result<json>> {
                       co_return json{{"enabled", enabled}, {"limit", limit.value_or(0)}};
                     });
    dispatcher_->add("vault_get", []() -> Task<Result<json>> { co_return Error{"Vault is locked"}; });
    // Reads states and arguments interleaved: the key order is the reading order.
    dispatcher_->add("order_probe", {"app", "name", "count", "note", "state"},
                     [](FakeAppState& app, std::string name, std::int32_t count, std::optional<std::string> note,
                        std::shared_ptr<FakeCloudState> cloud) -> Task<Result<json>> {
                       co_return json{{"entries", app.vault_entries}, {"name", name},     {"count", count},
                                      {"note", note ? json(*note) : json()},  {"signed_in", cloud->signed_in}};
                     });
    dispatcher_->add("maybe_cloud", {"state"},
                     [](std::optional<std::shared_ptr<FakeCloudState>> cloud) -> Task<Result<json>> {
                       co_return json(cloud.has_value());
                     });
    // The body suspends before it touches its references: they must still
    // point at the values the dispatcher read.
    dispatcher_->add("tags_later", {"state", "tags", "label"},
                     [](FakeAppState& app, const std::vector<Tag>& tags,
                        const std::string& label) -> Task<Result<json>> {
                       co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                       json names = json::array();
                       for (const auto& t : tags) names.push_back(t.name);
                       co_return json{{"entries", app.vault_entries}, {"tags", names}, {"label", label}};
                     });
    shell_.set_command_handler([d = dispatcher_](CommandCall& c) { return d->dispatch(c); });
  }

  Answer call(const std::string& name, json args = json::object()) {
    auto answer = std::make_shared<Answer>();
    shell_.invoke(CommandCall{name, std::move(args), Resolver([answer](bool ok, json v) {
                                *answer = Answer{true, ok, std::move(v)};
                              })});
    EXPECT_TRUE(test::poll_until(io_, [&] { return answer->done; })) << name;
    return *answer;
  }

  asio::io_context io_;
  HeadlessShell shell_;
  std::shared_ptr<Dispatcher> dispatcher_;
};

TEST_F(DispatcherTest, RejectionTexts) {
  struct Case {
    std::string name;
    json args;
    std::string text;
  } cases[] = {
      {"no_such_command", json::object(), "Command no_such_command not found"},
      {"Is_Backend_Ready", json::object(), "Command Is_Backend_Ready not found"},
      {"is_backend_ready ", json::object(), "Command is_backend_ready  not found"},
      {"marketplace_uninstall", {{"skillId", "x"}},
       "invalid args `skill_id` for command `marketplace_uninstall`: command marketplace_uninstall missing required key "
       "skill_id"},
      {"marketplace_uninstall", {{"skill_id", 5}},
       "invalid args `skill_id` for command `marketplace_uninstall`: invalid type: integer `5`, expected a string"},
      {"job_toggle", {{"enabled", "yes"}},
       "invalid args `enabled` for command `job_toggle`: invalid type: string \"yes\", expected a boolean"},
      {"job_toggle", {{"enabled", true}, {"limit", 4294967296}},
       "invalid args `limit` for command `job_toggle`: invalid value: integer `4294967296`, expected u32"},
      {"job_toggle", {{"enabled", true}, {"limit", 2.0}},
       "invalid args `limit` for command `job_toggle`: invalid type: floating point `2.0`, expected u32"},
      {"vault_status", json::object(),
       "state not managed for field `state` on command `vault_status`. You must call `.manage()` before using this "
       "command"},
      {"vault_get", json::object(), "Vault is locked"},
  };
  for (const auto& c : cases) {
    auto a = call(c.name, c.args);
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.value, json(c.text)) << c.name;
  }
}

TEST_F(DispatcherTest, TypedCommandsReadInKeyOrderAndTheFirstErrorAnswers) {
  const std::string cmd = "order_probe";
  auto not_managed = [&](const std::string& field) {
    return "state not managed for field `" + field + "` on command `" + cmd +
           "`. You must call `.manage()` before using this command";
  };
  auto invalid = [&](const std::string& key, const std::string& inner) {
    return "invalid args `" + key + "` for command `" + cmd + "`: " + inner;
  };
  struct Case {
    const char* what;
    json args;
    std::string text;
  };
  // Without any state, the leading state wins over every bad argument.
  EXPECT_EQ(call(cmd, {{"count", "x"}, {"note", 3}}).value, json(not_managed("app")));

  shell_.states().manage(std::make_shared<FakeAppState>());
  const Case after_app[] = {
      {"missing before a later bad one", {{"count", "x"}},
       invalid("name", "command order_probe missing required key name")},
      {"args not an object", json::array({"a", 1}), invalid("name", "command order_probe missing required key name")},
      {"null is not a string", {{"name", nullptr}}, invalid("name", "invalid type: null, expected a string")},
      {"second key", {{"name", "a"}, {"count", "x"}, {"note", 3}},
       invalid("count", "invalid type: string \"x\", expected i32")},
      {"optional present but wrong", {{"name", "a"}, {"count", 1}, {"note", 3}},
       invalid("note", "invalid type: integer `3`, expected a string")},
      {"trailing state", {{"name", "a"}, {"count", 1}}, not_managed("state")},
  };
  for (const auto& c : after_app) {
    auto a = call(cmd, c.args);
    EXPECT_FALSE(a.ok) << c.what;
    EXPECT_EQ(a.value, json(c.text)) << c.what;
  }

  shell_.states().manage(std::make_shared<FakeCloudState>());
  const std::pair<json, json> notes[] = {
      {json{{"name", "a"}, {"count", -4}}, json()},
      {json{{"name", "a"}, {"count", -4}, {"note", nullptr}}, json()},
      {json{{"name", "a"}, {"count", -4}, {"note", "n"}}, json("n")},
  };
  for (const auto& [args, note] : notes) {
    auto a = call(cmd, args);
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, (json{{"entries", 3}, {"name", "a"}, {"count", -4}, {"note", note}, {"signed_in", false}}));
  }
}

TEST_F(DispatcherTest, AnOptionalStateIsNeverAnError) {
  EXPECT_EQ(call("maybe_cloud").value, false);
  shell_.states().manage(std::make_shared<FakeCloudState>());
  EXPECT_EQ(call("maybe_cloud").value, true);
}

TEST_F(DispatcherTest, ReferencesOutliveTheBodysSuspension) {
  shell_.states().manage(std::make_shared<FakeAppState>());
  const std::string label(64, 'l');  // longer than the short-string buffer
  auto a = call("tags_later", {{"tags", json::array({{{"name", "x"}}, {{"name", "y"}}})}, {"label", label}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, (json{{"entries", 3}, {"tags", {"x", "y"}}, {"label", label}}));

  a = call("tags_later", {{"tags", json::array({{{"name", "x"}}, 5})}, {"label", "l"}});
  EXPECT_EQ(a.value, "invalid args `tags` for command `tags_later`: missing field `name`");
}

TEST_F(DispatcherTest, KeysMustBeSnakeCase) {
  auto body = [](std::string) -> Task<Result<json>> { co_return json(); };
  for (std::string_view key : {"skillId", "Skill_id", "skill-id", "1st", "_id", "", "skill id"}) {
    EXPECT_THROW(dispatcher_->add("bad_key", {key}, body), std::logic_error) << key;
    EXPECT_FALSE(dispatcher_->contains("bad_key")) << key;
  }
  dispatcher_->add("good_key", {"skill_id2"}, body);
  EXPECT_TRUE(dispatcher_->contains("good_key"));
}

TEST_F(DispatcherTest, ArgumentsByExactKeyWithOptionalOnes) {
  auto a = call("marketplace_uninstall", {{"skill_id", "pdf-tools"}, {"skillId", "ignored"}});
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value, "removed pdf-tools");
  a = call("job_toggle", {{"enabled", false}, {"limit", nullptr}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, (json{{"enabled", false}, {"limit", 0}}));
}

TEST_F(DispatcherTest, StateIsServedOnceManagedWhileOthersWorkBefore) {
  shell_.states().manage(std::make_shared<FakeCloudState>());
  auto vault = call("vault_status");
  auto cloud = call("cloud_status");
  EXPECT_FALSE(vault.ok);
  EXPECT_NE(vault.value.get<std::string>().find("state not managed"), std::string::npos);
  EXPECT_TRUE(cloud.ok);

  shell_.states().manage(std::make_shared<FakeAppState>());
  vault = call("vault_status");
  ASSERT_TRUE(vault.ok);
  EXPECT_EQ(vault.value["entries"], 3);
}

TEST_F(DispatcherTest, InlineAnswersComeAtOnce) {
  flags::backend_ready() = false;
  bool answered = false;
  json value;
  shell_.invoke(CommandCall{"is_backend_ready", json::object(), Resolver([&](bool ok, json v) {
                              answered = ok;
                              value = v;
                            })});
  EXPECT_TRUE(answered) << "answered without running the run time";
  EXPECT_EQ(value, false);
  flags::backend_ready() = true;
  EXPECT_EQ(call("is_backend_ready").value, true);
  flags::backend_ready() = false;

  auto dir = call("get_log_dir");
  ASSERT_TRUE(dir.ok);
  EXPECT_EQ(dir.value, paths::display(paths::log_dir()));
}

TEST_F(DispatcherTest, NotFoundLeavesTheCallForTheShell) {
  CommandCall c{"nope", json::object(), Resolver([](bool, json) {})};
  EXPECT_FALSE(dispatcher_->dispatch(c));
  EXPECT_TRUE(static_cast<bool>(c.resolver)) << "the call was not touched";
  EXPECT_THROW(dispatcher_->add("vault_get", []() -> Task<Result<json>> { co_return json(); }), std::logic_error);
}

TEST_F(DispatcherTest, ADroppedAnswerStillRejects) {
  Answer a;
  { Resolver r([&](bool ok, json v) { a = Answer{true, ok, v}; }); }
  EXPECT_TRUE(a.done);
  EXPECT_FALSE(a.ok);
}

}  // namespace
