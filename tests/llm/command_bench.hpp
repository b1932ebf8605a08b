#pragma once
// A dispatcher with every command registered and the safety settings pointed
// at a temporary data folder, for the model, budget and firewall commands.
#include "commands/registry.hpp"
#include "safety/safety_state.hpp"
#include "support/subprocess.hpp"

#include <boost/asio/thread_pool.hpp>

#include <future>

namespace kelo::test {

struct Answer {
  bool ok;
  nlohmann::json value;
};

struct SafetyCommandBench {
  TempDir home;
  boost::asio::thread_pool pool{2};
  Runtime rt{2, 1};
  std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
  Dispatcher d{rt.executor(), states};
  std::shared_ptr<safety::SafetyState> settings = std::make_shared<safety::SafetyState>();

  SafetyCommandBench() {
    commands::register_all(d);
    settings->home = home.path();
    settings->protection = std::make_shared<DataProtection>(home.path() / "keys" / "dp.key");
    settings->pool = &pool;
  }
  ~SafetyCommandBench() { pool.join(); }

  void manage() { states->manage<safety::SafetyState>(settings); }

  Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto p = std::make_shared<std::promise<Answer>>();
    auto fut = p->get_future();
    CommandCall c{name, std::move(args), Resolver([p](bool ok, nlohmann::json v) { p->set_value(Answer{ok, std::move(v)}); })};
    if (!d.dispatch(c)) return {false, "not found"};
    if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {false, "timeout"};
    return fut.get();
  }
};

}  // namespace kelo::test
