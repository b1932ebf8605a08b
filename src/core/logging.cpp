/*
 * Turns a log call into one masked line in a file named by UTC date, written off the calling
 * thread. A logger from get() hands its record to the shared WriterSink, which formats it on the
 * caller's thread and pushes the line to the Writer; the Writer's own thread drains the queue in
 * batches through DailyFile. The filter takes effect as the level set on each logger, so init()
 * sets the levels again on loggers handed out earlier. One mutex guards the process-wide state,
 * another the queue. Releasing the active Guard detaches the writer, writes out the queue and
 * joins the thread.
 */
#include "core/logging.hpp"

#include <fmt/format.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace kelo::log {

namespace {

// Ignores case, so "WARN" and "warning" both give Warn. An empty result is how Filter::parse tells
// a target from a level.
std::optional<Level> parse_level(std::string_view s) {
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "off") return Level::Off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Spaces and "=" are not accepted, so an item such as "my app" makes the whole filter text
// invalid.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: return spdlog::level::off;
  }
  return spdlog::level::off;
}

Level from_spd(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    // Level has nothing above Error, so critical records are shown as ERROR.
    case spdlog::level::err:
    case spdlog::level::critical: return Level::Error;
    default: return Level::Off;
  }
}

std::string utc_date(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // Half a second before the epoch may convert to 0; stepping back to -1 dates it 1969-12-31
  // instead of 1970-01-01.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;  // floor for times before a whole second
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // Formatted into a string of its own length: no field can be cut short.
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

// Reads the items from left to right; one bad item rejects the whole text, while empty items are
// skipped. "kelo=debug,info" gives one directive, kelo at Debug, and the fallback Info. Text with
// no item at all, such as "" or ",", gives no filter.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  bool any = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string_view item = trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // After the last item start moves past the end, which is what stops the loop. With "a," it
    // becomes 2, equal to the size, and one more round sees an empty item.
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      // Levels are tried before targets, so a bare "debug" is never taken as a target name. When
      // several bare levels are given, the last one stands.
      if (auto lvl = parse_level(item)) {
        f.fallback_ = *lvl;
      } else if (valid_target(item)) {
        f.directives_.push_back({std::string(item), Level::Trace});  // a bare target enables everything in it
      } else {
        return std::nullopt;
      }
    } else {
      auto target = trim(item.substr(0, eq));
      auto lvl = parse_level(trim(item.substr(eq + 1)));
      if (!lvl || !valid_target(target)) return std::nullopt;
      f.directives_.push_back({std::string(target), *lvl});
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return f;
}

// The dereference relies on this literal parsing; check any edit to it against the rules in parse.
Filter Filter::default_filter() { return *parse("kelo=debug,info"); }

Filter Filter::from_env() {
  if (const char* v = std::getenv("SPDLOG_LEVEL")) {
    if (auto f = parse(v)) return *f;
  }
  return default_filter();
}

Level Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // The prefix need not end at a "::" boundary: "kelo" matches "kelo_lib::x" as well. Two
    // matching targets of equal length are the same text, and >= lets the later one win, so
    // "kelo=debug,kelo=warn" gives Warn.
    if (target.starts_with(d.target) && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  return best ? best->level : fallback_;
}

namespace {

constexpr std::string_view kMasked = "[REDACTED]";
constexpr std::string_view kSecretNames[] = {"refresh_token", "access_token",     "id_token",  "client_secret",
                                             "code_verifier", "client_assertion", "assertion", "password",
                                             "code",          "token"};

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }
bool jwt_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }
// Where a form or query value ends.
bool value_end(char c) {
  return c == '&' || c == '"' || c == '\'' || c == '<' || c == '>' || c == ',' || c == ';' || c == ')' ||
         std::isspace(static_cast<unsigned char>(c));
}

// Only the text is lowercased, so word must be given in lower case. at must not exceed the text's
// size, or the subtraction wraps around.
bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (std::tolower(static_cast<unsigned char>(text[at + k])) != word[k]) return false;
  }
  return true;
}

