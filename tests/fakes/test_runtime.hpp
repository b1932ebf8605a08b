#pragma once
// One run time for a whole test, so that objects bound to its executor (a
// client's socket) outlive each single call.
#include "core/runtime.hpp"

#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>

namespace kelo::test {

struct TestRuntime {
  Runtime rt{4, 2};
  template <class T>
  T run(Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto fut = asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("test task did not finish");
    return fut.get();
  }
};

}  // namespace kelo::test
