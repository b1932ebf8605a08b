/*
 * Runs desktop commands end to end: a call goes through the dispatcher to the controller cell and
 * its back end, and the X client on the same display sees what arrived. use() builds a new cell,
 * registry and dispatcher around a back end, so states or commands a test added before it are gone
 * afterwards. Back end and cell share one ManualClock, which tests move by hand.
 */
#pragma once
// One private X display per test process, the tests' own X client on it, and
// a desktop controller on a back end of the test's choosing.
#include "commands/registry.hpp"
#include "core/clock.hpp"
#include "core/dispatcher.hpp"
#include "core/state_registry.hpp"
#include "desktop/failing_backend.hpp"
#include "desktop/relay.hpp"
#include "support/x_client.hpp"
#include "support/xvfb.hpp"
#include "fakes/test_runtime.hpp"
#include "platform/x11_desktop.hpp"

#include <gtest/gtest.h>

#include <future>

namespace kelo::test {

struct Answer {
  bool ok;
  nlohmann::json value;
  bool operator==(const Answer&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << (a.ok ? "ok " : "err ") << a.value.dump();
}

struct DesktopRig {
  DesktopRig() { use(open()); }

  std::shared_ptr<desktop::DesktopBackend> open() {
    auto b = platform::open_x11_desktop(clock, xvfb.name());
    if (!b) throw std::runtime_error(b.error());
    return *b;
  }

  // A new controller over `backend`; it reconnects to this display.
  void use(std::shared_ptr<desktop::DesktopBackend> backend) {
    const std::string name = xvfb.name();
    auto c = clock;
    // Captures copies of the name and the clock, not the rig. A failed open gives a null back end
    // that carries the error.
    desktop::BackendFactory reopen = [name, c]() -> std::shared_ptr<desktop::DesktopBackend> {
      auto b = platform::open_x11_desktop(c, name);
      return b ? *b : desktop::make_null_backend(b.error());
    };
    cell = std::make_shared<desktop::DesktopCell>(desktop::DesktopRelay(std::move(backend), std::move(reopen)), clock);
    states = std::make_shared<StateRegistry>();
    states->manage<desktop::DesktopCell>(cell);
    dispatcher = std::make_unique<Dispatcher>(rt.rt.executor(), states);
    commands::register_desktop_commands(*dispatcher);
  }

  // A controller whose `n`-th back-end operation fails.
  std::shared_ptr<FailingBackend> fail_at(int n) {
    auto f = std::make_shared<FailingBackend>(open(), n);
    use(f);
    return f;
  }

  std::future<Answer> start(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    // Shared with the resolver, so an answer that comes after call() has given up still finds a
    // live promise.
    auto p = std::make_shared<std::promise<Answer>>();
    auto fut = p->get_future();
    CommandCall c{name, std::move(args), Resolver([p](bool ok, nlohmann::json v) { p->set_value(Answer{ok, std::move(v)}); })};
    // When dispatch takes no call, the promise is answered here, or the caller would wait in vain.
    if (!dispatcher->dispatch(c)) p->set_value({false, "not found"});
    return fut;
  }

  Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto fut = start(name, std::move(args));
    // These are 30 seconds of real time; the manual clock has no part in it.
    if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {false, "timeout"};
    return fut.get();
  }

  template <class T>
  T run(Task<T> t) {
    return rt.run(std::move(t));
  }

  // Declaration order counts: the server must be up before the client connects to it, and the
  // dispatcher goes before the runtime whose executor it uses.
  Xvfb xvfb;
  XTestClient client{xvfb.name()};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  TestRuntime rt;
  std::shared_ptr<desktop::DesktopCell> cell;
  std::shared_ptr<StateRegistry> states;
  std::unique_ptr<Dispatcher> dispatcher;
};

}  // namespace kelo::test
