#pragma once
// A `desktop.click` that records its arguments instead of clicking, for the
// tests that watch whether a planned click ran: registered as one of the
// back end's extra tools, it stands where the desktop's own click would.
#include "skills/registry.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <vector>

namespace kelo::test {

class ClickRecorder {
 public:
  std::size_t count() const {
    std::lock_guard lk(m_);
    return args_.size();
  }
  // The arguments of every click so far, in order.
  std::vector<nlohmann::json> clicks() const {
    std::lock_guard lk(m_);
    return args_;
  }
  void record(nlohmann::json args) {
    std::lock_guard lk(m_);
    args_.push_back(std::move(args));
  }

 private:
  mutable std::mutex m_;
  std::vector<nlohmann::json> args_;
};

// The tool, answering {"clicked": true} to every call it records.
inline skills::RegisteredTool recording_click_tool(std::shared_ptr<ClickRecorder> clicks) {
  using nlohmann::json;
  return {"desktop.click", "desktop",
          json{{"description", "Clicks at a point"},
               {"parameters",
                {{"type", "object"}, {"properties", {{"x", {{"type", "integer"}}}, {"y", {{"type", "integer"}}}}}}}},
          skills::make_handler([clicks](json args) -> Task<Result<json>> {
            clicks->record(std::move(args));
            co_return json{{"clicked", true}};
          }),
          0};
}

}  // namespace kelo::test
