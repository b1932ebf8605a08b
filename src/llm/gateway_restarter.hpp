#pragma once
// The gateway restart routine as its automatic callers see it: the delayed
// restart after a change of the model configuration and the watchdog. The
// gateway's restart routine implements it.
#include "core/runtime.hpp"

namespace kelo::llm {

class GatewayRestarter {
 public:
  virtual ~GatewayRestarter() = default;
  // True when the Executor is back with both of its clients reconnected.
  virtual Task<bool> restart_openclaw_internal() = 0;
};

}  // namespace kelo::llm
