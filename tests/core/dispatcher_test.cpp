#include "commands/registry.hpp"
#include "core/dispatcher.hpp"
#include "core/flags.hpp"
#include "core/paths.hpp"
#include "platform/headless_shell.hpp"
#include "support/async.hpp"

#include <gtest/gtest.h>

using namespace kelo;

namespace {

struct FakeAppState {
  int vault_entries = 3;
};
struct FakeCloudState {
  bool signed_in = false;
};

struct Answer {
  bool done = false;
  bool ok = false;
  json value;
};

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() : dispatcher_(std::make_shared<Dispatcher>(io_.get_executor(), shell_.states_handle())) {
    commands::register_core_commands(*dispatcher_);
    dispatcher_->add("vault_status", [](CommandContext& ctx) -> Task<Result<json>> {
      auto state = ctx.state<FakeAppState>();
      if (!state) co_return Error{state.error()};
      co_return json{{"entries", (*state)->vault_entries}};
    });
    dispatcher_->add("cloud_status", [](CommandContext& ctx) -> Task<Result<json>> {
      auto state = ctx.state<FakeCloudState>();
      if (!state) co_return Error{state.error()};
      co_return json{{"signed_in", (*state)->signed_in}};
    });
    dispatcher_->add("marketplace_uninstall", [](CommandContext& ctx) -> Task<Result<json>> {
      auto id = ctx.arg<std::string>("skill_id");
      if (!id) co_return Error{id.error()};
      co_return json("removed " + *id);
    });
    dispatcher_->add("job_toggle", [](CommandContext& ctx) -> Task<Result<json>> {
      auto enabled = ctx.arg<bool>("enabled");
      if (!enabled) co_return Error{enabled.error()};
      auto limit = ctx.opt_arg<std::uint32_t>("limit");
      if (!limit) co_return Error{limit.error()};
      co_return json{{"enabled", *enabled}, {"limit", limit->value_or(0)}};
    });
    dispatcher_->add("vault_get", [](CommandContext&) -> Task<Result<json>> { co_return Error{"Vault is locked"}; });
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
  EXPECT_THROW(dispatcher_->add("vault_get", nullptr), std::logic_error);
}

TEST_F(DispatcherTest, ADroppedAnswerStillRejects) {
  Answer a;
  { Resolver r([&](bool ok, json v) { a = Answer{true, ok, v}; }); }
  EXPECT_TRUE(a.done);
  EXPECT_FALSE(a.ok);
}

}  // namespace
