#pragma once
// Where back-end events go: the shell implements it, tests record it.
#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace kelo {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
};

}  // namespace kelo
