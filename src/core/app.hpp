#pragma once
// The program entry and the application builder.
#include "core/runtime.hpp"
#include "platform/shell.hpp"

namespace kelo {

// Assembles the shell (plug-ins, setup hook, command handler), builds the
// application context on its own thread and runs the event loop. Returns the
// loop's exit code.
int run_app(Shell& shell, Runtime& runtime);

// Logging first, then run_app; flushes the log when the run returns.
int program_main();

}  // namespace kelo
