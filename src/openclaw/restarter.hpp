#pragma once
// The gateway restart routine as its automatic callers see it: the watchdog
// and the delayed restart after a change of the model configuration.
#include "core/runtime.hpp"

namespace kelo::openclaw {

class GatewayRestarter {
 public:
  virtual ~GatewayRestarter() = default;
  // True when the Executor is back with both of its clients reconnected.
  virtual Task<bool> restart_openclaw_internal() = 0;
};

}  // namespace kelo::openclaw
