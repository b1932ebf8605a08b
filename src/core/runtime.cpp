#include "core/runtime.hpp"

#include "core/logging.hpp"

#include <algorithm>

namespace kelo {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : blocking_(std::max(1u, blocking_threads)), work_(io_.get_executor()) {
  if (workers == 0) workers = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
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
