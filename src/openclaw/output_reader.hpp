#pragma once
// Copies a gateway child's standard output or error into the log, one line at
// a time, under the instance's name, and keeps the last of them for the
// error that reports a gateway which exited before it was ready.
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::openclaw {

enum class OutputStream { Stdout, Stderr };

// Splits a byte stream into log lines: a line ends at a line feed (a carriage
// return before it is dropped), is cut to at most 4,096 bytes on a character
// boundary, and bytes that aren't UTF-8 become U+FFFD, so odd output never
// stops the copy.
class OutputLineSplitter {
 public:
  static constexpr std::size_t kMaxLineBytes = 4096;
  std::vector<std::string> feed(std::string_view bytes);
  // The last line when the stream ended without a line feed.
  std::optional<std::string> finish();
  static std::string clean_line(std::string_view raw);

 private:
  std::string pending_;
};

// The last lines a child wrote on its streams, in the order they were read:
// at most `kLines` lines that are not blank, each cut to `kLineBytes` on a
// character boundary, so an error that quotes them stays short. Each line
// read, blank or not, also notifies `heard` when there is one: a starting
// child's output is the moment to look at it again.
class OutputTail {
 public:
  static constexpr std::size_t kLines = 20;
  static constexpr std::size_t kLineBytes = 300;

  explicit OutputTail(std::size_t streams = 2, std::shared_ptr<Notifier> heard = nullptr)
      : open_streams_(streams), heard_(std::move(heard)) {}
  void add(std::string_view line);
  void stream_ended();
  // True once every stream has ended, waiting at most `limit` for that.
  Task<bool> wait_ended(Clock& clock, Clock::Steady::duration limit);
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex m_;
  std::deque<std::string> lines_;
  std::size_t open_streams_;
  Notifier ended_;
  const std::shared_ptr<Notifier> heard_;
};

// Takes ownership of `fd` (the read end of the pipe) and runs as a detached
// task on `ex` until the stream ends or a read fails. With a tail, each line
// goes there too, and the stream's end is reported to it.
void pipe_gateway_output(asio::any_io_executor ex, std::string instance_name, int fd, OutputStream stream,
                         std::shared_ptr<OutputTail> tail = nullptr);

}  // namespace kelo::openclaw
