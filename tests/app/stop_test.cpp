// The program's stop with work still out on threads beside the run time's:
// a task's planning waiting for the judge's model, and a link whose launcher
// has not returned. The stop, in the program's order, waits for that work
// before the run time goes; under the sanitizers, work that resumed on a run
// time already gone would end the test.
#include "commands/registry.hpp"
#include "fakes/model_server.hpp"
#include "llm/settings_file.hpp"
#include "platform/opener.hpp"
#include "support/async.hpp"
#include "support/backend.hpp"
#include "support/command_answer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

namespace kelo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A launcher that returns only once the test lets it go.
struct HeldLauncher {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> let_go = release.get_future().share();
  std::atomic<bool> returned{false};
};

TEST(Stop, WaitsForTheJudgesCallAndTheLauncherBeforeTheRunTimeGoes) {
  test::ModelServer model;
  model.http().set_handler([](const test::RecordedRequest&) {
    return test::Reply::held_until_released(test::ModelServer::openai_text("{}", "gpt-judge"));
  });
  auto b = std::make_unique<test::Backend>();
  b->options().state.services = llm::ModelServiceAddresses::all_at(model.base_url());
  std::filesystem::create_directories(b->app_home());
  json tiers{{"power", {{"provider", "openai"}, {"model", "gpt-judge"}, {"api_key", "sk-judge-test"}}}};
  ASSERT_TRUE(llm::write_llm_config_json(b->app_home(), tiers, *b->options().state.protection));
  ASSERT_TRUE(b->start()) << ::testing::PrintToString(b->events().payloads("startup_failed"));

  auto launcher = std::make_shared<HeldLauncher>();
  auto opener = std::make_shared<platform::ExternalOpener>();
  opener->hand_over = [launcher](const std::string&) -> Status {
    launcher->entered.set_value();
    launcher->let_go.wait();
    launcher->returned.store(true);
    return ok();
  };
  b->states()->manage<platform::ExternalOpener>(opener);
  auto d = std::make_shared<Dispatcher>(b->runtime().executor(), b->states());
  commands::register_all(*d);

  auto started = test::call_command(*d, "start_task", {{"instruction", "Plan something held"}});
  ASSERT_TRUE(started.ok) << started;
  ASSERT_TRUE(model.http().wait_until([&] { return model.http().held_count() == 1; }, 60s))
      << "the planning never reached the judge";
  auto opened = std::make_shared<std::promise<test::CommandAnswer>>();
  CommandCall open{"open_external", {{"url", "https://example.com/"}},
                   Resolver([opened](bool ok, json v) { opened->set_value({ok, std::move(v)}); })};
  ASSERT_TRUE(d->dispatch(open));
  ASSERT_EQ(launcher->entered.get_future().wait_for(30s), std::future_status::ready);

  // The held work is let go piece by piece, each once the stop has returned
  // or after a moment when it waits for that work as it must: the judge's
  // answer first, then the launcher.
  std::atomic<bool> stop_returned{false};
  std::thread releaser([&] {
    (void)test::eventually([&] { return stop_returned.load(); }, 500ms);
    model.http().release_held();
    (void)test::eventually([&] { return stop_returned.load(); }, 500ms);
    launcher->release.set_value();
  });
  b->stop();
  const bool launcher_returned_first = launcher->returned.load();
  stop_returned.store(true);
  releaser.join();
  EXPECT_TRUE(launcher_returned_first) << "the stop returned while the launcher still ran";
  d.reset();
  b.reset();
  EXPECT_TRUE(launcher->returned.load());
}

}  // namespace
}  // namespace kelo
