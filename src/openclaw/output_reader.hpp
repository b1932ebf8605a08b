#pragma once
// Copies a gateway child's standard output or error into the log, one line at
// a time, under the instance's name.
#include "core/runtime.hpp"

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

// Takes ownership of `fd` (the read end of the pipe) and runs as a detached
// task on `ex` until the stream ends or a read fails.
void pipe_gateway_output(asio::any_io_executor ex, std::string instance_name, int fd, OutputStream stream);

}  // namespace kelo::openclaw
