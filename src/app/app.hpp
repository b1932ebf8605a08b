#pragma once
// The program entry and the application builder.
#include "core/dispatcher.hpp"
#include "core/runtime.hpp"
#include "platform/shell.hpp"

#include <functional>
#include <string>
#include <vector>

namespace kelo {

// Puts every command the window may call into the dispatcher.
using CommandRegistration = std::function<void(Dispatcher&)>;

// Assembles the shell (plug-ins, setup hook, command handler with the
// commands `register_commands` puts in), builds the application context on its
// own thread and runs the event loop. Returns the loop's exit code.
int run_app(Shell& shell, Runtime& runtime, const CommandRegistration& register_commands);

// What the program's own arguments ask for. The program takes no options of
// its own beyond these: other arguments (a `kelo://` link the desktop opens
// it with) go to the window as they are.
struct CommandLine {
  enum class Action { run, help, version, refuse };
  Action action = Action::run;
  // For `refuse`: the error in words, e.g. "unknown option '--x'".
  std::string error;
};
// `args` as the program got them, its own path first.
CommandLine read_command_line(const std::vector<std::string>& args);
// The text `--help` prints.
std::string usage_text();

// Reads the arguments first: help, the version or a refusal are printed
// without starting anything (exit 0, 0 and 2). Otherwise logging, then
// run_app; flushes the log when the run returns.
int program_main(const std::vector<std::string>& args, const CommandRegistration& register_commands);

}  // namespace kelo
