#pragma once
// The phone's road: a fake relay playing the phone, the desktop's relay task
// on a manual clock, and the real task database, queue, scheduler and runner
// behind it.
#include "cloud_rig.hpp"

#include "agent/mobile_commands.hpp"
#include "agent/runner.hpp"
#include "cloud/mobile_relay.hpp"
#include "fakes/cloud_server.hpp"
#include "fakes/test_runtime.hpp"
#include "platform/data_protection.hpp"
#include "queue/task_queue.hpp"
#include "scheduler/scheduler.hpp"
#include "storage/database.hpp"
#include "support/log_capture.hpp"
#include "support/subprocess.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <thread>

namespace kelo::test {

struct PhoneRig : CloudFolder {
  TestRuntime rt;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<storage::Database> db;
  agent::MobileHandles handles;
  std::shared_ptr<cloud::RelaySlot> slot = std::make_shared<cloud::RelaySlot>();

  PhoneRig() {
    db = *rt.run(storage::Database::open_file(home / "kelo.db", rt.rt.blocking_pool(), clock));
    agent::RunnerHandles h;
    h.database = db;
    h.clock = clock;
    handles = {db, std::make_shared<agent::RunnerCell>(h), std::make_shared<scheduler::SchedulerCell>(db, clock),
               std::make_shared<queue::TaskQueueCell>(db)};
  }
  ~PhoneRig() { stop(); }

  cloud::RelayOptions options(const FakeRelay& relay, std::string token = "tok") const {
    cloud::RelayOptions o;
    o.url = relay.url();
    o.token = std::move(token);
    o.commands = agent::mobile_commands_for(handles);
    o.clock = clock;
    o.files = {home, protection};
    o.env = [](std::string_view name) -> std::optional<std::string> {
      if (name == "COMPUTERNAME") return std::string("desk-1");
      return std::nullopt;
    };
    return o;
  }
  void start(cloud::RelayOptions o) {
    auto g = slot->mutex.try_lock();
    ASSERT_TRUE(cloud::start_mobile_relay(*slot, rt.rt.executor(), std::move(o)));
  }
  // Stops the relay and waits until its loop has left, so that no connection
  // of it is still open when the runtime ends.
  void stop() {
    {
      auto g = slot->mutex.try_lock();
      cloud::stop_mobile_relay(*slot);
    }
    for (int i = 0; i < 3000 && slot->live->load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Runs SQL on the task database from outside, as another process would.
  void sql(const std::string& statement) const {
    SQLite::Database d((home / "kelo.db").string(), SQLite::OPEN_READWRITE);
    d.exec(statement);
  }
  // Moves the manual clock once the relay waits on it.
  void advance(std::chrono::milliseconds d) {
    for (int i = 0; i < 6000 && clock->pending_timers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    clock->advance(d);
  }
};

// Waits, bounded, until the capture holds `n` lines with `piece`.
inline bool wait_lines(const LogCapture& log, const std::string& piece, std::size_t n,
                       std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::size_t count = 0;
    for (const auto& l : log.lines()) count += l.find(piece) != std::string::npos;
    if (count >= n) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace kelo::test
