#pragma once
// A command dispatched as the front-end does it, and its answer awaited.
#include "core/dispatcher.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <string>

namespace kelo::test {

struct CommandAnswer {
  bool ok = false;
  nlohmann::json value;
  bool operator==(const CommandAnswer&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const CommandAnswer& a) {
  return os << (a.ok ? "ok " : "err ") << a.value.dump();
}

inline CommandAnswer answered(nlohmann::json v) { return {true, std::move(v)}; }
inline CommandAnswer refused(nlohmann::json v) { return {false, std::move(v)}; }

// "not found" for a name the dispatcher lacks, "timeout" past the limit.
inline CommandAnswer call_command(Dispatcher& d, const std::string& name, nlohmann::json args,
                                  std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto p = std::make_shared<std::promise<CommandAnswer>>();
  auto fut = p->get_future();
  CommandCall c{name, std::move(args),
                Resolver([p](bool ok, nlohmann::json v) { p->set_value(CommandAnswer{ok, std::move(v)}); })};
  if (!d.dispatch(c)) return {false, "not found"};
  if (fut.wait_for(limit) != std::future_status::ready) return {false, "timeout"};
  return fut.get();
}

}  // namespace kelo::test
