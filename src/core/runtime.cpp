#include "core/runtime.hpp"

#include "core/logging.hpp"

#include <sched.h>

#include <algorithm>

namespace kelo {

unsigned Runtime::default_workers(unsigned cores) {
  if (cores == 0) return 2;
  return std::min(cores, 4u);
}

unsigned Runtime::allowed_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::thread::hardware_concurrency();
  return static_cast<unsigned>(CPU_COUNT(&set));
}

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : blocking_(std::max(1u, blocking_threads)), work_(io_.get_executor()) {
  if (workers == 0) workers = default_workers(allowed_cores());
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::spawn(Task<void> task) { spawn_detached(io_.get_executor(), std::move(task)); }

void Runtime::stop() {
  if (!work_) return;
  work_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  blocking_.stop();
  blocking_.join();
}

void spawn_detached(asio::any_io_executor ex, Task<void> task) {
  asio::co_spawn(std::move(ex), std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::get("kelo_lib::runtime")->error("task ended with an exception: {}", ex.what());
    } catch (...) {
      log::get("kelo_lib::runtime")->error("task ended with an unknown exception");
    }
  });
}

}  // namespace kelo
