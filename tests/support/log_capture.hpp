/*
 * Adds an in-memory sink to a named logger and lowers its level to trace for the lifetime of one
 * object, then undoes both.
 */
#pragma once
// Records the lines one logger writes while the capture lives.
#include "core/logging.hpp"

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace kelo::test {

class LogCapture {
 public:
  // The sink holds the last 1000 lines; older ones are overwritten, so a check for an early line
  // can miss it after heavy logging.
  explicit LogCapture(std::string target)
      : logger_(log::get(target)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)) {
    old_level_ = logger_->level();
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
    // The logger drops lines below its level before any sink sees them.
    logger_->set_level(spdlog::level::trace);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    // Removes this capture's sink by pointer and leaves the others in place.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(old_level_);
  }
  // Each line as "<level> <message>", e.g. "info Lease issued: …".
  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  // Matches within the formatted line, so a piece may include the level, as in "info Lease".
  bool contains(const std::string& piece) const {
    for (const auto& l : lines()) {
      if (l.find(piece) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum old_level_;
};

}  // namespace kelo::test
