/*
 * Reads a child's output pipe until it ends, cuts the bytes into lines, logs them and hands them
 * to the optional tail. The splitter holds an unfinished line between reads. The tail is shared by
 * the readers and whoever waits for them, so a mutex guards its lines and stream count.
 */
#include "openclaw/output_reader.hpp"

#include "core/logging.hpp"
#include "core/text.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>

#include <array>

namespace kelo::openclaw {

std::string OutputLineSplitter::clean_line(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  std::string out;
  out.reserve(std::min(raw.size(), kMaxLineBytes));
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::string ch;
    text::append_utf8(ch, text::decode_utf8(raw, pos));
    // The limit applies to the cleaned text, as bad bytes grow to a three-byte U+FFFD. At 4,095
    // bytes a two-byte character would make 4,097, so it is left off whole.
    if (out.size() + ch.size() > kMaxLineBytes) break;  // cut on a character boundary
    out += ch;
  }
  return out;
}

// Feeding "ab" returns nothing; feeding "c\r\nd" next returns "abc" and keeps "d".
std::vector<std::string> OutputLineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  for (;;) {
    auto nl = bytes.find('\n');
    if (nl == std::string_view::npos) break;
    if (pending_.empty()) {
      lines.push_back(clean_line(bytes.substr(0, nl)));
    } else {
      pending_.append(bytes.substr(0, nl));
      lines.push_back(clean_line(pending_));
      pending_.clear();
    }
    bytes.remove_prefix(nl + 1);
  }
  // Only the first 4 KiB (plus a character's worth) of a line is ever logged:
  // keep no more than that of an endless line.
  std::size_t room = kMaxLineBytes + 8 > pending_.size() ? kMaxLineBytes + 8 - pending_.size() : 0;
  // Bytes beyond the room are dropped: with 4,000 pending, at most 104 more are kept.
  pending_.append(bytes.substr(0, std::min(room, bytes.size())));
  return lines;
}

std::optional<std::string> OutputLineSplitter::finish() {
  // Output that ended with a line feed leaves nothing pending, so no extra blank line appears.
  if (pending_.empty()) return std::nullopt;
  auto line = clean_line(pending_);
  pending_.clear();
  return line;
}

void OutputTail::add(std::string_view line) {
  if (!text::trim(line).empty()) {
    std::lock_guard lk(m_);
    if (lines_.size() == kLines) lines_.pop_front();
    lines_.emplace_back(text::cut_bytes(line, kLineBytes));
  }
  if (heard_) heard_->notify();
}

void OutputTail::stream_ended() {
  bool all = false;
  {
    std::lock_guard lk(m_);
    // Only the call that takes the count from one to zero notifies; the check keeps further calls
    // from wrapping it.
    if (open_streams_ > 0) all = --open_streams_ == 0;
  }
  if (all) ended_.notify();
}

Task<bool> OutputTail::wait_ended(Clock& clock, Clock::Steady::duration limit) {
  {
    // The lock ends with this block, so it is not held while the coroutine is suspended.
    std::lock_guard lk(m_);
    if (open_streams_ == 0) co_return true;
  }
  // The one notification is kept when it comes before the wait begins.
  co_return co_await ended_.wait_for(clock, limit);
}

std::vector<std::string> OutputTail::lines() const {
  std::lock_guard lk(m_);
  return {lines_.begin(), lines_.end()};
}

namespace output_reader_detail {

// The arguments are taken by value because the detached task outlives the call that starts it.
Task<void> read_pipe(std::string name, int fd, OutputStream stream, std::shared_ptr<OutputTail> tail) {
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor pipe(ex, fd);
  auto logger = log::get("openclaw");
  OutputLineSplitter splitter;
  std::array<char, 8192> buf;
  auto emit = [&](const std::string& line) {
    if (stream == OutputStream::Stdout) {
      logger->info("[{}] {}", name, line);
    } else {
      logger->warn("[{}] {}", name, line);
    }
    if (tail) tail->add(line);
  };
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // Bytes are handled before the error is looked at, so data that came with it is not lost.
    if (n > 0) {
      for (const auto& line : splitter.feed(std::string_view(buf.data(), n))) emit(line);
    }
    if (ec) break;
  }
  // The unfinished line goes out before the end is reported, so wait_ended returns true only once
  // the tail has it.
  if (auto last = splitter.finish()) emit(*last);
  if (tail) tail->stream_ended();
}

}  // namespace output_reader_detail

void pipe_gateway_output(asio::any_io_executor ex, std::string instance_name, int fd, OutputStream stream,
                         std::shared_ptr<OutputTail> tail) {
  spawn_detached(ex, output_reader_detail::read_pipe(std::move(instance_name), fd, stream, std::move(tail)));
}

}  // namespace kelo::openclaw
