#pragma once
// Helpers to run coroutines to completion in tests, and to wait for what
// other threads do.
#include "core/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace kelo::test {

// Runs `task` on a pool of `threads` threads and returns its value.
template <class T>
T run_on_pool(Task<T> task, unsigned threads = 4) {
  Runtime rt(threads, 2);
  auto fut = asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
  if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    throw std::runtime_error("test task did not finish within 30 s");
  }
  return fut.get();
}

// Polls `io` until `done()` or the time limit: for tests driving a manual clock.
template <class Pred>
bool poll_until(asio::io_context& io, Pred done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    io.restart();
    if (io.poll() == 0) std::this_thread::yield();
  }
  return true;
}

// Waits in real time for a condition that other threads make true.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kelo::test
