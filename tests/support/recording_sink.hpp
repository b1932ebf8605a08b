#pragma once
// Records every event the back end emits; tests wait for one by name.
#include "platform/event_sink.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace kelo::test {

using nlohmann::json;

class RecordingSink : public EventSink {
 public:
  struct Event {
    std::string name;
    json payload;
    bool operator==(const Event&) const = default;
    friend void PrintTo(const Event& e, std::ostream* os) { *os << e.name << " " << e.payload.dump(); }
  };
  void emit(std::string_view event, const json& payload) override {
    std::function<void()> seen;
    {
      std::lock_guard lk(m_);
      if (auto it = on_emit_.find(std::string(event)); it != on_emit_.end()) seen = it->second;
    }
    if (seen) seen();
    {
      std::lock_guard lk(m_);
      events_.push_back({std::string(event), payload});
    }
    cv_.notify_all();
  }
  // Runs `seen` on the emitting thread as each event named `name` arrives,
  // before it is recorded: it sees what held when the event was told, and
  // whoever finds the event sees what `seen` did.
  void on_emit(const std::string& name, std::function<void()> seen) {
    std::lock_guard lk(m_);
    on_emit_[name] = std::move(seen);
  }
  std::vector<Event> events() const {
    std::lock_guard lk(m_);
    return events_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : events()) out.push_back(e.name);
    return out;
  }
  std::vector<json> payloads(const std::string& name) const {
    std::vector<json> out;
    for (auto& e : events()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  // Waits until `n` events named `name` have arrived.
  bool wait_for(const std::string& name, std::size_t n = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] {
      std::size_t c = 0;
      for (auto& e : events_) c += e.name == name;
      return c >= n;
    });
  }
  // Waits until, for one of the names, `n` events of that name have arrived.
  bool wait_for_any(const std::vector<std::pair<std::string, std::size_t>>& wanted,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] {
      for (const auto& [name, n] : wanted) {
        std::size_t c = 0;
        for (auto& e : events_) c += e.name == name;
        if (c >= n) return true;
      }
      return false;
    });
  }
  std::size_t count(const std::string& name) const { return payloads(name).size(); }
  void clear() {
    std::lock_guard lk(m_);
    events_.clear();
  }
  // Everything recorded so far, leaving the record empty.
  std::vector<Event> take() {
    std::lock_guard lk(m_);
    return std::exchange(events_, {});
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::map<std::string, std::function<void()>> on_emit_;
};

}  // namespace kelo::test
