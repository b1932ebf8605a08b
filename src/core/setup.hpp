#pragma once
#include "core/runtime.hpp"
#include "platform/shell.hpp"

namespace kelo {

// The setup hook: runs once on the main thread before the event loop. It
// never waits: the back end comes up in a background task.
void setup_app(Shell& shell, Runtime& runtime);

}  // namespace kelo