// The end of a JWT starting at `at` (three base64url segments, the first
// two not short), or `at` when there is none.
std::size_t jwt_end(std::string_view text, std::size_t at) {
  std::size_t i = at;
  for (int segment = 0; segment < 3; ++segment) {
    std::size_t start = i;
    while (i < text.size() && jwt_char(text[i])) ++i;
    // Four characters are the least for the first two segments; the third may be empty, so
    // "eyJhbGci.eyJzdWI." counts as a token in full.
    if (segment < 2 && i - start < 4) return at;
    if (segment < 2) {
      if (i >= text.size() || text[i] != '.') return at;
      ++i;
    }
  }
  return i;
}

// The secret name written at `at`, or empty.
std::string_view secret_name_at(std::string_view text, std::size_t at) {
  // The first listed name that matches is returned, so "code_verifier" has to stand before "code".
  // The other way round, "code" would match first, masked_member would see the "_" after it and
  // give up, and the verifier would stay readable.
  for (auto name : kSecretNames) {
    if (text.substr(at, name.size()) == name) return name;
  }
  return {};
}

bool log_blank(char c) { return c == ' ' || c == '\t'; }

// Where the value of the secret `name` written at `at` lies, when a value
// follows it: name=value (spaces around "=" allowed; the value bare or in
// either quote), or a quoted member ("name": "…", 'name': '…', or \"name\":
// \"…\" inside a quoted text) whose value is quoted.
struct MaskedValue {
  std::size_t value_start;
  std::size_t value_end;  // the closing quote, or the end of the bare value
};
// Steps past the name, its closing quote if it has one, the separator and any blanks, then finds
// the value. The range leaves the value's quotes out, so they survive masking: password="x"
// becomes password="[REDACTED]".
std::optional<MaskedValue> masked_member(std::string_view text, std::size_t at, std::string_view name) {
  std::size_t j = at + name.size();
  if (j < text.size() && word_char(text[j])) return std::nullopt;  // a longer word
  const char open = at > 0 ? text[at - 1] : '\0';
  const bool quoted_name = open == '"' || open == '\'';
  const bool escaped = quoted_name && at > 1 && text[at - 2] == '\\';
  bool closed = false;
  // A quote before the name may belong to a longer text. In "code=abc" no quote follows the name,
  // so closed stays false and the value is read bare, up to the final quote.
  if (quoted_name) {
    std::size_t k = j;
    if (escaped && k < text.size() && text[k] == '\\') ++k;
    if (k < text.size() && text[k] == open) {
      j = k + 1;
      closed = true;
    }
  }
  while (j < text.size() && log_blank(text[j])) ++j;
  if (j >= text.size()) return std::nullopt;
  const char separator = text[j];
  // "name: value" unquoted is prose ("exit code: 1"); a member's name is quoted.
  if (separator != '=' && !(separator == ':' && closed)) return std::nullopt;
  ++j;
  while (j < text.size() && log_blank(text[j])) ++j;
  // A value in quotes: escaped ones inside an escaped member.
  if (escaped && j + 1 < text.size() && text[j] == '\\' && text[j + 1] == '"') {
    // With no closing \" the rest of the text is taken as the value, which masks too much rather
    // than too little.
    std::size_t end = text.find("\\\"", j + 2);
    return MaskedValue{j + 2, end == std::string_view::npos ? text.size() : end};
  }
  if (j < text.size() && (text[j] == '"' || text[j] == '\'')) {
    const char quote = text[j];
    std::size_t end = j + 1;
    while (end < text.size() && text[end] != quote) {
      // Steps over an escaped character, so a \" inside the value does not end it. A quote that is
      // never closed runs to the end of the text.
      if (text[end] == '\\' && end + 1 < text.size()) ++end;
      ++end;
    }
    return MaskedValue{j + 1, std::min(end, text.size())};
  }
  if (separator == ':') return std::nullopt;  // a number, true, null: no secret
  std::size_t end = j;
  while (end < text.size() && !value_end(text[end])) ++end;
  // An empty bare value, as in "code=&x=1", leaves nothing to mask.
  if (end == j) return std::nullopt;
  return MaskedValue{j, end};
}

}  // namespace

