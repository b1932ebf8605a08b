#pragma once
// Where back-end events go: the shell implements it, tests record it.
#include <nlohmann/json_fwd.hpp>

#include <exception>
#include <string_view>

namespace kelo {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
};

// Emits when there is a window; a window that is gone or can't take the
// event changes nothing for the caller.
inline void emit_to_window(EventSink* app, std::string_view event, const nlohmann::json& payload) {
  if (!app) return;
  try {
    app->emit(event, payload);
  } catch (const std::exception&) {
  }
}

}  // namespace kelo
