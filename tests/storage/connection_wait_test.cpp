// Statements wait their turn for the one connection, at most 30 s each.
#include "db_fixture.hpp"

#include <thread>

namespace kelo::test {
namespace {

using ConnectionWaitTest = DbTest;

bool wait_for_timers(ManualClock& clock, std::size_t n) {
  for (int i = 0; i < 5000; ++i) {
    if (clock.pending_timers() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST_F(ConnectionWaitTest, AWaiterGivesUpAfterThirtySecondsAndALateOneIsLogged) {
  // Another process's write lock keeps our first statement busy on the connection.
  auto other = raw();
  other.exec("BEGIN IMMEDIATE");
  other.exec("INSERT INTO task_queue (id, instruction) VALUES ('theirs', 'x')");
  auto busy = start(db->enqueue_task("ours", std::nullopt, "x", 3, "[]", "llm", std::nullopt));

  // Until the busy statement holds the connection a reader may slip through
  // first; ask again until one has to wait.
  std::future<Result<std::vector<storage::QueueTask>>> gives_up;
  bool waiting = false;
  for (int attempt = 0; attempt < 1000 && !waiting; ++attempt) {
    gives_up = start(db->list_tasks(std::nullopt));
    while (gives_up.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      // A timer alone might be the busy writer queued behind this reader; a
      // reader still unanswered after 20 ms is the one queued.
      if (clock->pending_timers() == 1 &&
          gives_up.wait_for(std::chrono::milliseconds(20)) == std::future_status::timeout) {
        waiting = true;
        break;
      }
    }
  }
  ASSERT_TRUE(waiting);
  clock->advance(std::chrono::seconds(29));
  EXPECT_EQ(gives_up.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock->advance(std::chrono::seconds(1));
  auto timed_out = gives_up.get();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "pool timed out while waiting for an open connection");

  auto late = start(db->task_status_counts());
  ASSERT_TRUE(wait_for_timers(*clock, 1));
  clock->advance(std::chrono::seconds(3));
  other.exec("COMMIT");

  auto ours = busy.get();
  EXPECT_TRUE(ours) << ours.error();
  auto counts = late.get();
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ((*counts)["total"], 2);
  auto lines = log_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "acquired connection, but time to acquire exceeded slow threshold"),
            lines.end());
}

}  // namespace
}  // namespace kelo::test
