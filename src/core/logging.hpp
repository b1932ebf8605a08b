#pragma once
// Logging: loggers named by target ("kelo", "kelo_lib::<module>"), a
// directive filter ("kelo=debug,info"), and a non-blocking writer thread that
// appends to a daily UTC file "kelo.log.<date>" in the log folder.
#include "core/result.hpp"

#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::log {

enum class Level { Trace = 0, Debug, Info, Warn, Error, Off };

// A list of directives "target=level" or "level", comma separated. A
// directive's target matches by prefix; the longest matching target wins and a
// bare level applies to every other target.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view text);
  static Filter default_filter();  // "kelo=debug,info"
  // The standard variable SPDLOG_LEVEL when it is set and valid, else the default.
  static Filter from_env();

  Level level_for(std::string_view target) const;
  bool enabled(std::string_view target, Level level) const { return level >= level_for(target) && level != Level::Off; }

 private:
  struct Directive {
    std::string target;
    Level level;
  };
  std::vector<Directive> directives_;  // with a target
  Level fallback_ = Level::Off;        // from a bare level
};

// The message with the credentials a line may carry replaced by
// "[REDACTED]": the values of the names of OAuth secrets (refresh_token,
// access_token, id_token, code, client_secret, code_verifier, assertion,
// client_assertion, password, token) in every shape a line writes them —
// name=value with or without spaces and quotes ('…', "…"), and quoted
// dict or JSON members ("name": "…", 'name': '…', escaped inside a quoted
// text too) — the value after "Bearer", and anything shaped like a JWT.
// Masking a masked message changes nothing.
std::string mask_credentials(std::string_view message);

// The message with its control characters (tab aside) and the Unicode line
// separators written as escapes (\n, \r, else \u{1b}), so that it stays on
// one line.
std::string escape_line_breaks(std::string_view message);

// Formats one record the way the file shows it, credentials masked and on
// one line whatever the message holds:
// "2026-03-01T10:00:00.123456Z  INFO kelo: message".
std::string format_line(std::chrono::system_clock::time_point t, Level level, std::string_view target,
                        std::string_view message);

// The file side: appends lines to "<dir>/<prefix>.<YYYY-MM-DD>" by the UTC
// date of each line, starting a new file at the first line of a new day.
class DailyFile {
 public:
  DailyFile(std::filesystem::path dir, std::string prefix);
  ~DailyFile();
  DailyFile(const DailyFile&) = delete;
  DailyFile& operator=(const DailyFile&) = delete;

  // Falls back to standard error (saying so once) when the file can't be opened.
  void write(std::chrono::system_clock::time_point t, std::string_view line);
  void flush();
  std::filesystem::path path_for(std::chrono::system_clock::time_point t) const;

 private:
  std::filesystem::path dir_;
  std::string prefix_;
  std::string open_date_;
  std::FILE* file_ = nullptr;
  bool using_stderr_ = false;
};

// Bounded queue in front of one writer thread. push() never waits: when the
// queue is full the line is dropped and counted.
class Writer {
 public:
  static constexpr std::size_t kDefaultCapacity = 128'000;

  Writer(std::unique_ptr<DailyFile> file, std::size_t capacity = kDefaultCapacity, bool start_paused = false);
  ~Writer();  // flushes what is queued and stops the thread
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  bool push(std::chrono::system_clock::time_point t, std::string line);
  std::uint64_t dropped() const;
  void resume();  // for tests that start paused
  void flush_and_stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Held by the program entry; releasing it flushes queued lines and stops the
// writer thread.
class Guard {
 public:
  Guard() = default;
  explicit Guard(bool active) : active_(active) {}
  Guard(Guard&& o) noexcept : active_(std::exchange(o.active_, false)) {}
  Guard& operator=(Guard&& o) noexcept;
  ~Guard();
  void release();

 private:
  bool active_ = false;
};

// Installs the process-wide logging once: file writer in `dir`, the filter.
// A second call fails.
Result<Guard> init(const std::filesystem::path& dir, Filter filter);

// The logger of a target. Works before init() (lines are then dropped).
std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace kelo::log
