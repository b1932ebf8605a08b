#include "core/runtime.hpp"

#include "core/logging.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelo {

namespace runtime_detail {

// The jobs of one io_context's coroutines now on pools not its own.
class Away {
 public:
  void add() {
    std::lock_guard lk(m_);
    ++jobs_;
  }
  // Notified under the lock: a stop that sees none left returns only after
  // this has let go, so the count outlives its last use.
  void ended() {
    std::lock_guard lk(m_);
    --jobs_;
    if (jobs_ == 0) none_left_.notify_all();
  }
  // Waits until none is away; said once when some are.
  void wait_none() {
    std::unique_lock lk(m_);
    if (jobs_ == 0) return;
    log::get("kelo_lib::runtime")->debug("The stop waits for {} job(s) on other pools to hand their tasks back", jobs_);
    none_left_.wait(lk, [this] { return jobs_ == 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable none_left_;
  std::size_t jobs_ = 0;
};

void away_ended(Away* away) {
  if (away) away->ended();
}

// The side pools of one io_context, and the blocking pool of the run time
// that drives it.
class SidePools final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit SidePools(asio::execution_context& ctx) : service(ctx) {}

  void set_blocking(asio::thread_pool* pool) {
    std::lock_guard lk(m_);
    blocking_ = pool;
  }
  asio::thread_pool* blocking() {
    std::lock_guard lk(m_);
    return blocking_;
  }

  // Whether `pool` is one of this io_context's own, which its stop joins.
  bool owns(const asio::thread_pool& pool) {
    std::lock_guard lk(m_);
    if (&pool == blocking_) return true;
    for (const auto& [_, own] : pools_) {
      if (own.get() == &pool) return true;
    }
    return false;
  }
  Away& away() { return away_; }

  asio::thread_pool& get(std::string_view name, unsigned threads) {
    std::lock_guard lk(m_);
    auto it = pools_.find(name);
    if (it == pools_.end()) {
      it = pools_.emplace(std::string(name), std::make_unique<asio::thread_pool>(std::max(1u, threads))).first;
      // Made after the stop: whatever is handed to it waits, unrun, to be
      // dropped with the pool.
      if (stopped_) it->second->stop();
    }
    return *it->second;
  }

  // Ends every pool's threads once the job each runs is done; the jobs
  // still queued stay until the pools go.
  void stop_all() {
    std::vector<asio::thread_pool*> pools;
    {
      std::lock_guard lk(m_);
      stopped_ = true;
      for (auto& [_, pool] : pools_) pools.push_back(pool.get());
    }
    for (auto* pool : pools) pool->stop();
    for (auto* pool : pools) pool->join();
  }

 private:
  // Before the io_context's own queue goes: the queued jobs are dropped
  // while what they resume on still exists.
  void shutdown() override {
    away_.wait_none();
    stop_all();
    std::map<std::string, std::unique_ptr<asio::thread_pool>, std::less<>> pools;
    {
      std::lock_guard lk(m_);
      pools.swap(pools_);
    }
  }

  std::mutex m_;
  std::map<std::string, std::unique_ptr<asio::thread_pool>, std::less<>> pools_;
  asio::thread_pool* blocking_ = nullptr;
  bool stopped_ = false;
  Away away_;
};

asio::execution_context::id SidePools::id;

SidePools& side_pools_of(const asio::any_io_executor& ex) {
  return asio::use_service<SidePools>(asio::query(ex, asio::execution::context));
}

AwayJob::AwayJob(const asio::any_io_executor& home, asio::thread_pool& pool) {
  auto& pools = side_pools_of(home);
  if (pools.owns(pool)) return;
  away_ = &pools.away();
  away_->add();
}

}  // namespace runtime_detail

asio::thread_pool& side_pool(const asio::any_io_executor& ex, std::string_view name, unsigned threads) {
  return runtime_detail::side_pools_of(ex).get(name, threads);
}

asio::thread_pool& blocking_pool_of(const asio::any_io_executor& ex) {
  auto& pools = runtime_detail::side_pools_of(ex);
  if (auto* blocking = pools.blocking()) return *blocking;
  return pools.get("blocking", 1);
}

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
  asio::use_service<runtime_detail::SidePools>(io_).set_blocking(&blocking_);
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
  auto& pools = asio::use_service<runtime_detail::SidePools>(io_);
  pools.stop_all();
  // A job on a pool of someone else's (a vault's thread) ends by handing its
  // task back here; the run time and its strands stay until it has.
  pools.away().wait_none();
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