namespace {

// Copies the text character by character and, at each word start, tries a JWT, then a bearer
// token, then a secret name. A match writes the mask and moves i past the value, so the value
// itself is not scanned again.
std::string mask_once(std::string_view text) {
  // Most lines carry nothing of the kind: copied as they are.
  if (text.find_first_of("=:") == std::string_view::npos && text.find("eyJ") == std::string_view::npos &&
      text.find("earer") == std::string_view::npos && text.find("EARER") == std::string_view::npos) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Keeps a name inside a longer word from matching: the "code" in "barcode=5" follows a word
    // character and is left alone.
    const bool at_word_start = i == 0 || !word_char(text[i - 1]);
    if (at_word_start && text.compare(i, 3, "eyJ") == 0) {
      if (std::size_t end = jwt_end(text, i); end != i) {
        out.append(kMasked);
        i = end;
        continue;
      }
    }
    if (at_word_start && starts_with_nocase(text, i, "bearer")) {
      std::size_t j = i + 6;
      std::size_t spaces = j;
      while (j < text.size() && text[j] == ' ') ++j;
      std::size_t value = j;
      while (j < text.size() && !value_end(text[j])) ++j;
      // A challenge's parameter (Bearer error="...") is no token.
      const bool parameter = j < text.size() && text[j] == '"' && text.substr(value, j - value).find('=') != std::string_view::npos;
      // At least one space and one value character must follow the word, so "bearers" is left as
      // it is. The word and its spaces are copied unchanged, giving "Bearer [REDACTED]".
      if (j > value && value > spaces && !parameter) {
        out.append(text.substr(i, value - i));
        out.append(kMasked);
        i = j;
        continue;
      }
    }
    if (at_word_start) {
      if (auto name = secret_name_at(text, i); !name.empty()) {
        if (auto masked = masked_member(text, i, name)) {
          out.append(text.substr(i, masked->value_start - i));
          out.append(kMasked);
          // For a quoted value this is the closing quote, which the next round copies like other
          // text.
          i = masked->value_end;
          continue;
        }
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

}  // namespace

std::string mask_credentials(std::string_view text) {
  // A mask can make a new word start beside it, which a further pass reads:
  // passes until nothing changes, so that a masked line masks to itself.
  std::string out = mask_once(text);
  // The cap bounds the work on a line that keeps changing: nine passes at most, counting the one
  // above.
  for (int pass = 0; pass < 8; ++pass) {
    std::string again = mask_once(out);
    if (again == out) break;
    out = std::move(again);
  }
  return out;
}

std::string escape_line_breaks(std::string_view message) {
  std::size_t i = 0;
  // Gives the number of bytes to replace at a position, or 0 for none. The size checks keep a
  // sequence cut off at the end of the message from being read past; its bytes are copied as they
  // are.
  auto needs = [&](std::size_t at) {
    const auto c = static_cast<unsigned char>(message[at]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return 1;
    // U+0085, U+2028 and U+2029 break lines in some readers.
    if (c == 0xc2 && at + 1 < message.size() && static_cast<unsigned char>(message[at + 1]) == 0x85) return 2;
    if (c == 0xe2 && at + 2 < message.size() && static_cast<unsigned char>(message[at + 1]) == 0x80 &&
        (static_cast<unsigned char>(message[at + 2]) == 0xa8 || static_cast<unsigned char>(message[at + 2]) == 0xa9)) {
      return 3;
    }
    return 0;
  };
  for (; i < message.size(); ++i) {
    if (needs(i)) break;
  }
  if (i == message.size()) return std::string(message);
  // Everything before the first hit needs no change and is taken over in one piece.
  std::string out(message.substr(0, i));
  while (i < message.size()) {
    const int n = needs(i);
    if (n == 0) {
      out.push_back(message[i++]);
      continue;
    }
    const auto c = static_cast<unsigned char>(message[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (n == 1) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (n == 2) {
      out += "\\u{85}";
    } else {
      out += static_cast<unsigned char>(message[i + 2]) == 0xa8 ? "\\u{2028}" : "\\u{2029}";
    }
    i += static_cast<std::size_t>(n);
  }
  return out;
}

std::string format_line(std::chrono::system_clock::time_point t, Level level, std::string_view target,
                        std::string_view message) {
  using namespace std::chrono;
  // Rounding down keeps the fraction from going negative: a time 0.25 s before the epoch gives
  // second -1 and 750000 microseconds.
  auto secs = floor<seconds>(t);
  auto micros = duration_cast<microseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // Indexed by the numeric value of Level, so the order must follow the enum. The padding to five
  // characters keeps the targets aligned.
  static constexpr const char* kNames[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "  OFF"};
  char head[64];
  std::snprintf(head, sizeof head, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ %s ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros),
                kNames[static_cast<int>(level)]);
  std::string line(head);
  line.append(target);
  line.append(": ");
  // Masking has to come first, because a real line break ends a bare value. In "code=abc",
  // newline, "next", only abc is masked; with the break already escaped, "next" would be taken for
  // part of the value.
  line.append(escape_line_breaks(mask_credentials(message)));
  line.push_back('\n');
  return line;
}

// ---- DailyFile -------------------------------------------------------------

DailyFile::DailyFile(std::filesystem::path dir, std::string prefix) : dir_(std::move(dir)), prefix_(std::move(prefix)) {}

DailyFile::~DailyFile() {
  if (file_) std::fclose(file_);
}

std::filesystem::path DailyFile::path_for(std::chrono::system_clock::time_point t) const {
  return dir_ / (prefix_ + "." + utc_date(t));
}

void DailyFile::write(std::chrono::system_clock::time_point t, std::string_view line) {
  std::string date = utc_date(t);
  // The open file serves until a line with another date comes. As open_date_ is set before the
  // open, a failed open is not tried again for each line of that day. Lines may go back across
  // midnight: the earlier day's file is then reopened and appended to.
  if (date != open_date_) {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    open_date_ = date;
    auto path = path_for(t);
    // The log holds task texts, addresses and the arguments of approved calls:
    // its owner's alone, also a file an earlier version left open to others.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    // The mode given to open applies only to a file it creates, so an existing one is narrowed
    // here, 0644 to 0600 for example. The mask can only take permissions away, and files of
    // another owner are left alone.
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
      (void)::fchmod(fd, st.st_mode & 0600);
    }
    file_ = fd >= 0 ? ::fdopen(fd, "ab") : nullptr;
    // After a successful fdopen the stream owns the descriptor and fclose closes it; after a
    // failed one it must be closed here or it leaks.
    if (!file_ && fd >= 0) ::close(fd);
    if (!file_) {
      // The flag carries over from day to day, so repeated failures are reported once; a
      // successful open resets it.
      if (!using_stderr_) {
        std::fprintf(stderr, "kelo: cannot open log file %s: %s; logging to standard error instead\n", path.c_str(),
                     std::strerror(errno));
      }
      using_stderr_ = true;
    } else {
      using_stderr_ = false;
    }
  }
  std::FILE* out = file_ ? file_ : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
}

void DailyFile::flush() {
  if (file_) std::fflush(file_);
}

// ---- Writer ----------------------------------------------------------------

struct Writer::Impl {
  // Touched by the writer thread alone once that runs, which is why file writes need no lock.
  std::unique_ptr<DailyFile> file;
  std::size_t capacity;
  // Guards queue, paused and stopping. The drop counter is atomic so that dropped() can read it
  // without the lock.
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::pair<std::chrono::system_clock::time_point, std::string>> queue;
  bool paused;
  bool stopping = false;
  std::atomic<std::uint64_t> dropped{0};
  std::thread thread;

  void run() {
    std::unique_lock lk(m);
    for (;;) {
      // stopping overrides paused, so a writer that was never resumed still writes out its queue
      // when it is stopped.
      cv.wait(lk, [&] { return stopping || (!paused && !queue.empty()); });
      // Taking the whole queue at once keeps the lock short. A moved-from deque has no specified
      // content, hence the clear.
      auto batch = std::move(queue);
      queue.clear();
      // Read under the same lock as the batch was taken. push refuses lines once stopping is set,
      // so a batch taken with done true is the last. If the stop comes during the writes below,
      // done is still false and another round picks up the rest.
      bool done = stopping;
      // File output happens without the lock, so a slow disk does not hold up threads calling
      // push.
      lk.unlock();
      for (auto& [t, line] : batch) file->write(t, line);
      file->flush();
      lk.lock();
      if (done && queue.empty()) return;
    }
  }
};

Writer::Writer(std::unique_ptr<DailyFile> file, std::size_t capacity, bool start_paused)
    : impl_(std::make_unique<Impl>()) {
  impl_->file = std::move(file);
  impl_->capacity = capacity;
  impl_->paused = start_paused;
  // Started last, since run() reads the fields set above. The raw pointer stays valid because the
  // destructor joins the thread before impl_ is freed.
  impl_->thread = std::thread([i = impl_.get()] { i->run(); });
}

Writer::~Writer() { flush_and_stop(); }

bool Writer::push(std::chrono::system_clock::time_point t, std::string line) {
  {
    std::lock_guard lk(impl_->m);
    // Only waiting lines count towards the capacity, not the batch being written. Lines pushed
    // after a stop are counted as dropped too.
    if (impl_->stopping || impl_->queue.size() >= impl_->capacity) {
      impl_->dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    impl_->queue.emplace_back(t, std::move(line));
  }
  impl_->cv.notify_one();
  return true;
}

std::uint64_t Writer::dropped() const { return impl_->dropped.load(); }

void Writer::resume() {
  {
    std::lock_guard lk(impl_->m);
    impl_->paused = false;
  }
  impl_->cv.notify_one();
}

void Writer::flush_and_stop() {
  {
    std::lock_guard lk(impl_->m);
    // A repeated call does nothing, so the destructor can follow an explicit stop.
    if (impl_->stopping) return;
    impl_->stopping = true;
  }
  impl_->cv.notify_one();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// ---- process-wide installation ----------------------------------------------

namespace {

struct Global {
  // Not recursive, and WriterSink::log takes it: logging through one of these loggers while
  // holding it would deadlock.
  std::mutex m;
  Filter filter = Filter::default_filter();
  bool installed = false;
  // Shared, so that a sink call already holding a copy can finish after Guard::release has taken
  // this one away.
  std::shared_ptr<Writer> writer;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

Global& global() {
  static Global* g = new Global();  // lives until exit; loggers may be used by late threads
  return *g;
}

class WriterSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    std::shared_ptr<Writer> w;
    {
      std::lock_guard lk(global().m);
      // Only the pointer is copied under the lock; masking and formatting run outside it, so
      // logging threads do not wait on each other for that work. If the writer is stopped in
      // between, push refuses the line.
      w = global().writer;
    }
    if (!w) return;
    w->push(msg.time, format_line(msg.time, from_spd(msg.level), std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                  std::string_view(msg.payload.data(), msg.payload.size())));
  }
  // The writer thread flushes after each batch, and format_line fixes the layout, so spdlog's
  // flush and pattern calls have no effect here.
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

std::shared_ptr<spdlog::sinks::sink> shared_sink() {
  static auto sink = std::make_shared<WriterSink>();
  return sink;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& g = global();
  // Held from lookup to insertion, so two threads asking for the same new target get the same
  // logger.
  std::lock_guard lk(g.m);
  auto it = g.loggers.find(std::string(target));
  if (it != g.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), shared_sink());
  logger->set_level(to_spd(g.filter.level_for(target)));
  logger->flush_on(spdlog::level::off);
  g.loggers.emplace(std::string(target), logger);
  return logger;
}

Result<Guard> init(const std::filesystem::path& dir, Filter filter) {
  auto& g = global();
  {
    std::lock_guard lk(g.m);
    // installed is not reset when the Guard is released, so init() cannot be used a second time in
    // the process, even after a shutdown.
    if (g.installed) return Error{"a global logger has already been installed"};
    g.installed = true;
    g.filter = filter;
    g.writer = std::make_shared<Writer>(std::make_unique<DailyFile>(dir, "kelo.log"));
    // Loggers made before this point carry levels from the default filter.
    for (auto& [name, logger] : g.loggers) logger->set_level(to_spd(g.filter.level_for(name)));
  }
  // Code that logs through spdlog's default logger lands in the same file.
  auto fallback = get("spdlog");
  spdlog::set_default_logger(fallback);
  // The caller has to keep this guard: dropping it stops the writer, and later lines are
  // discarded.
  return Guard(true);
}

Guard& Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    release();
    // The source turns inactive, so its destructor does not shut logging down.
    active_ = std::exchange(o.active_, false);
  }
  return *this;
}

Guard::~Guard() { release(); }

void Guard::release() {
  if (!active_) return;
  active_ = false;
  std::shared_ptr<Writer> w;
  {
    std::lock_guard lk(global().m);
    // Moving the writer out makes later log calls find none and return early. The stop waits until
    // the lock is released, because writing out the backlog can take time and sink calls need that
    // lock.
    w = std::move(global().writer);
  }
  if (w) w->flush_and_stop();
}

}  // namespace kelo::log
