#pragma once
// One run time for a whole test, so that objects bound to its executor (a
// client's socket) outlive each single call.
#include "core/runtime.hpp"

#include <chrono>
#include <future>
#include <stdexcept>
#include <type_traits>

namespace kelo::test {

struct TestRuntime {
  Runtime rt{4, 2};

  template <class T>
  static Task<void> deliver(Task<T> task, std::shared_ptr<std::promise<T>> done) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        done->set_value();
      } else {
        done->set_value(co_await std::move(task));
      }
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  }

  // Starts a task and answers at once; the future holds its end.
  template <class T>
  std::future<T> start(Task<T> task) {
    auto done = std::make_shared<std::promise<T>>();
    auto fut = done->get_future();
    asio::co_spawn(rt.executor(), deliver(std::move(task), done), asio::detached);
    return fut;
  }

  template <class T>
  T run(Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto fut = start(std::move(task));
    if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("test task did not finish");
    return fut.get();
  }
};

}  // namespace kelo::test
