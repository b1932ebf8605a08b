#pragma once
// Starting the program anew from the window, for a start-up that failed: a
// small child of this process waits until this process has ended, then runs
// the program again with the same arguments. Waiting for the end matters: a
// new instance started while this one still holds the single-instance lock
// would hand its arguments to the dying one and end at once.
#include "core/result.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kelo {

// Forks the waiting child and returns at once. The child keeps only the
// standard streams (stdin reads /dev/null), leaves this process's session,
// waits for this process to end and then runs `program` with `args` (the
// program path first) in this process's working folder and environment.
Status start_after_exit(const std::filesystem::path& program, const std::vector<std::string>& args);

// The running program's own file, as the kernel names it.
std::filesystem::path own_program();

// What the relaunch command reaches: starts the program anew and ends this
// process; fails, leaving this process as it is, when nothing could be started.
struct Relauncher {
  std::function<Status()> relaunch;
};

}  // namespace kelo
