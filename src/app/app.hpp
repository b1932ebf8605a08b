#pragma once
// The program entry and the application builder.
#include "core/dispatcher.hpp"
#include "core/runtime.hpp"
#include "platform/shell.hpp"

#include <functional>

namespace kelo {

// Puts every command the window may call into the dispatcher.
using CommandRegistration = std::function<void(Dispatcher&)>;

// Assembles the shell (plug-ins, setup hook, command handler with the
// commands `register_commands` puts in), builds the application context on its
// own thread and runs the event loop. Returns the loop's exit code.
int run_app(Shell& shell, Runtime& runtime, const CommandRegistration& register_commands);

// Logging first, then run_app; flushes the log when the run returns.
int program_main(const CommandRegistration& register_commands);

}  // namespace kelo
