#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <thread>
#include <vector>

using namespace kelo;

namespace {

TEST(Runtime, DefaultWorkersFollowTheAllowedCores) {
  struct Case {
    unsigned cores;
    unsigned workers;
  };
  const Case cases[] = {{0, 2}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {15, 4}, {256, 4}};
  for (const auto& c : cases) EXPECT_EQ(Runtime::default_workers(c.cores), c.workers) << c.cores << " cores";
}

// The count is the affinity mask's, not the machine's: a thread confined to
// one or two of its cores sees one or two, however many the machine has.
TEST(Runtime, AllowedCoresCountTheAffinityMask) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  std::vector<int> usable;
  for (int cpu = 0; cpu < CPU_SETSIZE && usable.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) usable.push_back(cpu);
  }
  for (std::size_t n = 1; n <= usable.size(); ++n) {
    unsigned seen = 0;
    std::thread confined([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (std::size_t i = 0; i < n; ++i) CPU_SET(usable[i], &some);
      if (::sched_setaffinity(0, sizeof some, &some) == 0) seen = Runtime::allowed_cores();
    });
    confined.join();
    EXPECT_EQ(seen, n) << "confined to " << n << " core(s)";
  }
}

}  // namespace
