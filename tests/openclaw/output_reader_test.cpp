/*
 * Checks how a gateway's raw output becomes lines, from the pure splitting rules up to real pipes
 * read in the background. The splitter is fed chunks by hand. The pipe tests write to one end of a
 * pipe and let the runtime read the other, so they have to wait for results rather than expect
 * them right after the write. The tail keeps the last useful lines, and one tail can be shared by
 * several streams, whose ends it waits for.
 */
#include "openclaw/output_reader.hpp"

#include "fakes/test_runtime.hpp"
#include "core/logging.hpp"
#include "support/async.hpp"

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <unistd.h>

#include <thread>

namespace kelo::openclaw {
namespace {

TEST(OutputLines, SplitTable) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  // Exactly at the limit, so this line must come out whole. The 5,000-byte one loses its last 904
  // bytes, and they must not show up as a line of their own, even when the line arrives in two
  // chunks.
  const std::string a4096(4096, 'a');
  const std::string a5000(5000, 'a');
  // 4,095 ASCII bytes then a 2-byte character: the cut falls inside it.
  const std::string split_char = std::string(4095, 'b') + "\xc3\xa9" + "tail";
  const Case cases[] = {
      {{"hello\r\n"}, {"hello"}},
      {{"\n"}, {""}},
      {{"a\nb"}, {"a", "b"}},
      {{"par", "tial\nrest", "\n"}, {"partial", "rest"}},
      {{a4096 + "\n"}, {a4096}},
      {{a5000 + "\n"}, {a4096}},
      {{a5000.substr(0, 3000), a5000.substr(3000) + "\n"}, {a4096}},
      {{split_char + "\n"}, {std::string(4095, 'b')}},
      {{"bad \xff byte\nnext\n"}, {"bad \xef\xbf\xbd byte", "next"}},
  };
  for (const auto& c : cases) {
    OutputLineSplitter s;
    std::vector<std::string> got;
    for (const auto& chunk : c.chunks) {
      for (auto& l : s.feed(chunk)) got.push_back(l);
    }
    // Yields a line only when text follows the last newline: "a\nb" gives "b" here, while
    // "hello\r\n" has nothing left.
    if (auto last = s.finish()) got.push_back(*last);
    EXPECT_EQ(got, c.lines) << c.chunks[0].substr(0, 20);
  }
}

TEST(OutputLines, PipeLinesReachTheLogWithLevelAndPrefix) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  // The empty line ending keeps the sink's strings free of a trailing newline, so they compare
  // exactly below.
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%l %v", spdlog::pattern_time_type::local, ""));
  auto logger = log::get("openclaw");
  logger->sinks().push_back(sink);
  logger->set_level(spdlog::level::trace);
  test::TestRuntime rt;
  int out[2], err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  pipe_gateway_output(rt.rt.executor(), "executor", out[0], OutputStream::Stdout);
  pipe_gateway_output(rt.rt.executor(), "orchestrator", err[0], OutputStream::Stderr);
  // "last" has no newline, so it is logged only once the write end is closed.
  std::string o = "ready\n\xff\xfe\nlast", e = "hello\r\n";
  ASSERT_EQ(::write(out[1], o.data(), o.size()), static_cast<ssize_t>(o.size()));
  ASSERT_EQ(::write(err[1], e.data(), e.size()), static_cast<ssize_t>(e.size()));
  ::close(out[1]);
  ::close(err[1]);
  std::vector<std::string> lines;
  // The pipes are read on the runtime's side; this polls for up to about 2.5 s and stops at four
  // lines.
  for (int i = 0; i < 500 && lines.size() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lines = sink->last_formatted();
  }
  // Takes off the sink added above, which must still be the last one.
  logger->sinks().pop_back();
  // The two pipes have no fixed order between them, so both lists are sorted.
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> want = {"info [executor] last", "info [executor] ready",
                                   "info [executor] \xef\xbf\xbd\xef\xbf\xbd", "warning [orchestrator] hello"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want);
}

// What an early exit's error quotes: the last lines that say something, each
// cut short on a character boundary.
TEST(OutputTail, KeepsTheLastLinesThatSaySomething) {
  struct Case {
    const char* name;
    std::vector<std::string> added;
    std::vector<std::string> kept;
  };
  std::vector<std::string> many, last;
  for (int i = 0; i < 25; ++i) many.push_back("line " + std::to_string(i));
  // Needs kLines to be at most 25, the number of lines made above.
  last.assign(many.end() - OutputTail::kLines, many.end());
  // The two-byte character starts on the last allowed byte, so it is dropped whole and kLineBytes
  // - 1 bytes remain.
  const std::string long_line = std::string(OutputTail::kLineBytes - 1, 'a') + "\xc3\xa9" + "rest";
  const Case cases[] = {
      {"blank lines dropped", {"", "Error: boom", "   ", "\t", "at main"}, {"Error: boom", "at main"}},
      {"only the last ones", many, last},
      {"long line cut before a split character", {long_line}, {std::string(OutputTail::kLineBytes - 1, 'a')}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    OutputTail tail;
    for (const auto& l : c.added) tail.add(l);
    EXPECT_EQ(tail.lines(), c.kept) << c.name;
  }
}

TEST(OutputTail, EndsWhenEveryStreamHasEnded) {
  test::TestRuntime rt;
  ManualClock clock;
  auto tail = std::make_shared<OutputTail>();
  int out[2], err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  pipe_gateway_output(rt.rt.executor(), "executor", out[0], OutputStream::Stdout, tail);
  pipe_gateway_output(rt.rt.executor(), "executor", err[0], OutputStream::Stderr, tail);
  const std::string o = "first\nsecond", e = "oops\n";
  ASSERT_EQ(::write(out[1], o.data(), o.size()), static_cast<ssize_t>(o.size()));
  ::close(out[1]);
  // One stream still open: the wait gives up at its limit.
  auto waiting = rt.start(tail->wait_ended(clock, std::chrono::seconds(2)));
  // The wait must have set its timer before the clock moves; otherwise the advance could come too
  // early and get() would block.
  ASSERT_TRUE(test::eventually([&] { return clock.pending_timers() > 0; }));
  clock.advance(std::chrono::seconds(2));
  EXPECT_FALSE(waiting.get());
  ASSERT_EQ(::write(err[1], e.data(), e.size()), static_cast<ssize_t>(e.size()));
  ::close(err[1]);
  // Nobody moves the clock now, so only the end of both streams can finish this wait.
  EXPECT_TRUE(rt.run(tail->wait_ended(clock, std::chrono::hours(1))));
  auto lines = tail->lines();
  // The streams are read side by side: each one's lines keep their order.
  std::vector<std::string> stdout_lines;
  // "oops" may land anywhere among the stdout lines, so it is left out of the order check and
  // counted by the size check.
  for (const auto& l : lines) {
    if (l != "oops") stdout_lines.push_back(l);
  }
  EXPECT_EQ(stdout_lines, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(lines.size(), 3u);
}

}  // namespace
}  // namespace kelo::openclaw
