#pragma once
// The gateway runs that belong to task-queue rows, shared between the queue
// executor (which records them), the runtime relay (which reads them and keeps
// their text) and the run completion (which empties them). Keyed by run id.
#include "core/sync.hpp"

#include <cstddef>
#include <string>
#include <unordered_map>

namespace kelo {

struct QueueRun {
  std::string row_id;
  // The row's resource lane is "mobile": its run speaks to the front-end like
  // any other; every other queue run is silent.
  bool mobile = false;
};

struct QueueRuns {
  AsyncMutex mutex;
  std::unordered_map<std::string, QueueRun> runs;
};

// The latest assistant text of each queue run, at most kQueueRunTextChars.
struct QueueRunTexts {
  AsyncMutex mutex;
  std::unordered_map<std::string, std::string> texts;
};

inline constexpr std::size_t kQueueRunTextChars = 20'000;
inline constexpr std::size_t kRunTextChars = 500;

}  // namespace kelo
