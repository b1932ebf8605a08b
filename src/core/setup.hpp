#pragma once
#include "platform/shell.hpp"

namespace kelo {

// The setup hook: runs once on the main thread before the event loop.
void setup_app(Shell& shell);

}  // namespace kelo
