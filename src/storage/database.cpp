#include "storage/database.hpp"
#include "storage/database_testing.hpp"

#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/sync.hpp"
#include "core/text.hpp"
#include "core/cron.hpp"
#include "core/flags.hpp"
#include "core/kept_copy.hpp"
#include "core/atomic_file.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace kelo::storage {

namespace database_detail {

using json = nlohmann::json;

const char* kLogTarget = "kelo_lib::storage::db";
const char* kPoolTimeout = "pool timed out while waiting for an open connection";

void add_report_functions(SQLite::Database& c);

// SQLite before 3.42 lacks the 'subsec' modifier of unixepoch(), and an insert
// relying on such a default would fail its NOT NULL check. julianday('now')
// reads the same millisecond clock, so older libraries get that form instead.
std::string now_expression() {
  if (sqlite3_libversion_number() >= 3042000) return "unixepoch('now','subsec')";
  return "((julianday('now') - 2440587.5) * 86400.0)";
}

// The file and its WAL and shared-memory companions hold task instructions and
// results: owner only. SQLite gives new companions the file's own mode, so a
// file made 0600 before the first open keeps them private; ones an earlier
// version left readable are tightened.
void make_private(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    auto p = file.string() + suffix;
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
      (void)::chmod(p.c_str(), st.st_mode & 0600);
    }
  }
}

// A column that cannot be read with the type its field asks for.
class ColumnError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

const char* storage_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

[[noreturn]] void wrong_type(const char* column, const char* expected, int found) {
  throw ColumnError(fmt::format("error reading column `{}`: expected {}, found {}", column, expected,
                                storage_type_name(found)));
}

std::optional<std::string> opt_text(SQLite::Statement& s, const char* column) {
  SQLite::Column c = s.getColumn(column);
  int t = c.getType();
  if (t == SQLITE_NULL) return std::nullopt;
  if (t != SQLITE_TEXT) wrong_type(column, "TEXT", t);
  return std::string(static_cast<const char*>(c.getBlob()), static_cast<std::size_t>(c.getBytes()));
}

std::string text_col(SQLite::Statement& s, const char* column) {
  auto v = opt_text(s, column);
  if (!v) wrong_type(column, "TEXT", SQLITE_NULL);
  return std::move(*v);
}

// A column's value as a plain integer, a 32-bit one and a real, whichever
// interface read it: `type` its storage type, `v` its value read as asked.
// A NULL read as a plain integer gives 0 (sums over no rows).
std::int64_t checked_i64(const char* column, int type, std::int64_t v) {
  if (type == SQLITE_NULL) return 0;
  if (type != SQLITE_INTEGER) wrong_type(column, "INTEGER", type);
  return v;
}

std::int32_t checked_i32(const char* column, int type, std::int64_t v) {
  v = checked_i64(column, type, v);
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    throw ColumnError(fmt::format("error reading column `{}`: {} does not fit a 32-bit integer", column, v));
  }
  return static_cast<std::int32_t>(v);
}

std::optional<double> checked_opt_f64(const char* column, int type, double v) {
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) wrong_type(column, "REAL", type);
  return v;
}

double checked_f64(const char* column, int type, double v) {
  auto checked = checked_opt_f64(column, type, v);
  if (!checked) wrong_type(column, "REAL", SQLITE_NULL);
  return *checked;
}

std::int64_t i64_col(SQLite::Statement& s, const char* column) {
  SQLite::Column c = s.getColumn(column);
  return checked_i64(column, c.getType(), c.getInt64());
}

std::int32_t i32_col(SQLite::Statement& s, const char* column) {
  SQLite::Column c = s.getColumn(column);
  return checked_i32(column, c.getType(), c.getInt64());
}

std::optional<double> opt_f64(SQLite::Statement& s, const char* column) {
  SQLite::Column c = s.getColumn(column);
  return checked_opt_f64(column, c.getType(), c.getDouble());
}

double f64_col(SQLite::Statement& s, const char* column) {
  SQLite::Column c = s.getColumn(column);
  return checked_f64(column, c.getType(), c.getDouble());
}

template <class T>
json or_null(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

void bind_opt(SQLite::Statement& s, int index, const std::optional<std::string>& v) {
  if (v) {
    s.bind(index, *v);
  } else {
    s.bind(index);
  }
}

void bind_opt(SQLite::Statement& s, int index, const std::optional<double>& v) {
  if (v) {
    s.bind(index, *v);
  } else {
    s.bind(index);
  }
}

void insert_queue_row(SQLite::Database& c, const QueueInsert& row) {
  SQLite::Statement s(c,
                      "INSERT INTO task_queue\n"
                      "(id, group_id, instruction, priority, blocked_by, resource_lane, parent_schedule_id, title,\n"
                      " own_instruction)\n"
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  s.bind(1, row.id);
  bind_opt(s, 2, row.group_id);
  s.bind(3, row.instruction);
  s.bind(4, row.priority);
  s.bind(5, row.blocked_by);
  s.bind(6, row.resource_lane);
  bind_opt(s, 7, row.parent_schedule_id);
  bind_opt(s, 8, row.title);
  bind_opt(s, 9, row.own_instruction);
  s.exec();
}

void store_job_run_times(SQLite::Database& c, const std::string& id, double last_run,
                         const std::optional<double>& next_run) {
  SQLite::Statement s(c, "UPDATE scheduler_jobs SET last_run = ?, next_run = ? WHERE id = ?");
  s.bind(1, last_run);
  bind_opt(s, 2, next_run);
  s.bind(3, id);
  s.exec();
}

QueueTask queue_task_from_row(SQLite::Statement& s) {
  QueueTask t;
  t.id = text_col(s, "id");
  t.group_id = opt_text(s, "group_id");
  t.instruction = text_col(s, "instruction");
  t.priority = i32_col(s, "priority");
  t.status = text_col(s, "status");
  t.blocked_by = text_col(s, "blocked_by");
  t.result = opt_text(s, "result");
  t.attempt = i32_col(s, "attempt");
  t.max_retries = i32_col(s, "max_retries");
  t.resource_lane = text_col(s, "resource_lane");
  t.created_at = f64_col(s, "created_at");
  t.started_at = opt_f64(s, "started_at");
  t.completed_at = opt_f64(s, "completed_at");
  t.error = opt_text(s, "error");
  t.parent_schedule_id = opt_text(s, "parent_schedule_id");
  return t;
}

// Every remaining row of a "SELECT *" on task_queue, in statement order; the
// first row that cannot be read fails the whole list.
std::vector<QueueTask> map_queue_task_rows(SQLite::Statement& s) {
  std::vector<QueueTask> out;
  while (s.executeStep()) out.push_back(queue_task_from_row(s));
  return out;
}

json scheduled_job_from_row(SQLite::Statement& s) {
  json j = json::object();
  j["id"] = text_col(s, "id");
  j["name"] = text_col(s, "name");
  j["cron_expr"] = text_col(s, "cron_expr");
  j["instruction"] = text_col(s, "instruction");
  j["skill_id"] = or_null(opt_text(s, "skill_id"));
  j["enabled"] = i32_col(s, "enabled");
  j["next_run"] = or_null(opt_f64(s, "next_run"));
  j["last_run"] = or_null(opt_f64(s, "last_run"));
  j["created_at"] = f64_col(s, "created_at");
  return j;
}

// The task's audit trail, oldest first.
json audit_trail(SQLite::Database& c, const std::string& task_id) {
  SQLite::Statement s(c, "SELECT action, details, created_at FROM audit_log WHERE task_id = ? ORDER BY id");
  s.bind(1, task_id);
  json out = json::array();
  while (s.executeStep()) {
    out.push_back(json{{"action", s.getColumn(0).getString()},
                       {"details", s.getColumn(1).isNull() ? std::string() : s.getColumn(1).getString()},
                       {"timestamp", s.getColumn(2).getDouble()}});
  }
  return out;
}

json history_entry_from_row(SQLite::Statement& s) {
  json j = json::object();
  j["id"] = text_col(s, "id");
  j["instruction"] = text_col(s, "instruction");
  j["status"] = text_col(s, "status");
  j["created_at"] = f64_col(s, "created_at");
  j["started_at"] = or_null(opt_f64(s, "started_at"));
  j["completed_at"] = or_null(opt_f64(s, "completed_at"));
  j["error"] = or_null(opt_text(s, "error"));
  return j;
}

// A page cursor names the last row of a page by its creation time (the
// double's bits, so it compares exactly) and its rowid: "<16 hex>.<hex>".
std::string page_cursor(double created_at, std::int64_t rowid) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &created_at, sizeof bits);
  return fmt::format("{:016x}.{:x}", bits, static_cast<std::uint64_t>(rowid));
}

struct CursorPoint {
  double created_at = 0;
  std::int64_t rowid = 0;
};

std::optional<CursorPoint> read_page_cursor(std::string_view text) {
  auto hex = [](std::string_view digits, std::uint64_t& out) {
    if (digits.empty() || digits.size() > 16) return false;
    out = 0;
    for (char ch : digits) {
      int v = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
      if (v < 0) return false;
      out = out << 4 | static_cast<std::uint64_t>(v);
    }
    return true;
  };
  const auto dot = text.find('.');
  std::uint64_t bits = 0, rowid = 0;
  if (dot != 16 || !hex(text.substr(0, 16), bits) || !hex(text.substr(17), rowid)) return std::nullopt;
  if (rowid > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  CursorPoint p;
  std::memcpy(&p.created_at, &bits, sizeof bits);
  if (std::isnan(p.created_at)) return std::nullopt;
  p.rowid = static_cast<std::int64_t>(rowid);
  return p;
}

std::uint32_t page_limit(std::uint32_t limit) { return std::clamp<std::uint32_t>(limit, 1, Database::kMaxPage); }

// The newest-first walk of `from` (a table with an optional condition,
// "AND"-joined after WHERE), one page of it: the columns `columns` and the
// row's rowid and created_at as page_rowid and page_created_at, at most
// `limit` + 1 rows so the caller knows whether a next page exists. The
// cursor's own creation time bounds the index range; rows sharing it are
// told apart by rowid.
SQLite::Statement page_statement(SQLite::Database& c, const std::string& columns, const std::string& from,
                                 const std::string& condition, const std::optional<CursorPoint>& after,
                                 std::uint32_t limit) {
  std::string where = condition;
  if (after) {
    if (!where.empty()) where += " AND ";
    where += "created_at <= :at AND (created_at < :at OR rowid < :rowid)";
  }
  SQLite::Statement s(c, fmt::format("SELECT rowid AS page_rowid, created_at AS page_created_at, {} FROM {}{}{}\n"
                                     "ORDER BY created_at DESC, rowid DESC LIMIT :limit",
                                     columns, from, where.empty() ? "" : " WHERE ", where));
  if (after) {
    s.bind(":at", after->created_at);
    s.bind(":rowid", after->rowid);
  }
  s.bind(":limit", static_cast<std::int64_t>(limit) + 1);
  return s;
}

std::string database_error_text(const SQLite::Exception& e) {
  if (e.getErrorCode() < 0) return e.what();  // raised by the wrapper itself
  return fmt::format("error returned from database: (code: {}) {}", e.getErrorCode(), e.what());
}

constexpr const char* kDiskFullCode = "error returned from database: (code: 13) ";  // SQLITE_FULL

// The firewall's decision log and the scheduled runs' briefings. Their times
// come from the database's clock, not SQLite's, so they follow a test's.
void create_page_tables(SQLite::Database& c) {
  c.exec(
      "CREATE TABLE IF NOT EXISTS firewall_log (\n"
      "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "  time REAL NOT NULL,\n"
      "  domain TEXT NOT NULL,\n"
      "  allowed INTEGER NOT NULL,\n"
      "  reason TEXT NOT NULL,\n"
      "  source TEXT NOT NULL,\n"
      "  task_id TEXT\n"
      ")");
  // Logs from before the task column get it, empty for their rows.
  try {
    c.exec("ALTER TABLE firewall_log ADD COLUMN task_id TEXT");
  } catch (const SQLite::Exception&) {
  }
  c.exec(
      "CREATE TABLE IF NOT EXISTS briefings (\n"
      "  id TEXT PRIMARY KEY,\n"
      "  schedule_id TEXT NOT NULL,\n"
      "  schedule_name TEXT,\n"
      "  summary TEXT NOT NULL,\n"
      "  created_at REAL NOT NULL,\n"
      "  read INTEGER NOT NULL DEFAULT 0\n"
      ")");
}

// A statement stepped through the C interface, where a row costs no column
// objects; finalised when it goes out of scope.
using RawStatement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

RawStatement prepare_statement(SQLite::Database& c, const std::string& sql) {
  sqlite3* db = c.getHandle();
  sqlite3_stmt* raw = nullptr;
  if (int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr); rc != SQLITE_OK) {
    throw SQLite::Exception(db, rc);
  }
  return RawStatement(raw, sqlite3_finalize);
}

// Statements kept prepared on the one connection, by their text, for the
// reports asked again and again: preparing one costs about as much as
// reading a small period with it. Used only in the connection's turn, and
// emptied before the connection closes. A statement handed out is reset and
// its parameters cleared when its holder is done with it, so that no read
// stays open between reports; one asked for again while it is held, or on
// another connection, is prepared apart and finalised after.
class KeptStatements {
 public:
  class Held {
   public:
    Held(sqlite3_stmt* kept, bool* busy, RawStatement apart)
        : kept_(kept), busy_(busy), apart_(std::move(apart)) {}
    Held(Held&& o) noexcept
        : kept_(std::exchange(o.kept_, nullptr)), busy_(std::exchange(o.busy_, nullptr)), apart_(std::move(o.apart_)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (!kept_) return;
      sqlite3_reset(kept_);
      sqlite3_clear_bindings(kept_);
      *busy_ = false;
    }
    sqlite3_stmt* get() const { return kept_ ? kept_ : apart_.get(); }

   private:
    sqlite3_stmt* kept_;
    bool* busy_;
    RawStatement apart_;
  };

  // The reports' statements are a few fixed texts; past this many, the
  // next ones are prepared apart.
  static constexpr std::size_t kMost = 32;

  void bind_to(sqlite3* handle) {
    kept_.clear();
    handle_ = handle;
  }

  Held take(SQLite::Database& c, const std::string& sql) {
    if (c.getHandle() == handle_ && handle_) {
      auto at = kept_.find(sql);
      if (at == kept_.end() && kept_.size() < kMost) at = kept_.emplace(sql, Kept{prepare_statement(c, sql)}).first;
      if (at != kept_.end() && !at->second.busy) {
        at->second.busy = true;
        return Held(at->second.stmt.get(), &at->second.busy, RawStatement(nullptr, sqlite3_finalize));
      }
    }
    return Held(nullptr, nullptr, prepare_statement(c, sql));
  }

 private:
  struct Kept {
    RawStatement stmt;
    bool busy = false;
  };
  sqlite3* handle_ = nullptr;
  std::unordered_map<std::string, Kept> kept_;
};

// A task's end that could not be written (a full disk, a failing device) is
// noted here, in room set aside beside the file while there was room:
// writing over it takes no new space. The next start ends each task still
// active with its note, instead of calling it cut off by the restart.
class UnsavedEnds {
 public:
  static constexpr std::size_t kRoom = 64 * 1024;

  UnsavedEnds() = default;
  UnsavedEnds(const UnsavedEnds&) = delete;
  UnsavedEnds& operator=(const UnsavedEnds&) = delete;
  ~UnsavedEnds() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens (or makes) the notes' file, reads what an earlier run left in it and
  // sets its room aside.
  void open(const std::filesystem::path& path) {
    std::lock_guard lk(mutex_);
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      log::get(kLogTarget)->warn("{} cannot be opened ({}): a task's end that cannot be written is not kept for the "
                                 "next start",
                                 path.string(), std::strerror(errno));
      return;
    }
    std::string held(kRoom, '\0');
    const ssize_t n = ::pread(fd_, held.data(), held.size(), 0);
    held.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    held.resize(std::min(held.size(), held.find('\0')));
    // A note cut short is no note, and the next one is written over it.
    used_ = held.rfind('\n') == std::string::npos ? 0 : held.rfind('\n') + 1;
    for (std::size_t at = 0; at < used_;) {
      const std::size_t end = held.find('\n', at);
      const std::string line = held.substr(at, end - at);
      at = end + 1;
      const std::size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      std::string id = line.substr(0, tab);
      std::string error = line.substr(tab + 1);
      if (error.empty()) {
        earlier_.erase(id);
      } else {
        earlier_[std::move(id)] = std::move(error);
      }
    }
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && static_cast<std::size_t>(st.st_size) < kRoom) {
      const std::string zeros(kRoom - static_cast<std::size_t>(st.st_size), '\0');
      if (::pwrite(fd_, zeros.data(), zeros.size(), st.st_size) != static_cast<ssize_t>(zeros.size())) {
        log::get(kLogTarget)->warn("No room could be set aside in {} ({}) for a task's end that cannot be written",
                                   path.string(), std::strerror(errno));
      }
    }
  }

  // The earlier run's notes by task id, the last one for a task.
  const std::map<std::string, std::string>& earlier() const { return earlier_; }

  // Notes that task `id` ends "failed" with `error`; a task's same note twice
  // is written once.
  void note(const std::string& id, std::string error) {
    std::lock_guard lk(mutex_);
    if (fd_ < 0) return;
    auto said = noted_.find(id);
    if (said != noted_.end() && said->second == error) return;
    if (append(one_line(id) + '\t' + one_line(error) + '\n', id)) noted_[id] = std::move(error);
  }

  // The task's end was written after all, or a new run of it started: a
  // note it had is no longer its end (a note without words undoes it).
  void written(const std::string& id) {
    std::lock_guard lk(mutex_);
    auto said = noted_.find(id);
    if (said == noted_.end()) return;
    noted_.erase(said);
    append(one_line(id) + "\t\n", id);
  }

  // Every note has been written into the database.
  void clear() {
    std::lock_guard lk(mutex_);
    earlier_.clear();
    noted_.clear();
    if (fd_ < 0 || used_ == 0) return;
    const std::string zeros(used_, '\0');
    if (::pwrite(fd_, zeros.data(), zeros.size(), 0) == static_cast<ssize_t>(zeros.size())) used_ = 0;
  }

 private:
  static std::string one_line(std::string t) {
    std::replace_if(t.begin(), t.end(), [](char c) { return c == '\t' || c == '\n' || c == '\0'; }, ' ');
    return t;
  }

  // Writes `line` after the notes so far; under the lock.
  bool append(const std::string& line, const std::string& id) {
    if (fd_ < 0) return false;
    if (used_ + line.size() > kRoom) {
      log::get(kLogTarget)->error("No room is left to keep the end of task {} for the next start", id);
      return false;
    }
    if (::pwrite(fd_, line.data(), line.size(), static_cast<off_t>(used_)) != static_cast<ssize_t>(line.size())) {
      log::get(kLogTarget)->error("The end of task {} could not be kept for the next start either: {}", id,
                                  std::strerror(errno));
      return false;
    }
    (void)::fdatasync(fd_);
    used_ += line.size();
    return true;
  }

  std::mutex mutex_;
  int fd_ = -1;
  std::size_t used_ = 0;
  std::map<std::string, std::string> earlier_;
  std::map<std::string, std::string> noted_;
};

// Returns the connection's turn when it goes out of scope.
class TurnGuard {
 public:
  explicit TurnGuard(Semaphore& s) : s_(s) {}
  ~TurnGuard() { s_.release(); }
  TurnGuard(const TurnGuard&) = delete;
  TurnGuard& operator=(const TurnGuard&) = delete;

 private:
  Semaphore& s_;
};

}  // namespace database_detail

using namespace database_detail;

struct Database::Impl {
  std::unique_ptr<SQLite::Database> conn;
  // After the connection, so that its statements go first.
  KeptStatements kept;

  // Puts `c` (none: closes) in place of the connection, its kept statements
  // finalised before it closes.
  void connect(std::unique_ptr<SQLite::Database> c) {
    kept.bind_to(nullptr);
    conn = std::move(c);
    kept.bind_to(conn ? conn->getHandle() : nullptr);
    log_identity.reset();
  }
  // One connection, handed out first come first served.
  Semaphore turn{1, 1};
  std::string now = now_expression();
  // When the log was last folded back into the file while running.
  std::optional<Clock::Steady::time_point> last_fold;
  // The log's device and inode as the connection found it; a fold after it
  // was deleted or replaced that failed.
  std::optional<std::pair<dev_t, ino_t>> log_identity;
  bool log_fold_failed = false;
  UnsavedEnds unsaved;
};

bool is_disk_full(const std::string& error) { return error.starts_with(kDiskFullCode); }

std::string unsaved_end_reason(const std::string& error) {
  return (is_disk_full(error) ? "the disk is full: " : "the task's end could not be saved: ") + error;
}

void Database::note_end(const std::string& id, const Status& st, std::string error) {
  if (st) {
    impl_->unsaved.written(id);
  } else {
    impl_->unsaved.note(id, std::move(error));
  }
}

Database::Database(std::filesystem::path file, asio::thread_pool& pool, std::shared_ptr<Clock> clock)
    : file_(std::move(file)), pool_(pool), clock_(std::move(clock)), impl_(std::make_unique<Impl>()) {}

Database::~Database() = default;

void Database::close() {
  if (!impl_->conn) return;
  try {
    // Everything the log holds goes into the file, and the log is emptied;
    // closing the last connection then removes the log and its index.
    impl_->conn->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (const SQLite::Exception& e) {
    log::get(kLogTarget)->warn("The task database {} could not fold its log back before closing: {}", file_.string(),
                               database_error_text(e));
  }
  impl_->connect(nullptr);
}

template <class R, class F>
Task<Result<R>> Database::run(F fn) {
  auto asked = clock_->steady_now();
  if (!co_await impl_->turn.acquire_for(*clock_, kAcquireTimeout)) co_return Error{kPoolTimeout};
  TurnGuard guard(impl_->turn);
  if (clock_->steady_now() - asked > kSlowAcquire) {
    log::get(kLogTarget)->warn("acquired connection, but time to acquire exceeded slow threshold");
  }
  SQLite::Database* db = impl_->conn.get();
  KeptStatements* kept = &impl_->kept;
  // Now and then the log is folded back into the file while running, after a
  // statement, so that the file alone stays close to whole and the log small.
  auto now = clock_->steady_now();
  bool fold = !impl_->last_fold || now - *impl_->last_fold >= kFoldEvery;
  if (fold) impl_->last_fold = now;
  co_return co_await run_blocking(pool_, [this, db, kept, &fn, fold]() -> Result<R> {
    // After the statement, whatever it answered: the log it wrote is checked.
    struct Watch {
      Database* self;
      ~Watch() { self->watch_log(); }
    } watch{this};
    try {
      if (!db) return Error{"the task database is not open"};
      auto folded = [db, fold] {
        if (!fold) return;
        try {
          db->exec("PRAGMA wal_checkpoint(PASSIVE)");
        } catch (const SQLite::Exception& e) {
          log::get(kLogTarget)->warn("The task database's log could not be folded back: {}", database_error_text(e));
        }
      };
      // A report may ask for the connection's kept statements too.
      (void)kept;
      auto call = [&]() -> decltype(auto) {
        if constexpr (std::is_invocable_v<F&, SQLite::Database&, KeptStatements&>) {
          return fn(*db, *kept);
        } else {
          return fn(*db);
        }
      };
      if constexpr (std::is_void_v<R>) {
        call();
        folded();
        return ok();
      } else {
        auto r = call();
        folded();
        return r;
      }
    } catch (const SQLite::Exception& e) {
      return Error{database_error_text(e)};
    } catch (const std::exception& e) {
      return Error{e.what()};
    }
  });
}

Task<Result<Database::json>> Database::with_connection(std::function<json(SQLite::Database&)> fn) {
  co_return co_await run<json>([&fn](SQLite::Database& db) -> Result<json> { return fn(db); });
}

Task<Result<std::shared_ptr<Database>>> Database::open(asio::thread_pool& pool, std::shared_ptr<Clock> clock) {
  co_return co_await open_file(paths::app_home() / "kelo.db", pool, std::move(clock));
}

namespace database_detail {

// The system's own words for why the file or its folder cannot be written
// (SQLite gives only its code, as "unable to open database file" for a
// read-only disk): none when both can.
std::string system_reason(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) return std::strerror(errno);
  if (fd >= 0) ::close(fd);
  // SQLite makes its log and index beside the file.
  auto probe = file.string() + ".probe-" + std::to_string(::getpid());
  fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

// Why the task database didn't open, in the user's words and with its path:
// a file that is no database or a damaged one is "damaged", anything else
// (permissions, a folder in its place, the disk) "cannot be opened", with the
// system's reason where SQLite's text lacks it.
Error open_failure(const std::filesystem::path& file, const std::string& why) {
  bool damaged = why.find("(code: 26)") != std::string::npos || why.find("(code: 11)") != std::string::npos;
  std::string reason = why;
  if (!damaged) {
    if (auto system = system_reason(file); !system.empty() && why.find(system) == std::string::npos) {
      reason += "; the system says: " + system;
    }
  }
  return Error{fmt::format("The task database {} {} ({})", file.string(), damaged ? "is damaged" : "cannot be opened",
                           reason)};
}

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

std::uint32_t word(const unsigned char* p, bool big_endian) {
  if (big_endian) return be32(p);
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | std::uint32_t{p[0]};
}

// SQLite's running checksum of a log: pairs of 32-bit words over `n` bytes
// (a multiple of 8), continuing from `s`.
void log_checksum(const unsigned char* p, std::size_t n, bool big_endian, std::uint32_t s[2]) {
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    s[0] += word(p + i, big_endian) + s[1];
    s[1] += word(p + i + 4, big_endian) + s[0];
  }
}

// What the write-ahead log beside the file holds, read as SQLite reads it:
// an empty `damage` when its header is sound, with its page size and the
// number of committed transactions its records carry.
struct LogContent {
  std::string damage;
  std::uint32_t page_size = 0;
  std::size_t commits = 0;
};

LogContent read_log(const std::string& bytes) {
  LogContent out;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  if (size < 32) {
    out.damage = fmt::format("it is {} bytes, too short for the log's header", size);
    return out;
  }
  const std::uint32_t magic = be32(p);
  if (magic != 0x377f0682 && magic != 0x377f0683) {
    out.damage = "it does not begin as SQLite's log does";
    return out;
  }
  const bool big_endian = (magic & 1) != 0;
  if (be32(p + 4) != 3007000) {
    out.damage = "its header names a log version SQLite does not write";
    return out;
  }
  std::uint32_t page = be32(p + 8);
  if (page == 1) page = 65536;
  if (page < 512 || page > 65536 || (page & (page - 1)) != 0) {
    out.damage = fmt::format("its header names a page size of {}", page);
    return out;
  }
  std::uint32_t sum[2] = {0, 0};
  log_checksum(p, 24, big_endian, sum);
  if (sum[0] != be32(p + 24) || sum[1] != be32(p + 28)) {
    out.damage = "its header does not match its checksum";
    return out;
  }
  out.page_size = page;
  const std::size_t frame = 24 + std::size_t{page};
  std::size_t frames = 0;
  for (std::size_t off = 32; off + frame <= size; off += frame, ++frames) {
    const unsigned char* f = p + off;
    if (be32(f + 8) != be32(p + 16) || be32(f + 12) != be32(p + 20)) break;
    log_checksum(f, 8, big_endian, sum);
    log_checksum(f + 24, page, big_endian, sum);
    if (sum[0] != be32(f + 16) || sum[1] != be32(f + 20)) break;
    if (be32(f + 4) != 0) ++out.commits;
  }
  // SQLite writes the header again, with new salts, as it writes the first
  // record after a reset: a log with room for a record whose first one is not
  // its own was not written by SQLite as it stands.
  if (frames == 0 && size >= 32 + frame) {
    out.damage = fmt::format("none of its {} bytes after the header is a record of it", size - 32);
  }
  return out;
}

// What the start found in the log and did about it, for the log line.
struct LogRepair {
  std::string warning;
  // The log was sound but the file beside it empty: the file was given one
  // blank page so that SQLite reads the log instead of deleting it, and the
  // open checks that the result is a whole database.
  bool rebuilt_from_log = false;
};

std::string log_path(const std::filesystem::path& file) { return file.string() + "-wal"; }

// Keeps the file and its log under one dated name (the copy of the log beside
// the copy of the file, so that the two open together), then removes the log
// and its index. The kept names, or the reason nothing could be kept.
Result<std::pair<std::filesystem::path, std::filesystem::path>> keep_file_and_log(const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  auto db_copy = kept_copy::dated_name(file, "damaged");
  fs::path log_copy = db_copy.string() + "-wal";
  std::error_code ec;
  if (fs::exists(file, ec)) {
    if (auto st = kept_copy::copy_to(file, db_copy); !st) return Error{st.error()};
  }
  if (auto st = kept_copy::copy_to(log_path(file), log_copy); !st) return Error{st.error()};
  fs::remove(log_path(file), ec);
  if (ec) return Error{ec.message()};
  fs::remove(file.string() + "-shm", ec);
  return std::pair{db_copy, log_copy};
}

// Before SQLite opens the file: a log it cannot read is an error naming it;
// a damaged log (one SQLite would pass over in silence) or a sound one beside
// an empty file (one SQLite would delete) is kept with the file, and said.
Result<LogRepair> prepare_log(const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  const std::string wal = log_path(file);
  auto bytes = atomic_file::read_file_if_present(wal);
  if (!bytes) return Error{fmt::format("The task database's log {} cannot be read ({})", wal, bytes.error())};
  if (!*bytes || (*bytes)->empty()) return LogRepair{};
  std::error_code ec;
  auto main_size = fs::file_size(file, ec);
  if (ec) main_size = 0;
  auto content = read_log(**bytes);
  LogRepair out;
  if (content.damage.empty()) {
    if (main_size > 0 || content.commits == 0) return out;
    auto kept = keep_file_and_log(file);
    if (!kept) {
      return Error{fmt::format("The task database {} is empty beside its log {}, which could not be kept ({})",
                               file.string(), wal, kept.error())};
    }
    // The log goes back in place, beside a file of one blank page.
    if (auto st = kept_copy::copy_to(kept->second, wal); !st) {
      return Error{fmt::format("The task database's log {} could not be put back ({})", wal, st.error())};
    }
    if (auto st = atomic_file::write_file(file, std::string(content.page_size, '\0'), atomic_file::Mode::Secret); !st) {
      return Error{fmt::format("The task database {} could not be written ({})", file.string(), st.error())};
    }
    out.rebuilt_from_log = true;
    out.warning = fmt::format("The task database {} was empty beside its log {}: both were kept as {} and {}, and the "
                              "database was read back from the log",
                              file.string(), wal, kept->first.string(), kept->second.string());
    return out;
  }
  auto kept = keep_file_and_log(file);
  if (!kept) {
    return Error{fmt::format("The task database's log {} is damaged ({}) and could not be kept ({}); nothing was changed",
                             wal, content.damage, kept.error())};
  }
  out.warning = fmt::format("The task database's log {} is damaged ({}): it and {} were kept as {} and {}", wal,
                            content.damage, file.string(), kept->second.string(), kept->first.string());
  return out;
}

// SQLite's file header: a file shorter than it holds no database.
constexpr std::uintmax_t kHeaderBytes = 100;

// Before SQLite opens the file: one emptied or cut shorter than a header (a
// failed copy, a sync tool, a full disk) in a data folder an earlier start
// used would read as a first start and lose every task in silence. It is
// kept under a dated name and said; the start goes on from a fresh file.
// The warning, or none when the file is sound, absent or `used_before` is
// false (a true first start's empty file).
Result<std::string> keep_emptied(const std::filesystem::path& file, bool used_before) {
  namespace fs = std::filesystem;
  if (!used_before) return std::string();
  std::error_code ec;
  auto st = fs::symlink_status(file, ec);
  if (ec || !fs::is_regular_file(st)) return std::string();
  auto size = fs::file_size(file, ec);
  if (ec || size >= kHeaderBytes) return std::string();
  auto kept = kept_copy::move_dated(file, "damaged");
  std::string what = size == 0 ? std::string("empty") : fmt::format("{} bytes, too short for a database", size);
  if (!kept) {
    return Error{fmt::format("The task database {} is {} though this data folder was used before, and it could not be "
                             "kept ({}); nothing was changed",
                             file.string(), what, kept.error())};
  }
  return fmt::format("The task database {} was {} though this data folder was used before: it was kept as {}, and "
                     "Kelo starts on a fresh task database",
                     file.string(), what, kept->string());
}

}  // namespace database_detail

namespace database_detail {

Result<std::unique_ptr<SQLite::Database>> connect_to(const std::filesystem::path& file) {
  make_private(file);
  try {
    // The connection's turn (one statement's work at a time, whatever
    // thread runs it) already serialises every use of it, so SQLite's own
    // mutex, taken again at every step and every column read, is left out.
    auto c = std::make_unique<SQLite::Database>(file.string(),
                                                SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX,
                                                static_cast<int>(Database::kAcquireTimeout.count() * 1000));
    add_report_functions(*c);
    return c;
  } catch (const SQLite::Exception& e) {
    return Error{database_error_text(e)};
  }
}

void set_connection_pragmas(SQLite::Database& c) {
  c.exec("PRAGMA journal_mode=WAL");
  c.exec("PRAGMA synchronous=NORMAL");
  // A log that grew during a burst of writes is cut back when it restarts.
  c.exec("PRAGMA journal_size_limit=4194304");
}

}  // namespace database_detail

// The log the connection writes must stay the one at `kelo.db-wal`: one
// deleted (a clean-up, a sync tool) or replaced under it keeps taking the
// commits on an inode no one else reaches, and a crash then loses all of them
// since the last fold. Checked after each statement: the log's commits are
// folded into the file at once, the connection made anew (so a new log is
// started where the old one was), and that is said in the log and the window.
void Database::watch_log() {
  auto& impl = *impl_;
  if (!impl.conn) return;
  const std::string wal = log_path(file_);
  struct stat st {};
  const bool present = ::stat(wal.c_str(), &st) == 0;
  if (!impl.log_identity) {
    if (present) impl.log_identity = std::pair{st.st_dev, st.st_ino};
    return;
  }
  if (present && impl.log_identity->first == st.st_dev && impl.log_identity->second == st.st_ino) return;
  const char* how = present ? "replaced" : "deleted";
  auto logger = log::get(kLogTarget);
  try {
    impl.conn->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (const SQLite::Exception& e) {
    // What the log holds lives only in the open file now: the connection
    // stays, and the fold is tried again after the next statement.
    if (!impl.log_fold_failed) {
      logger->error("The task database's log {} was {} while Kelo ran, and what it holds could not be written into {} "
                    "({}); Kelo keeps trying",
                    wal, how, file_.string(), database_error_text(e));
    }
    impl.log_fold_failed = true;
    return;
  }
  impl.log_fold_failed = false;
  // A file put in the log's place is not this database's log: it is kept
  // aside, never read as one.
  std::string kept;
  if (present) {
    auto moved = kept_copy::move_dated(wal, "replaced");
    kept = moved ? fmt::format("; the file found in its place was kept as {}", moved->string())
                 : fmt::format("; the file found in its place could not be kept aside ({})", moved.error());
  }
  impl.connect(nullptr);
  std::string restarted;
  auto fresh = database_detail::connect_to(file_);
  if (fresh) {
    try {
      database_detail::set_connection_pragmas(**fresh);
      impl.connect(std::move(*fresh));
      restarted = "a new log was started";
    } catch (const SQLite::Exception& e) {
      restarted = "no new connection could be made (" + database_error_text(e) + ")";
    }
  } else {
    restarted = "no new connection could be made (" + fresh.error() + ")";
  }
  std::string text = fmt::format(
      "The task database's log {} was {} while Kelo ran: every change it held was written into {} at once, and {}{}",
      wal, how, file_.string(), restarted, kept);
  logger->warn("{}", text);
  // Said again at the next start, which a window open now may not show and a
  // crash would otherwise leave unsaid.
  if (impl.conn) {
    try {
      SQLite::Statement s(*impl.conn, "INSERT INTO startup_notices (text) VALUES (?)");
      s.bind(1, text);
      s.exec();
    } catch (const SQLite::Exception& e) {
      logger->warn("That could not be kept for the next start to say: {}", database_error_text(e));
    }
  }
  flags::add_startup_warning(std::move(text));
}

Task<Result<std::shared_ptr<Database>>> Database::open_file(std::filesystem::path file, asio::thread_pool& pool,
                                                            std::shared_ptr<Clock> clock, bool used_before) {
  // The path is handed to SQLite as a plain file name, never spliced into a
  // connection text, so "?" or "%" in the data folder cannot change what is
  // opened. Making it absolute keeps a relative "file:..." from reading as a URI.
  std::error_code ec;
  auto absolute = std::filesystem::absolute(file, ec);
  if (!ec) file = absolute;
  std::shared_ptr<Database> db(new Database(file, pool, std::move(clock)));

  auto repair = co_await run_blocking(pool, [&file] { return prepare_log(file); });
  if (!repair) co_return Error{repair.error()};
  bool emptied = false;
  if (repair->warning.empty()) {
    auto kept = co_await run_blocking(pool, [&file, used_before] { return database_detail::keep_emptied(file, used_before); });
    if (!kept) co_return Error{kept.error()};
    emptied = !kept->empty();
    repair->warning = std::move(*kept);
  }

  auto connect = [&file] { return database_detail::connect_to(file); };
  auto opened = co_await run_blocking(pool, connect);
  if (!opened) co_return database_detail::open_failure(file, opened.error());
  db->impl_->connect(std::move(*opened));

  // Whether the file held the system's tables before this start; with a
  // damaged log set aside, one that held none starts afresh.
  bool had_tables = false;
  auto pragmas = co_await db->run<void>([&had_tables, rebuilt = repair->rebuilt_from_log](SQLite::Database& c) {
    if (rebuilt && c.execAndGet("PRAGMA quick_check").getString() != "ok") {
      throw std::runtime_error("the database read back from its log is not whole");
    }
    had_tables = c.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE name = 'task_queue'").getInt() > 0;
    database_detail::set_connection_pragmas(c);
  });
  if (!pragmas && repair->rebuilt_from_log) {
    // Nothing could be read back: both files are kept, and the user would
    // otherwise have no database at all.
    db->impl_->connect(nullptr);
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix, ec);
    repair->warning += fmt::format(", which failed ({}); Kelo starts on a fresh task database", pragmas.error());
    opened = co_await run_blocking(pool, connect);
    if (!opened) co_return database_detail::open_failure(file, opened.error());
    db->impl_->connect(std::move(*opened));
    pragmas = co_await db->run<void>([](SQLite::Database& c) { database_detail::set_connection_pragmas(c); });
  } else if (pragmas && !repair->warning.empty() && !repair->rebuilt_from_log && !emptied) {
    repair->warning += had_tables ? fmt::format("; the database goes on from {} without what the log held", file.string())
                                  : "; the file held no tasks of its own, so Kelo starts on a fresh task database";
  }
  if (!pragmas) co_return database_detail::open_failure(file, pragmas.error());
  if (!repair->warning.empty()) {
    log::get(kLogTarget)->warn("{}", repair->warning);
    flags::add_startup_warning(repair->warning);
  }
  db->session_start_ = db->clock_->unix_secs();

  const std::string now = db->impl_->now;
  auto schema = co_await db->run<void>([&now](SQLite::Database& c) {
    c.exec(
        "CREATE TABLE IF NOT EXISTS audit_log (\n"
        "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "  task_id TEXT,\n"
        "  action TEXT NOT NULL,\n"
        "  details TEXT,\n"
        "  created_at REAL NOT NULL DEFAULT (" + now + ")\n"
        ")");
    c.exec("CREATE INDEX IF NOT EXISTS idx_audit_log_task_id ON audit_log(task_id)");
    c.exec(
        "CREATE TABLE IF NOT EXISTS scheduler_jobs (\n"
        "  id TEXT PRIMARY KEY,\n"
        "  name TEXT NOT NULL,\n"
        "  cron_expr TEXT NOT NULL,\n"
        "  instruction TEXT NOT NULL,\n"
        "  skill_id TEXT,\n"
        "  enabled INTEGER NOT NULL DEFAULT 1,\n"
        "  next_run REAL,\n"
        "  last_run REAL,\n"
        "  created_at REAL NOT NULL DEFAULT (" + now + ")\n"
        ")");
    // The tick asks for the jobs due now: one range of this index, however
    // many jobs there are.
    c.exec("CREATE INDEX IF NOT EXISTS idx_jobs_due ON scheduler_jobs(enabled, next_run)");
    c.exec(
        "CREATE TABLE IF NOT EXISTS task_queue (\n"
        "  id TEXT PRIMARY KEY,\n"
        "  group_id TEXT,\n"
        "  instruction TEXT NOT NULL,\n"
        "  priority INTEGER NOT NULL DEFAULT 3,\n"
        "  status TEXT NOT NULL DEFAULT 'pending',\n"
        "  blocked_by TEXT NOT NULL DEFAULT '[]',\n"
        "  result TEXT,\n"
        "  attempt INTEGER NOT NULL DEFAULT 0,\n"
        "  max_retries INTEGER NOT NULL DEFAULT 1,\n"
        "  resource_lane TEXT NOT NULL DEFAULT 'llm',\n"
        "  parent_schedule_id TEXT,\n"
        "  error TEXT,\n"
        "  created_at REAL NOT NULL DEFAULT (" + now + "),\n"
        "  started_at REAL,\n"
        "  completed_at REAL\n"
        ")");
    c.exec("CREATE INDEX IF NOT EXISTS idx_queue_status ON task_queue(status)");
    // Fails once the column exists, which is every start but the first.
    try {
      c.exec("ALTER TABLE task_queue ADD COLUMN result_summary TEXT");
    } catch (const SQLite::Exception&) {
    }
    for (const char* column : {"title", "own_instruction", "context_instruction"}) {
      try {
        c.exec(std::string("ALTER TABLE task_queue ADD COLUMN ") + column + " TEXT");
      } catch (const SQLite::Exception&) {
      }
    }
    c.exec("CREATE INDEX IF NOT EXISTS idx_queue_parent ON task_queue(parent_schedule_id)");
    // Lets the claim walk pending rows in claim order and stop after ten,
    // instead of sorting every pending row at each poll.
    c.exec(
        "CREATE INDEX IF NOT EXISTS idx_queue_claim ON task_queue"
        "(status, blocked_by, priority DESC, created_at ASC)");
    c.exec(
        "CREATE TABLE IF NOT EXISTS task_usage (\n"
        "  task_id TEXT PRIMARY KEY,\n"
        "  prompt_tokens INTEGER NOT NULL DEFAULT 0,\n"
        "  completion_tokens INTEGER NOT NULL DEFAULT 0,\n"
        "  total_tokens INTEGER NOT NULL DEFAULT 0,\n"
        "  cost_usd REAL NOT NULL DEFAULT 0.0,\n"
        "  model TEXT,\n"
        "  provider TEXT,\n"
        "  created_at REAL NOT NULL DEFAULT (" + now + "),\n"
        "  task_created_at REAL\n"
        ")");
    c.exec(
        "CREATE TABLE IF NOT EXISTS recurring_groups (\n"
        "  id TEXT PRIMARY KEY,\n"
        "  name TEXT NOT NULL,\n"
        "  schedule_id TEXT,\n"
        "  tasks_json TEXT NOT NULL,\n"
        "  created_at REAL NOT NULL DEFAULT (" + now + ")\n"
        ")");
    create_page_tables(c);
    // What a run had to do to keep the database whole, for the next start to say.
    c.exec(
        "CREATE TABLE IF NOT EXISTS startup_notices (\n"
        "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "  text TEXT NOT NULL\n"
        ")");
  });
  if (!schema) co_return database_detail::open_failure(file, schema.error());

  co_await run_blocking(pool, [&db, &file] { db->impl_->unsaved.open(file.string() + "-unsaved"); });
  auto recovered = co_await db->recover_at_startup();
  if (!recovered) co_return database_detail::open_failure(file, recovered.error());
  co_return db;
}

namespace database_detail {

bool has_column(SQLite::Database& c, const char* table, const char* column) {
  SQLite::Statement cols(c, "SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
  cols.bind(1, table);
  cols.bind(2, column);
  return cols.executeStep();
}

// A column that copies a value of the other usage table so that a report
// reads one table: added when an earlier version made `table` without it
// and filled once by `fill`, then the triggers that keep it equal to its
// source and the indexes that read it, all in one transaction.
void keep_copied_column(SQLite::Database& c, const char* table, const char* column, const char* fill,
                        std::initializer_list<const char*> keep) {
  const bool had_column = has_column(c, table, column);
  SQLite::Transaction tx(c);
  if (!had_column) {
    c.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} REAL", table, column));
    c.exec(fill);
  }
  for (const char* sql : keep) c.exec(sql);
  tx.commit();
}

// Each usage row carries the creation time of its queue row, so that the
// usage reports of a period read one index range of task_usage instead of
// joining every usage row to the queue. Triggers keep the copy equal to the
// queue row's time whichever of the two rows is written first; a usage row
// without a queue row has none, as the join would find none. Covering
// indexes: a period of the reports and the session's totals are each one
// range of an index.
void migrate_usage_times(SQLite::Database& c) {
  keep_copied_column(
      c, "task_usage", "task_created_at",
      "UPDATE task_usage SET task_created_at = "
      "(SELECT q.created_at FROM task_queue q WHERE q.id = task_usage.task_id)",
      {"CREATE TRIGGER IF NOT EXISTS usage_time_on_usage AFTER INSERT ON task_usage BEGIN "
       "UPDATE task_usage SET task_created_at = (SELECT q.created_at FROM task_queue q WHERE q.id = NEW.task_id) "
       "WHERE rowid = NEW.rowid; END",
       "CREATE TRIGGER IF NOT EXISTS usage_time_on_queue_insert AFTER INSERT ON task_queue BEGIN "
       "UPDATE task_usage SET task_created_at = NEW.created_at WHERE task_id = NEW.id; END",
       "CREATE TRIGGER IF NOT EXISTS usage_time_on_queue_update AFTER UPDATE OF id, created_at ON task_queue BEGIN "
       "UPDATE task_usage SET task_created_at = NULL WHERE task_id = OLD.id AND OLD.id IS NOT NEW.id; "
       "UPDATE task_usage SET task_created_at = NEW.created_at WHERE task_id = NEW.id; END",
       "CREATE TRIGGER IF NOT EXISTS usage_time_on_queue_delete AFTER DELETE ON task_queue BEGIN "
       "UPDATE task_usage SET task_created_at = NULL WHERE task_id = OLD.id; END",
       "CREATE INDEX IF NOT EXISTS idx_usage_task_time ON task_usage"
       "(task_created_at, prompt_tokens, completion_tokens, total_tokens, cost_usd)",
       "CREATE INDEX IF NOT EXISTS idx_usage_recorded ON task_usage(created_at, total_tokens, cost_usd)"});
}

// Each queue row carries the cost of its usage row (NULL without one), so
// that the reports of a period read one covering index range of the queue
// and join no usage row to it. Triggers keep the copy equal to the usage
// row's cost whichever of the two rows is written first, and clear it when
// the usage row goes or moves to another task. The period index replaces
// the one before it, which lacked the cost; the runs index lets a
// scheduled job's runs be read newest first a page at a time.
void migrate_usage_costs(SQLite::Database& c) {
  keep_copied_column(
      c, "task_queue", "usage_cost",
      "UPDATE task_queue SET usage_cost = (SELECT u.cost_usd FROM task_usage u WHERE u.task_id = task_queue.id) "
      "WHERE id IN (SELECT task_id FROM task_usage)",
      {"CREATE TRIGGER IF NOT EXISTS usage_cost_on_usage_insert AFTER INSERT ON task_usage BEGIN "
       "UPDATE task_queue SET usage_cost = NEW.cost_usd WHERE id = NEW.task_id; END",
       "CREATE TRIGGER IF NOT EXISTS usage_cost_on_usage_update AFTER UPDATE OF task_id, cost_usd ON task_usage BEGIN "
       "UPDATE task_queue SET usage_cost = NULL WHERE id = OLD.task_id AND OLD.task_id IS NOT NEW.task_id; "
       "UPDATE task_queue SET usage_cost = NEW.cost_usd WHERE id = NEW.task_id; END",
       "CREATE TRIGGER IF NOT EXISTS usage_cost_on_usage_delete AFTER DELETE ON task_usage BEGIN "
       "UPDATE task_queue SET usage_cost = NULL WHERE id = OLD.task_id; END",
       "CREATE TRIGGER IF NOT EXISTS usage_cost_on_queue_insert AFTER INSERT ON task_queue "
       "WHEN NEW.usage_cost IS NOT (SELECT u.cost_usd FROM task_usage u WHERE u.task_id = NEW.id) BEGIN "
       "UPDATE task_queue SET usage_cost = (SELECT u.cost_usd FROM task_usage u WHERE u.task_id = NEW.id) "
       "WHERE rowid = NEW.rowid; END",
       "CREATE TRIGGER IF NOT EXISTS usage_cost_on_queue_rekey AFTER UPDATE OF id ON task_queue "
       "WHEN OLD.id IS NOT NEW.id BEGIN "
       "UPDATE task_queue SET usage_cost = (SELECT u.cost_usd FROM task_usage u WHERE u.task_id = NEW.id) "
       "WHERE rowid = NEW.rowid; END",
       "DROP INDEX IF EXISTS idx_queue_created",
       "CREATE INDEX IF NOT EXISTS idx_queue_period ON task_queue"
       "(created_at, status, started_at, completed_at, parent_schedule_id, usage_cost)",
       "CREATE INDEX IF NOT EXISTS idx_queue_runs ON task_queue(parent_schedule_id, created_at)"});
}

// The reports' sums of reals depend on the order of the rows (SQLite adds
// them in the order it meets them) and the joins met them in table order: a
// period (a start after 0) is read from its covering index and its reals put
// back in table order; all time answers from the kept totals below, or
// else reads the table itself, already in that order. Each piece below has
// one parameter, the period's start.

// Usage rows of all time (every row with its task's time), under the name u.
std::string usage_all_time() { return "FROM task_usage u NOT INDEXED\nWHERE u.task_created_at >= ?\n"; }

// The sums of the usage rows whose `time_column` is at or after `since`, in
// one kept statement over the covering `index`: the tokens as SUM gives
// them (the prompt and completion tokens only when asked, so that a report
// without them fails on no sum of theirs), the costs added in table order,
// and the rows.
struct UsageSums {
  std::int64_t prompt = 0, completion = 0, total = 0;
  double cost = 0.0;
  std::int32_t rows = 0;
};

UsageSums usage_sums(SQLite::Database& c, KeptStatements& kept, const char* index, const char* time_column,
                     bool prompt_and_completion, double since) {
  auto held = kept.take(
      c, fmt::format("SELECT {}, COALESCE(SUM(total_tokens), 0), sum_in_rowid_order(rowid, cost_usd), COUNT(*)\n"
                     "FROM task_usage INDEXED BY {} WHERE {} >= ?",
                     prompt_and_completion ? "COALESCE(SUM(prompt_tokens), 0), COALESCE(SUM(completion_tokens), 0)"
                                           : "0, 0",
                     index, time_column));
  sqlite3_stmt* raw = held.get();
  sqlite3_bind_double(raw, 1, since);
  if (int rc = sqlite3_step(raw); rc != SQLITE_ROW) throw SQLite::Exception(c.getHandle(), rc);
  auto i64 = [raw](const char* name, int column) {
    return checked_i64(name, sqlite3_column_type(raw, column), sqlite3_column_int64(raw, column));
  };
  UsageSums u;
  u.prompt = i64("prompt_tokens", 0);
  u.completion = i64("completion_tokens", 1);
  u.total = i64("total_tokens", 2);
  u.cost = checked_f64("total_cost_usd", sqlite3_column_type(raw, 3), sqlite3_column_double(raw, 3));
  u.rows = checked_i32("task_count", sqlite3_column_type(raw, 4), sqlite3_column_int64(raw, 4));
  return u;
}

// The `columns` of a period's queue rows, in the order of the period
// index's covering range.
KeptStatements::Held period_rows(SQLite::Database& c, KeptStatements& kept, const char* columns, double since) {
  auto s = kept.take(c, fmt::format("SELECT {} FROM task_queue INDEXED BY idx_queue_period\nWHERE created_at >= ?", columns));
  sqlite3_bind_double(s.get(), 1, since);
  return s;
}

// A text column of the current row, valid until the next step.
std::string_view text_at(sqlite3_stmt* raw, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, column));
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(raw, column))};
}

// Adds `terms` (row, value) in table order, one after the other, as SQLite's
// SUM and AVG add the terms a walk over the table meets.
double sum_in_row_order(std::vector<std::pair<std::int64_t, double>>& terms) {
  auto by_rowid = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(terms.begin(), terms.end(), by_rowid)) std::sort(terms.begin(), terms.end(), by_rowid);
  double sum = 0.0;
  for (const auto& [rowid, v] : terms) sum += v;
  return sum;
}

// sum_in_rowid_order(rowid, value): the values that are not NULL, put back
// in table order and added one after the other as SQLite's SUM and AVG add
// them, so that a period read from a covering index totals to the last bit
// what a walk over the table gives, without a sort inside the statement; 0.0
// for none. A value is taken as a real, as sqlite3_value_double reads it.
struct RowidOrderTerms {
  std::vector<std::pair<std::int64_t, double>> terms;
};

void sum_in_rowid_order_step(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[1]) == SQLITE_NULL) return;
  auto** kept = static_cast<RowidOrderTerms**>(sqlite3_aggregate_context(ctx, sizeof(RowidOrderTerms*)));
  if (!kept) return sqlite3_result_error_nomem(ctx);
  try {
    if (!*kept) *kept = new RowidOrderTerms;
    (*kept)->terms.emplace_back(sqlite3_value_int64(argv[0]), sqlite3_value_double(argv[1]));
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  }
}

// Called once for every group, also one whose statement was reset or failed
// part way, so the terms never outlive it.
void sum_in_rowid_order_final(sqlite3_context* ctx) {
  auto** kept = static_cast<RowidOrderTerms**>(sqlite3_aggregate_context(ctx, 0));
  std::unique_ptr<RowidOrderTerms> terms(kept ? *kept : nullptr);
  sqlite3_result_double(ctx, terms ? sum_in_row_order(terms->terms) : 0.0);
}

// The functions the reports' statements call, on each connection the
// database opens. Not for the schema's own triggers and views.
void add_report_functions(SQLite::Database& c) {
  if (int rc = sqlite3_create_function_v2(c.getHandle(), "sum_in_rowid_order", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                          nullptr, nullptr, sum_in_rowid_order_step, sum_in_rowid_order_final,
                                          nullptr);
      rc != SQLITE_OK) {
    throw SQLite::Exception(c.getHandle(), rc);
  }
}

// A row's run time, completed minus started as the statements take it, in
// `run` (none when either is NULL); false when it is not the difference of
// two numbers (a time held as text or a blob, an integer difference past 64
// bits).
bool run_time_of(sqlite3_stmt* raw, int started_at, int completed_at, std::optional<double>& run) {
  run.reset();
  const int started = sqlite3_column_type(raw, started_at), completed = sqlite3_column_type(raw, completed_at);
  if (started == SQLITE_NULL || completed == SQLITE_NULL) return true;
  auto number = [](int type) { return type == SQLITE_INTEGER || type == SQLITE_FLOAT; };
  if (!number(started) || !number(completed)) return false;
  if (started == SQLITE_INTEGER && completed == SQLITE_INTEGER) {
    std::int64_t diff = 0;
    if (__builtin_sub_overflow(sqlite3_column_int64(raw, completed_at), sqlite3_column_int64(raw, started_at), &diff)) {
      return false;
    }
    run = static_cast<double>(diff);
  } else {
    run = sqlite3_column_double(raw, completed_at) - sqlite3_column_double(raw, started_at);
  }
  return true;
}

// The sums of every member (each usage row with its task's time) in one
// walk of the task times' covering index, for the kept all-time totals: the
// token columns as integers, the costs put back in table order and added as
// SUM adds them, and what the totals note besides. None when a value is one
// SQLite's SUM treats its own way (a token that is not an integer, a cost
// that is not a real, a sum past 64 bits): the statements answer then.
struct UsageWalk {
  std::int64_t prompt = 0, completion = 0, total = 0, rows = 0;
  double cost = 0.0;
  // The largest rowid and the smallest time met, and whether every time was
  // a real and every cost finite.
  std::optional<std::int64_t> last_rowid;
  std::optional<double> min_time;
  bool plain = true;
};

std::optional<UsageWalk> walk_all_members(SQLite::Database& c) {
  // Stepped through the C interface: a row costs no column objects.
  RawStatement s = prepare_statement(c,
                                     "SELECT rowid, cost_usd, total_tokens, prompt_tokens, completion_tokens,"
                                     " task_created_at FROM task_usage INDEXED BY idx_usage_task_time\n"
                                     "WHERE task_created_at >= ?");
  sqlite3_stmt* raw = s.get();
  sqlite3_bind_double(raw, 1, -std::numeric_limits<double>::infinity());
  UsageWalk w;
  std::vector<std::pair<std::int64_t, double>> costs;
  auto add = [raw](int column, std::int64_t& sum) {
    switch (sqlite3_column_type(raw, column)) {
      case SQLITE_NULL:
        return true;
      case SQLITE_INTEGER:
        return !__builtin_add_overflow(sum, sqlite3_column_int64(raw, column), &sum);
      default:
        return false;
    }
  };
  auto note = [&w, raw](std::int64_t rowid) {
    if (!w.last_rowid || rowid > *w.last_rowid) w.last_rowid = rowid;
    if (sqlite3_column_type(raw, 5) != SQLITE_FLOAT) {
      w.plain = false;
      return;
    }
    const double t = sqlite3_column_double(raw, 5);
    if (!w.min_time || t < *w.min_time) w.min_time = t;
  };
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    ++w.rows;
    if (!add(2, w.total) || !add(3, w.prompt) || !add(4, w.completion)) return std::nullopt;
    const std::int64_t rowid = sqlite3_column_int64(raw, 0);
    note(rowid);
    const int cost_type = sqlite3_column_type(raw, 1);
    if (cost_type == SQLITE_NULL) continue;
    if (cost_type != SQLITE_FLOAT) return std::nullopt;
    const double cost = sqlite3_column_double(raw, 1);
    if (!std::isfinite(cost)) w.plain = false;
    costs.emplace_back(rowid, cost);
  }
  if (rc != SQLITE_DONE) throw SQLite::Exception(c.getHandle(), rc);
  if (w.rows > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  w.cost = sum_in_row_order(costs);
  return w;
}

// A period's queue figures of the summary in one walk of the period index:
// the rows, the completed and the failed ones, and the mean run time, its
// terms added in table order as AVG adds them. None when a run time is not
// the difference of two numbers (a time held as text or a blob, an integer
// difference past 64 bits): the statement then answers as SQLite does.
struct QueueWalk {
  std::int64_t total = 0, completed = 0, failed = 0;
  double avg_duration = 0.0;
};

std::optional<QueueWalk> walk_queue_period(SQLite::Database& c, KeptStatements& kept, double since) {
  auto s = period_rows(c, kept, "rowid, status, started_at, completed_at", since);
  sqlite3_stmt* raw = s.get();
  QueueWalk w;
  std::vector<std::pair<std::int64_t, double>> runs;
  auto is = [raw](std::string_view wanted) {
    return sqlite3_column_type(raw, 1) == SQLITE_TEXT && text_at(raw, 1) == wanted;
  };
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    ++w.total;
    if (is("completed")) {
      ++w.completed;
    } else if (is("failed")) {
      ++w.failed;
    }
    std::optional<double> run;
    if (!run_time_of(raw, 2, 3, run)) return std::nullopt;
    if (run) runs.emplace_back(sqlite3_column_int64(raw, 0), *run);
  }
  if (rc != SQLITE_DONE) throw SQLite::Exception(c.getHandle(), rc);
  w.avg_duration = runs.empty() ? 0.0 : sum_in_row_order(runs) / static_cast<double>(runs.size());
  return w;
}

bool kept_totals_usable();

// One group of a period's queue rows (a day, a job): its rows, and its run
// times and costs with their rows, to be added in table order.
struct PeriodGroup {
  std::int64_t rows = 0;
  std::vector<std::pair<std::int64_t, double>> runs, costs;
};

// A row's usage cost as SUM meets it, kept in `g`; false for a value SUM
// treats its own way (an integer, text, a blob).
bool add_period_cost(sqlite3_stmt* raw, int column, std::int64_t rowid, PeriodGroup& g) {
  switch (sqlite3_column_type(raw, column)) {
    case SQLITE_NULL:
      return true;
    case SQLITE_FLOAT:
      g.costs.emplace_back(rowid, sqlite3_column_double(raw, column));
      return true;
    default:
      return false;
  }
}

// COALESCE(SUM(usage_cost), 0.0) over a group.
double period_cost(PeriodGroup& g) { return g.costs.empty() ? 0.0 : sum_in_row_order(g.costs); }

// A period's rows by day in one walk of the period index, as the statement
// of the report by date groups them: the days in date order, each with its
// rows and its costs added in table order. None where SQLite's sums do not
// add one term after the other, or a day or a cost is a value the statement
// treats its own way: the statement answers then.
std::optional<Database::json> walk_period_by_date(SQLite::Database& c, KeptStatements& kept, double since) {
  if (!kept_totals_usable()) return std::nullopt;
  auto s = period_rows(c, kept, "rowid, DATE(created_at, 'unixepoch'), usage_cost", since);
  sqlite3_stmt* raw = s.get();
  std::map<std::string, PeriodGroup, std::less<>> days;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    if (sqlite3_column_type(raw, 1) != SQLITE_TEXT) return std::nullopt;
    const std::string_view day = text_at(raw, 1);
    auto at = days.find(day);
    if (at == days.end()) at = days.emplace(std::string(day), PeriodGroup{}).first;
    ++at->second.rows;
    if (!add_period_cost(raw, 2, sqlite3_column_int64(raw, 0), at->second)) return std::nullopt;
  }
  if (rc != SQLITE_DONE) throw SQLite::Exception(c.getHandle(), rc);
  Database::json out = Database::json::array();
  for (auto& [day, g] : days) {
    if (g.rows > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    out.push_back(Database::json{
        {"date", day}, {"task_count", static_cast<std::int32_t>(g.rows)}, {"cost_usd", period_cost(g)}});
  }
  return out;
}

// A period's rows by job in one walk of the period index, as the statement
// of the report by skill groups them: under the name of the job that made
// them ("chat" for none, or a job no longer there), the twenty largest by
// count, and among equal counts by name from the last (as the statement's
// bounded sort hands them back); the run times and costs added in table
// order. None as for the days above, or where a job's key or name is not
// text.
std::optional<Database::json> walk_period_by_skill(SQLite::Database& c, KeptStatements& kept, double since) {
  if (!kept_totals_usable()) return std::nullopt;
  auto s = period_rows(c, kept, "rowid, parent_schedule_id, started_at, completed_at, usage_cost", since);
  sqlite3_stmt* raw = s.get();
  // Each job's name, looked up once for the first of its rows.
  auto name_of = kept.take(c, "SELECT name FROM scheduler_jobs WHERE id = ?");
  sqlite3_stmt* lookup = name_of.get();
  std::map<std::string, std::string, std::less<>> names;
  std::map<std::string, PeriodGroup, std::less<>> skills;
  const std::string chat = "chat";
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    const std::string* skill = &chat;
    const int job_type = sqlite3_column_type(raw, 1);
    if (job_type == SQLITE_TEXT) {
      const std::string_view job = text_at(raw, 1);
      auto named = names.find(job);
      if (named == names.end()) {
        std::string name = chat;
        sqlite3_reset(lookup);
        sqlite3_bind_text(lookup, 1, job.data(), static_cast<int>(job.size()), SQLITE_TRANSIENT);
        const int found = sqlite3_step(lookup);
        if (found == SQLITE_ROW) {
          if (sqlite3_column_type(lookup, 0) != SQLITE_TEXT) return std::nullopt;
          name.assign(text_at(lookup, 0));
        } else if (found != SQLITE_DONE) {
          throw SQLite::Exception(c.getHandle(), found);
        }
        named = names.emplace(std::string(job), std::move(name)).first;
      }
      skill = &named->second;
    } else if (job_type != SQLITE_NULL) {
      return std::nullopt;
    }
    auto at = skills.find(*skill);
    if (at == skills.end()) at = skills.emplace(*skill, PeriodGroup{}).first;
    PeriodGroup& g = at->second;
    ++g.rows;
    const std::int64_t rowid = sqlite3_column_int64(raw, 0);
    std::optional<double> run;
    if (!run_time_of(raw, 2, 3, run)) return std::nullopt;
    if (run) g.runs.emplace_back(rowid, *run);
    if (!add_period_cost(raw, 4, rowid, g)) return std::nullopt;
  }
  if (rc != SQLITE_DONE) throw SQLite::Exception(c.getHandle(), rc);
  std::vector<std::pair<const std::string*, PeriodGroup*>> order;
  order.reserve(skills.size());
  for (auto& [name, g] : skills) {
    if (g.rows > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    order.emplace_back(&name, &g);
  }
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.second->rows != b.second->rows) return a.second->rows > b.second->rows;
    return *a.first > *b.first;
  });
  if (order.size() > 20) order.resize(20);
  Database::json out = Database::json::array();
  for (auto& [name, g] : order) {
    Database::json avg = nullptr;
    if (!g->runs.empty()) avg = sum_in_row_order(g->runs) / static_cast<double>(g->runs.size());
    out.push_back(Database::json{{"skill_name", *name},
                                 {"task_count", static_cast<std::int32_t>(g->rows)},
                                 {"avg_duration_seconds", avg},
                                 {"total_cost_usd", period_cost(*g)}});
  }
  return out;
}

// The all-time usage sums, kept in the one row of usage_totals so that an
// all-time report need not walk every usage row. They hold what SQLite's
// SUM gives over the usage rows with a task time (the members), walking the
// table in rowid order: the token sums as integers, the costs added one
// after the other as doubles. `valid` is 1 while they hold, 0 when a write
// left them stale (the next all-time read walks the rows again and stores
// the new sums), -1 when a member holds a value SUM treats its own way (a
// token that is not an integer, a cost that is not a finite real, a time
// that is not a real, a sum past 64 bits): the statements answer until a
// member changes. Only triggers and the walk below write the row.
//
// A row that becomes a member after every counted one (a usage row written
// after its queue row, or a queue row written after its usage row with no
// member written since) is added: it is the next term of the walk. A member
// that moves in time stays counted. Anything else that takes a member out,
// changes what it adds or puts a member before a counted one leaves the
// sums stale: its term cannot be taken back out of a sum of doubles.
// Kept sums add one term after the other as SQLite's SUM, TOTAL and AVG do
// up to 3.42; later versions add with a compensated sum, which no running
// sum kept by triggers can follow, and the statements answer there.
bool kept_totals_usable() { return sqlite3_libversion_number() < 3043000; }

namespace {

constexpr const char* kUsageTotalsStale = "UPDATE usage_totals SET valid = 0 WHERE valid <> 0;";

// Stores the sums of one walk over every member (none: a value SUM treats
// its own way).
void store_usage_totals(SQLite::Database& c, const std::optional<UsageWalk>& w) {
  SQLite::Statement s(c,
                      "INSERT OR REPLACE INTO usage_totals (id, valid, row_count, prompt_tokens, completion_tokens,"
                      " total_tokens, cost_usd, last_rowid, min_time) VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?)");
  const UsageWalk none;
  const UsageWalk& v = w ? *w : none;
  s.bind(1, w && w->plain ? 1 : -1);
  s.bind(2, v.rows);
  s.bind(3, v.prompt);
  s.bind(4, v.completion);
  s.bind(5, v.total);
  s.bind(6, v.cost);
  v.last_rowid ? s.bind(7, *v.last_rowid) : s.bind(7);
  v.min_time ? s.bind(8, *v.min_time) : s.bind(8);
  s.exec();
}

}  // namespace

void keep_usage_totals(SQLite::Database& c) {
  SQLite::Transaction tx(c);
  c.exec(
      "CREATE TABLE IF NOT EXISTS usage_totals (id INTEGER PRIMARY KEY, valid INTEGER, row_count INTEGER,"
      " prompt_tokens INTEGER, completion_tokens INTEGER, total_tokens INTEGER, cost_usd REAL,"
      " last_rowid INTEGER, min_time REAL)");
  const std::string stale = kUsageTotalsStale;
  // A replaced member goes without a delete trigger.
  c.exec(
      "CREATE TRIGGER IF NOT EXISTS usage_totals_on_replace BEFORE INSERT ON task_usage WHEN "
      "EXISTS (SELECT 1 FROM task_usage WHERE task_id = NEW.task_id AND task_created_at IS NOT NULL) OR "
      "EXISTS (SELECT 1 FROM task_usage WHERE rowid = NEW.rowid AND task_created_at IS NOT NULL) BEGIN " +
      stale + " END");
  // A row written with a time of its own was never counted.
  c.exec(
      "CREATE TRIGGER IF NOT EXISTS usage_totals_on_insert AFTER INSERT ON task_usage "
      "WHEN NEW.task_created_at IS NOT NULL BEGIN " +
      stale + " END");
  // A new key may replace another row without a delete trigger, a new rowid
  // moves the row in the walk.
  c.exec(
      "CREATE TRIGGER IF NOT EXISTS usage_totals_on_rekey BEFORE UPDATE ON task_usage "
      "WHEN NEW.rowid IS NOT OLD.rowid OR NEW.task_id IS NOT OLD.task_id BEGIN " +
      stale + " END");
  c.exec(
      "CREATE TRIGGER IF NOT EXISTS usage_totals_on_join AFTER UPDATE ON task_usage "
      "WHEN OLD.task_created_at IS NULL AND NEW.task_created_at IS NOT NULL BEGIN "
      "UPDATE usage_totals SET valid = -1 WHERE valid = 1 AND (typeof(NEW.task_created_at) = 'real'"
      " AND typeof(NEW.prompt_tokens) = 'integer' AND typeof(NEW.completion_tokens) = 'integer'"
      " AND typeof(NEW.total_tokens) = 'integer' AND typeof(NEW.cost_usd) = 'real' AND abs(NEW.cost_usd) < 1e999"
      " AND typeof(prompt_tokens + NEW.prompt_tokens) = 'integer'"
      " AND typeof(completion_tokens + NEW.completion_tokens) = 'integer'"
      " AND typeof(total_tokens + NEW.total_tokens) = 'integer' AND row_count < 2147483647) IS NOT 1; "
      "UPDATE usage_totals SET valid = 0 WHERE valid = 1 AND (last_rowid IS NULL OR NEW.rowid > last_rowid) IS NOT 1; "
      "UPDATE usage_totals SET row_count = row_count + 1, prompt_tokens = prompt_tokens + NEW.prompt_tokens,"
      " completion_tokens = completion_tokens + NEW.completion_tokens,"
      " total_tokens = total_tokens + NEW.total_tokens, cost_usd = cost_usd + NEW.cost_usd, last_rowid = NEW.rowid,"
      " min_time = CASE WHEN min_time IS NULL OR NEW.task_created_at < min_time THEN NEW.task_created_at"
      " ELSE min_time END WHERE valid = 1; END");
  c.exec(
      "CREATE TRIGGER IF NOT EXISTS usage_totals_on_change AFTER UPDATE ON task_usage "
      "WHEN OLD.task_created_at IS NOT NULL BEGIN "
      "UPDATE usage_totals SET valid = 0 WHERE valid <> 0 AND (typeof(NEW.task_created_at) <> 'real'"
      " OR OLD.prompt_tokens IS NOT NEW.prompt_tokens OR typeof(OLD.prompt_tokens) <> typeof(NEW.prompt_tokens)"
      " OR OLD.completion_tokens IS NOT NEW.completion_tokens"
      " OR typeof(OLD.completion_tokens) <> typeof(NEW.completion_tokens)"
      " OR OLD.total_tokens IS NOT NEW.total_tokens OR typeof(OLD.total_tokens) <> typeof(NEW.total_tokens)"
      " OR OLD.cost_usd IS NOT NEW.cost_usd OR typeof(OLD.cost_usd) <> typeof(NEW.cost_usd)); "
      "UPDATE usage_totals SET min_time = NEW.task_created_at WHERE valid = 1 AND NEW.task_created_at < min_time; "
      "END");
  c.exec(
      "CREATE TRIGGER IF NOT EXISTS usage_totals_on_delete AFTER DELETE ON task_usage "
      "WHEN OLD.task_created_at IS NOT NULL BEGIN " +
      stale + " END");
  // Filled once, when the table is new.
  if (c.execAndGet("SELECT COUNT(*) FROM usage_totals").getInt64() == 0) store_usage_totals(c, walk_all_members(c));
  tx.commit();
}

std::optional<UsageWalk> all_time_usage(SQLite::Database& c, double since) {
  if (!kept_totals_usable()) return std::nullopt;
  std::optional<UsageWalk> w;
  int valid = 0;
  {
    SQLite::Statement s(c,
                        "SELECT valid, row_count, prompt_tokens, completion_tokens, total_tokens, cost_usd,"
                        " last_rowid, min_time FROM usage_totals WHERE id = 1");
    if (s.executeStep()) {
      valid = s.getColumn(0).getInt();
      if (valid == 1) {
        w.emplace();
        w->rows = s.getColumn(1).getInt64();
        w->prompt = s.getColumn(2).getInt64();
        w->completion = s.getColumn(3).getInt64();
        w->total = s.getColumn(4).getInt64();
        w->cost = s.getColumn(5).getDouble();
        if (!s.getColumn(7).isNull()) w->min_time = s.getColumn(7).getDouble();
      }
    }
  }
  if (valid == 0) {
    // Walked and stored in one transaction: a write from another connection
    // in between makes the store fail, and the answer stands alone.
    SQLite::Transaction tx(c);
    w = walk_all_members(c);
    if (w && !w->plain) w.reset();
    try {
      store_usage_totals(c, w);
      tx.commit();
    } catch (const SQLite::Exception&) {
    }
  }
  if (!w) return std::nullopt;
  // Members before `since` are not the report's rows.
  if (w->min_time && since > *w->min_time) return std::nullopt;
  return w;
}

// The all-time queue figures of the summary, the days and the jobs, kept in
// queue_totals so that an all-time report reads a few rows instead of
// walking the queue. Each report ('summary': one group; 'day': a group per
// UTC day of creation; 'skill': a group per job name, "chat" for the rest)
// keeps per group the rows, the completed and the failed ones, and the
// count and sum of the run times and of the costs it reads, each sum what
// SQLite's SUM or AVG gives over the group's rows walked in table order.
// Its row of queue_totals_state holds `valid` as usage_totals does (1 kept,
// 0 stale: the next all-time read walks the queue again and stores the
// groups, -1 a value SUM treats its own way or the statement fails on: a
// creation time that is not a real, a group name that is not a text, a
// cost that is not a real, a sum that is not finite; the statements answer
// until a member changes) and the smallest creation time met.
//
// The triggers only log each write of a queue row (the row before and
// after it, with its job's name) in queue_totals_log, so that a write
// compiles and runs one small insert more; the next all-time report, or the next start, folds
// the log into the groups in order. Counts follow every write exactly. A
// run time or cost that appears on a row after every counted one of its
// group (run_last, cost_last) is the next term of the group's walk and is
// added. One that changes, goes, moves to another group or appears before
// a counted one leaves the report stale, as does a queue row replaced or
// re-keyed (marked by their triggers at once), and for the jobs a job made,
// renamed or removed while runs name it (its runs change group).
namespace {

struct QueueReport {
  const char* name;
  // The group of the queue row whose columns are named `prefix` + column.
  std::string (*group)(std::string_view prefix);
  // Which sums the report reads: a term it does not read never stales it.
  bool runs;
  bool costs;
};

const QueueReport kSummaryReport{"summary", [](std::string_view) { return std::string("''"); }, true, false};
const QueueReport kDayReport{
    "day", [](std::string_view p) { return fmt::format("DATE({}created_at, 'unixepoch')", p); }, false, true};
// The name a queue row's runs are grouped under: its job's, while it exists.
std::string job_name_of(std::string_view p) {
  return fmt::format("COALESCE((SELECT s.name FROM scheduler_jobs s WHERE s.id = {}parent_schedule_id), 'chat')", p);
}

// A logged row carries the name its job had at the write: a job changed
// since names no run, or else its change left the report stale.
const QueueReport kSkillReport{
    "skill", [](std::string_view p) { return p == "q." ? job_name_of(p) : fmt::format("{}skill", p); }, true, true};
const QueueReport* const kQueueReports[] = {&kSummaryReport, &kDayReport, &kSkillReport};

// The run time the reports average, NULL where the row has none.
std::string run_time(std::string_view p) {
  return fmt::format(
      "(CASE WHEN {0}completed_at IS NOT NULL AND {0}started_at IS NOT NULL THEN {0}completed_at - {0}started_at"
      " ELSE NULL END)",
      p);
}

std::string status_is(std::string_view p, const char* status) {
  return fmt::format("(CASE WHEN {}status = '{}' THEN 1 ELSE 0 END)", p, status);
}

constexpr const char* kQueueTotalsStale = "UPDATE queue_totals_state SET valid = 0 WHERE valid <> 0; ";

// Walks the queue once in table order and stores report `r`'s groups, with
// SQLite's own sums (TOTAL adds as SUM and AVG add), and its state.
void store_queue_report(SQLite::Database& c, const QueueReport& r) {
  const std::string key = r.group("q."), run = r.runs ? run_time("q.") : "NULL",
                    cost = r.costs ? "q.usage_cost" : "NULL";
  SQLite::Statement walk(
      c, fmt::format("SELECT {key}, COUNT(*), SUM({completed}), SUM({failed}), COUNT({run}), TOTAL({run}),"
                     " MAX(CASE WHEN {run} IS NOT NULL THEN q.rowid END), COUNT({cost}), TOTAL({cost}),"
                     " MAX(CASE WHEN {cost} IS NOT NULL THEN q.rowid END), MIN(q.created_at),"
                     " MAX(typeof(q.created_at) <> 'real' OR typeof({key}) <> 'text'"
                     " OR ({cost} IS NOT NULL AND typeof({cost}) <> 'real'))"
                     " FROM task_queue q NOT INDEXED GROUP BY 1",
                     fmt::arg("key", key), fmt::arg("run", run), fmt::arg("cost", cost),
                     fmt::arg("completed", status_is("q.", "completed")),
                     fmt::arg("failed", status_is("q.", "failed"))));
  SQLite::Statement clear(c, "DELETE FROM queue_totals WHERE report = ?");
  clear.bind(1, r.name);
  clear.exec();
  SQLite::Statement put(c,
                        "INSERT INTO queue_totals (report, group_key, task_count, completed, failed, run_count,"
                        " run_sum, run_last, cost_count, cost_sum, cost_last) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  bool odd = false;
  std::optional<double> min_time;
  auto finite = [](const SQLite::Column& v) { return !v.isNull() && std::isfinite(v.getDouble()); };
  while (walk.executeStep()) {
    if (walk.getColumn(11).getInt() != 0 || !finite(walk.getColumn(5)) || !finite(walk.getColumn(8))) {
      odd = true;
      break;
    }
    const double t = walk.getColumn(10).getDouble();
    if (!min_time || t < *min_time) min_time = t;
    put.reset();
    put.bind(1, r.name);
    put.bind(2, walk.getColumn(0).getString());
    for (int i = 1; i <= 9; ++i) {
      SQLite::Column v = walk.getColumn(i);
      if (v.isNull()) {
        put.bind(i + 2);
      } else if (v.isFloat()) {
        put.bind(i + 2, v.getDouble());
      } else {
        put.bind(i + 2, v.getInt64());
      }
    }
    put.exec();
  }
  if (odd) {
    clear.reset();
    clear.exec();
  }
  SQLite::Statement state(c, "UPDATE queue_totals_state SET valid = ?, min_time = ? WHERE report = ?");
  state.bind(1, odd ? -1 : 1);
  min_time && !odd ? state.bind(2, *min_time) : state.bind(2);
  state.bind(3, r.name);
  state.exec();
}

// A queue row before or after a logged write, as the reports read it
// (SQLite's own DATE, job lookup, subtraction and comparisons).
struct LoggedRow {
  bool present = false;
  bool time_real = false;
  double created_at = 0;
  std::int64_t completed = 0, failed = 0;
  std::optional<double> run;
  bool has_cost = false, cost_real = false;
  double cost = 0;
  std::string key[3];
  bool key_text[3] = {false, false, false};
};

struct LoggedWrite {
  std::int64_t row_id = 0;
  LoggedRow before, after;
  bool moved[3] = {false, false, false};
  bool run_changed = false, cost_changed = false;
};

// Hands each logged write to `fn`, oldest first.
void each_logged_write(SQLite::Database& c, const std::function<void(const LoggedWrite&)>& fn) {
  std::string columns = "row_id, had_old, had_new";
  for (const char* p : {"o_", "n_"}) {
    columns += fmt::format(", typeof({0}created_at) = 'real', {0}created_at, {1}, {2}, {3}, {0}cost,"
                           " typeof({0}cost) = 'real'",
                           p, status_is(p, "completed"), status_is(p, "failed"), run_time(p));
    for (const QueueReport* r : kQueueReports) columns += fmt::format(", {0}, typeof({0}) = 'text'", r->group(p));
  }
  for (const QueueReport* r : kQueueReports) columns += fmt::format(", {} IS NOT {}", r->group("o_"), r->group("n_"));
  columns += fmt::format(", {} IS NOT {}, o_cost IS NOT n_cost", run_time("o_"), run_time("n_"));
  SQLite::Statement s(c, "SELECT " + columns + " FROM queue_totals_log ORDER BY seq");
  while (s.executeStep()) {
    LoggedWrite w;
    w.row_id = s.getColumn(0).getInt64();
    int at = 3;
    for (LoggedRow* row : {&w.before, &w.after}) {
      row->present = s.getColumn(row == &w.before ? 1 : 2).getInt() != 0;
      row->time_real = s.getColumn(at).getInt() != 0;
      row->created_at = s.getColumn(at + 1).getDouble();
      row->completed = s.getColumn(at + 2).getInt64();
      row->failed = s.getColumn(at + 3).getInt64();
      if (!s.getColumn(at + 4).isNull()) row->run = s.getColumn(at + 4).getDouble();
      row->has_cost = !s.getColumn(at + 5).isNull();
      row->cost = s.getColumn(at + 5).getDouble();
      row->cost_real = s.getColumn(at + 6).getInt() != 0;
      at += 7;
      for (int i = 0; i < 3; ++i, at += 2) {
        row->key[i] = s.getColumn(at).getString();
        row->key_text[i] = s.getColumn(at + 1).getInt() != 0;
      }
    }
    for (int i = 0; i < 3; ++i) w.moved[i] = s.getColumn(at++).getInt() != 0;
    w.run_changed = s.getColumn(at++).getInt() != 0;
    w.cost_changed = s.getColumn(at).getInt() != 0;
    fn(w);
  }
}

struct KeptGroup {
  std::int64_t task_count = 0, completed = 0, failed = 0, run_count = 0, cost_count = 0;
  double run_sum = 0.0, cost_sum = 0.0;
  std::optional<std::int64_t> run_last, cost_last;
  bool empty() const { return task_count == 0 && completed == 0 && failed == 0 && run_count == 0 && cost_count == 0; }
};

// The logged writes folded into report `r` (the `index`-th), one at a time
// in order, and stored at the end.
struct ReportFold {
  SQLite::Database& c;
  const QueueReport& r;
  int index;
  int valid = 0;
  std::optional<double> min_time;
  std::map<std::string, KeptGroup> groups;
  std::set<std::string> touched;

  ReportFold(SQLite::Database& db, const QueueReport& report, int i) : c(db), r(report), index(i) {
    SQLite::Statement s(c, "SELECT valid, min_time FROM queue_totals_state WHERE report = ?");
    s.bind(1, r.name);
    if (s.executeStep()) {
      valid = s.getColumn(0).getInt();
      if (!s.getColumn(1).isNull()) min_time = s.getColumn(1).getDouble();
    }
    if (valid == 1) load_groups();
  }

  void load_groups() {
    SQLite::Statement s(c,
                        "SELECT group_key, task_count, completed, failed, run_count, run_sum, run_last, cost_count,"
                        " cost_sum, cost_last FROM queue_totals WHERE report = ?");
    s.bind(1, r.name);
    while (s.executeStep()) {
      KeptGroup g;
      g.task_count = s.getColumn(1).getInt64();
      g.completed = s.getColumn(2).getInt64();
      g.failed = s.getColumn(3).getInt64();
      g.run_count = s.getColumn(4).getInt64();
      g.run_sum = s.getColumn(5).getDouble();
      g.cost_count = s.getColumn(7).getInt64();
      g.cost_sum = s.getColumn(8).getDouble();
      if (!s.getColumn(6).isNull()) g.run_last = s.getColumn(6).getInt64();
      if (!s.getColumn(9).isNull()) g.cost_last = s.getColumn(9).getInt64();
      groups.emplace(s.getColumn(0).getString(), g);
    }
  }

  KeptGroup& count(const LoggedRow& row, int sign) {
    touched.insert(row.key[index]);
    KeptGroup& g = groups[row.key[index]];
    g.task_count += sign;
    g.completed += sign * row.completed;
    g.failed += sign * row.failed;
    return g;
  }

  void add(const LoggedWrite& w) {
    if (valid == 0) return;  // walked again at its next read
    if (valid != 1) {
      // A member changed: what the statements answered for is walked again.
      if (w.before.present) valid = 0;
      return;
    }
    const bool run_before = r.runs && w.before.run, run_after = r.runs && w.after.run;
    const bool cost_before = r.costs && w.before.has_cost, cost_after = r.costs && w.after.has_cost;
    bool new_run = run_after, new_cost = cost_after;
    if (w.before.present) {
      const bool moved = w.moved[index];
      if ((run_before && (!w.after.present || moved || w.run_changed)) ||
          (cost_before && (!w.after.present || moved || w.cost_changed))) {
        valid = 0;
        return;
      }
      new_run = !run_before && run_after;
      new_cost = !cost_before && cost_after;
    }
    if (w.after.present) {
      auto found = groups.find(w.after.key[index]);
      const KeptGroup* g = found == groups.end() ? nullptr : &found->second;
      if ((new_run && g && g->run_last && w.row_id <= *g->run_last) ||
          (new_cost && g && g->cost_last && w.row_id <= *g->cost_last)) {
        valid = 0;
        return;
      }
      const double run_sum = g ? g->run_sum : 0.0, cost_sum = g ? g->cost_sum : 0.0;
      if (!w.after.time_real || !w.after.key_text[index] || (new_run && !std::isfinite(run_sum + *w.after.run)) ||
          (new_cost && (!w.after.cost_real || !std::isfinite(cost_sum + w.after.cost)))) {
        valid = -1;
        return;
      }
      if (!min_time || w.after.created_at < *min_time) min_time = w.after.created_at;
    }
    if (w.before.present) {
      KeptGroup& g = count(w.before, -1);
      if (g.empty()) groups.erase(w.before.key[index]);
    }
    if (w.after.present) {
      KeptGroup& g = count(w.after, 1);
      if (new_run) {
        ++g.run_count;
        g.run_sum = g.run_sum + *w.after.run;
        g.run_last = w.row_id;
      }
      if (new_cost) {
        ++g.cost_count;
        g.cost_sum = g.cost_sum + w.after.cost;
        g.cost_last = w.row_id;
      }
    }
  }

  void store() {
    if (valid == 1) {
      SQLite::Statement drop(c, "DELETE FROM queue_totals WHERE report = ? AND group_key = ?");
      SQLite::Statement put(c,
                            "INSERT OR REPLACE INTO queue_totals (report, group_key, task_count, completed, failed,"
                            " run_count, run_sum, run_last, cost_count, cost_sum, cost_last)"
                            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      for (const std::string& key : touched) {
        auto found = groups.find(key);
        if (found == groups.end()) {
          drop.reset();
          drop.bind(1, r.name);
          drop.bind(2, key);
          drop.exec();
          continue;
        }
        const KeptGroup& g = found->second;
        put.reset();
        put.bind(1, r.name);
        put.bind(2, key);
        put.bind(3, g.task_count);
        put.bind(4, g.completed);
        put.bind(5, g.failed);
        put.bind(6, g.run_count);
        put.bind(7, g.run_sum);
        g.run_last ? put.bind(8, *g.run_last) : put.bind(8);
        put.bind(9, g.cost_count);
        put.bind(10, g.cost_sum);
        g.cost_last ? put.bind(11, *g.cost_last) : put.bind(11);
        put.exec();
      }
    }
    SQLite::Statement state(c, "UPDATE queue_totals_state SET valid = ?, min_time = ? WHERE report = ?");
    state.bind(1, valid);
    min_time ? state.bind(2, *min_time) : state.bind(2);
    state.bind(3, r.name);
    state.exec();
  }
};

}  // namespace

// Every logged write folded into the reports, and the log emptied.
void fold_queue_log(SQLite::Database& c) {
  if (c.execAndGet("SELECT EXISTS (SELECT 1 FROM queue_totals_log)").getInt() == 0) return;
  std::vector<ReportFold> folds;
  folds.reserve(3);
  for (int i = 0; i < 3; ++i) folds.emplace_back(c, *kQueueReports[i], i);
  each_logged_write(c, [&folds](const LoggedWrite& w) {
    for (auto& fold : folds) fold.add(w);
  });
  for (auto& fold : folds) fold.store();
  c.exec("DELETE FROM queue_totals_log");
}

namespace {

// Whether report `r`'s kept groups answer an all-time read from `since`:
// the log folded in and stale groups walked again first, in one transaction
// (a failing store leaves the statement to answer).
bool queue_totals_answer(SQLite::Database& c, const QueueReport& r, double since) {
  if (!kept_totals_usable()) return false;
  auto read_state = [&c, &r](std::optional<double>& min_time) {
    SQLite::Statement s(c, "SELECT valid, min_time FROM queue_totals_state WHERE report = ?");
    s.bind(1, r.name);
    if (!s.executeStep()) return 0;
    if (!s.getColumn(1).isNull()) min_time = s.getColumn(1).getDouble();
    return s.getColumn(0).getInt();
  };
  std::optional<double> min_time;
  try {
    SQLite::Transaction tx(c);
    fold_queue_log(c);
    if (read_state(min_time) == 0) store_queue_report(c, r);
    tx.commit();
  } catch (const SQLite::Exception&) {
    return false;
  }
  min_time.reset();
  // Rows before `since` are not the report's rows.
  return read_state(min_time) == 1 && (!min_time || since <= *min_time);
}

// The summary's queue figures of all time from the kept group.
std::optional<QueueWalk> kept_queue_summary(SQLite::Database& c, double since) {
  if (!queue_totals_answer(c, kSummaryReport, since)) return std::nullopt;
  SQLite::Statement s(c,
                      "SELECT task_count, completed, failed, run_count, run_sum FROM queue_totals"
                      " WHERE report = 'summary'");
  QueueWalk w;
  if (!s.executeStep()) return w;
  w.total = s.getColumn(0).getInt64();
  w.completed = s.getColumn(1).getInt64();
  w.failed = s.getColumn(2).getInt64();
  const std::int64_t runs = s.getColumn(3).getInt64();
  w.avg_duration = runs == 0 ? 0.0 : s.getColumn(4).getDouble() / static_cast<double>(runs);
  return w;
}

// The kept groups as the statements give their rows: the days in date
// order; the jobs by count, and among equal counts by name from the last,
// as the statement's bounded sort hands back the grouping's rows.
constexpr const char* kKeptDayRows =
    "SELECT group_key AS date, task_count, CASE WHEN cost_count > 0 THEN cost_sum ELSE 0.0 END AS cost_usd\n"
    "FROM queue_totals WHERE report = 'day' ORDER BY group_key";
constexpr const char* kKeptSkillRows =
    "SELECT group_key AS skill_name, task_count,\n"
    "CASE WHEN run_count > 0 THEN run_sum / run_count END AS avg_duration_seconds,\n"
    "CASE WHEN cost_count > 0 THEN cost_sum ELSE 0.0 END AS total_cost_usd\n"
    "FROM queue_totals WHERE report = 'skill' ORDER BY task_count DESC, group_key DESC LIMIT 20";

}  // namespace

void keep_queue_totals(SQLite::Database& c) {
  SQLite::Transaction tx(c);
  c.exec(
      "CREATE TABLE IF NOT EXISTS queue_totals (report TEXT NOT NULL, group_key, task_count INTEGER,"
      " completed INTEGER, failed INTEGER, run_count INTEGER, run_sum REAL, run_last INTEGER, cost_count INTEGER,"
      " cost_sum REAL, cost_last INTEGER, PRIMARY KEY (report, group_key))");
  c.exec("CREATE TABLE IF NOT EXISTS queue_totals_state (report TEXT PRIMARY KEY, valid INTEGER, min_time REAL)");
  // Values as the queue row held them: no column affinity.
  c.exec(
      "CREATE TABLE IF NOT EXISTS queue_totals_log (seq INTEGER PRIMARY KEY, row_id INTEGER, had_old INTEGER,"
      " had_new INTEGER, o_created_at, o_status, o_started_at, o_completed_at, o_cost, o_skill,"
      " n_created_at, n_status, n_started_at, n_completed_at, n_cost, n_skill)");
  auto row = [](const char* r) {
    return fmt::format("{0}.created_at, {0}.status, {0}.started_at, {0}.completed_at, {0}.usage_cost, {1}", r,
                       job_name_of(std::string(r) + "."));
  };
  const std::string none = "NULL, NULL, NULL, NULL, NULL, NULL";
  auto logged = [](const std::string& values) {
    return "WHEN EXISTS (SELECT 1 FROM queue_totals_state WHERE valid <> 0) BEGIN INSERT INTO queue_totals_log"
           " (row_id, had_old, had_new, o_created_at, o_status, o_started_at, o_completed_at, o_cost, o_skill,"
           " n_created_at, n_status, n_started_at, n_completed_at, n_cost, n_skill) VALUES (" +
           values + "); END";
  };
  c.exec("CREATE TRIGGER IF NOT EXISTS queue_totals_on_insert AFTER INSERT ON task_queue " +
         logged("NEW.rowid, 0, 1, " + none + ", " + row("NEW")));
  c.exec(
      "CREATE TRIGGER IF NOT EXISTS queue_totals_on_update AFTER UPDATE OF created_at, status, started_at,"
      " completed_at, parent_schedule_id, usage_cost ON task_queue " +
      logged("NEW.rowid, 1, 1, " + row("OLD") + ", " + row("NEW")));
  c.exec("CREATE TRIGGER IF NOT EXISTS queue_totals_on_delete AFTER DELETE ON task_queue " +
         logged("OLD.rowid, 1, 0, " + row("OLD") + ", " + none));
  // A replaced row goes without a delete trigger; a new key may replace
  // another row the same way, a new rowid moves the row in the walk.
  c.exec(std::string("CREATE TRIGGER IF NOT EXISTS queue_totals_on_replace BEFORE INSERT ON task_queue WHEN "
                     "EXISTS (SELECT 1 FROM task_queue WHERE id = NEW.id) OR "
                     "EXISTS (SELECT 1 FROM task_queue WHERE rowid = NEW.rowid) BEGIN ") +
         kQueueTotalsStale + "END");
  c.exec(std::string("CREATE TRIGGER IF NOT EXISTS queue_totals_on_rekey BEFORE UPDATE ON task_queue "
                     "WHEN NEW.rowid IS NOT OLD.rowid OR NEW.id IS NOT OLD.id BEGIN ") +
         kQueueTotalsStale + "END");
  // A job's runs are grouped under its name while it exists.
  const char* jobs_stale = "UPDATE queue_totals_state SET valid = 0 WHERE report = 'skill' AND valid <> 0; ";
  auto has_runs = [](const char* id) {
    return fmt::format("EXISTS (SELECT 1 FROM task_queue WHERE parent_schedule_id = {})", id);
  };
  c.exec(fmt::format("CREATE TRIGGER IF NOT EXISTS queue_totals_on_job_insert AFTER INSERT ON scheduler_jobs "
                     "WHEN {} BEGIN {}END",
                     has_runs("NEW.id"), jobs_stale));
  c.exec(fmt::format("CREATE TRIGGER IF NOT EXISTS queue_totals_on_job_update AFTER UPDATE OF id, name ON "
                     "scheduler_jobs WHEN (OLD.id IS NOT NEW.id OR OLD.name IS NOT NEW.name) AND ({} OR {}) "
                     "BEGIN {}END",
                     has_runs("OLD.id"), has_runs("NEW.id"), jobs_stale));
  c.exec(fmt::format("CREATE TRIGGER IF NOT EXISTS queue_totals_on_job_delete AFTER DELETE ON scheduler_jobs "
                     "WHEN {} BEGIN {}END",
                     has_runs("OLD.id"), jobs_stale));
  if (c.execAndGet("SELECT COUNT(*) FROM queue_totals_state").getInt64() == 0) {
    // Filled once, when the tables are new; where the kept sums cannot serve
    // they wait stale (and nothing is logged), so that sums added another
    // way are never continued.
    for (const QueueReport* r : kQueueReports) {
      SQLite::Statement s(c, "INSERT INTO queue_totals_state (report, valid) VALUES (?, 0)");
      s.bind(1, r->name);
      s.exec();
      if (kept_totals_usable()) store_queue_report(c, *r);
    }
  } else if (kept_totals_usable()) {
    // The writes of the last run, so that the log never outgrows a run.
    fold_queue_log(c);
  }
  tx.commit();
}

// The period's queue rows q as the named columns, in table order: all time
// walks the table itself, a period the covering range of its index with the
// rows put back in table order, so that sums of reals add as a walk over the
// table adds them.
std::string queue_period(double since, std::string_view columns) {
  if (since <= 0) return fmt::format("FROM (SELECT {} FROM task_queue q NOT INDEXED\nWHERE q.created_at >= ?)\n", columns);
  return fmt::format(
      "FROM (SELECT {} FROM task_queue q INDEXED BY idx_queue_period\nWHERE q.created_at >= ? ORDER BY q.rowid)\n",
      columns);
}

}  // namespace database_detail

Task<Status> Database::recover_at_startup() {
  auto logger = log::get(kLogTarget);
  auto notices = co_await run<std::vector<std::string>>([](SQLite::Database& c) {
    std::vector<std::string> out;
    SQLite::Statement s(c, "SELECT text FROM startup_notices ORDER BY id");
    while (s.executeStep()) out.push_back(s.getColumn(0).getString());
    if (!out.empty()) c.exec("DELETE FROM startup_notices");
    return out;
  });
  if (!notices) co_return Error{notices.error()};
  for (auto& text : *notices) {
    text = "When Kelo last ran: " + text;
    logger->warn("{}", text);
    flags::add_startup_warning(std::move(text));
  }
  // A task whose end the last run could not write ends as that run meant it
  // to, with why it could not be written; the rest were cut off by the end.
  if (const auto& notes = impl_->unsaved.earlier(); !notes.empty()) {
    auto ended = co_await run<std::vector<std::string>>([&notes](SQLite::Database& c) {
      SQLite::Transaction tx(c);
      SQLite::Statement s(c, "UPDATE task_queue SET status = 'failed', error = ? WHERE id = ? AND status = 'active'");
      std::vector<std::string> ids;
      for (const auto& [id, error] : notes) {
        s.reset();
        s.bind(1, error);
        s.bind(2, id);
        if (s.exec() > 0) ids.push_back(id);
      }
      tx.commit();
      return ids;
    });
    if (!ended) co_return Error{ended.error()};
    for (const auto& id : *ended) {
      logger->warn("Startup cleanup: task {}, whose end the last run could not write, is failed: {}", id, notes.at(id));
    }
    impl_->unsaved.clear();
  }
  auto stale = co_await run<int>([](SQLite::Database& c) {
    return c.exec(
        "UPDATE task_queue SET status = 'failed', error = 'Kelo restarted while task was running' "
        "WHERE status = 'active'");
  });
  if (!stale) co_return Error{stale.error()};
  if (*stale > 0) logger->info("Startup cleanup: marked {} stale active tasks as failed", *stale);

  auto usage_times = co_await run<void>([](SQLite::Database& c) {
    migrate_usage_times(c);
    migrate_usage_costs(c);
    keep_usage_totals(c);
    keep_queue_totals(c);
  });
  if (!usage_times) co_return Error{usage_times.error()};

  const double now = clock_->unix_secs();
  // Only enabled jobs without a next run or with one already passed can be
  // overdue; the tests below stay the ones that decide.
  auto jobs = co_await run<std::vector<json>>([now](SQLite::Database& c) {
    SQLite::Statement s(c,
                        "SELECT * FROM scheduler_jobs WHERE rowid IN\n"
                        "(SELECT rowid FROM scheduler_jobs WHERE enabled = 1 AND next_run IS NULL\n"
                        "UNION ALL SELECT rowid FROM scheduler_jobs WHERE enabled = 1 AND next_run <= ?)\n"
                        "ORDER BY rowid");
    s.bind(1, now);
    std::vector<json> out;
    while (s.executeStep()) out.push_back(scheduled_job_from_row(s));
    return out;
  });
  if (!jobs) co_return Error{jobs.error()};
  for (const json& job : *jobs) {
    const json& enabled = job.contains("enabled") ? job["enabled"] : json();
    if (!enabled.is_number_integer() || enabled.get<std::int64_t>() != 1) continue;
    std::string id = job.value("id", json()).is_string() ? job["id"].get<std::string>() : std::string();
    std::string cron_expr =
        job.value("cron_expr", json()).is_string() ? job["cron_expr"].get<std::string>() : std::string();
    if (id.empty() || cron_expr.empty()) continue;
    const json next_run = job.value("next_run", json());
    if (next_run.is_number() && next_run.get<double>() > now) continue;
    if (!cron::parse_cron_expression(cron_expr)) continue;
    const json last_run = job.value("last_run", json());
    double last = last_run.is_number() ? last_run.get<double>() : 0.0;
    auto updated = co_await update_job_run_times(id, last, now);
    if (!updated) co_return Error{updated.error()};
    logger->info("Startup: job '{}' was overdue — set next_run=now for immediate dispatch ({})", id, cron_expr);
  }

  if (logger->should_log(spdlog::level::info)) {
    auto count = co_await run<std::int64_t>(
        [](SQLite::Database& c) { return c.execAndGet("SELECT COUNT(*) FROM task_queue").getInt64(); });
    auto job_count = co_await run<std::int64_t>(
        [](SQLite::Database& c) { return c.execAndGet("SELECT COUNT(*) FROM scheduler_jobs").getInt64(); });
    logger->info("Startup: {} scheduler jobs loaded, {} queue entries", job_count.value_or(0), count.value_or(0));
  }
  co_return ok();
}

// ---------------------------------------------------------------- task queue

Task<Status> Database::enqueue_task(std::string id, std::optional<std::string> group_id, std::string instruction,
                                    std::int32_t priority, std::string blocked_by, std::string resource_lane,
                                    std::optional<std::string> parent_schedule_id) {
  QueueInsert row{std::move(id),         std::move(group_id),     std::move(instruction),       priority,
                  std::move(blocked_by), std::move(resource_lane), std::move(parent_schedule_id)};
  co_return co_await run<void>([&](SQLite::Database& c) { insert_queue_row(c, row); });
}

Task<Status> Database::enqueue_row(QueueInsert row) {
  co_return co_await run<void>([&](SQLite::Database& c) { insert_queue_row(c, row); });
}

Task<Status> Database::enqueue_task_for_job(QueueInsert row, std::string job_id, double last_run,
                                            std::optional<double> next_run) {
  co_return co_await run<void>([&](SQLite::Database& c) {
    SQLite::Transaction tx(c);
    insert_queue_row(c, row);
    store_job_run_times(c, job_id, last_run, next_run);
    tx.commit();
  });
}

Task<Result<std::vector<QueueTask>>> Database::claim_ready_tasks() {
  co_return co_await run<std::vector<QueueTask>>([](SQLite::Database& c) {
    SQLite::Statement s(c,
                        "SELECT * FROM task_queue\n"
                        "WHERE status = 'pending' AND blocked_by = '[]'\n"
                        "ORDER BY priority DESC, created_at ASC\n"
                        "LIMIT 10");
    return map_queue_task_rows(s);
  });
}

Task<Result<bool>> Database::mark_task_active(std::string id) {
  const std::string sql =
      "UPDATE task_queue SET status = 'active', started_at = " + impl_->now + "\nWHERE id = ? AND status = 'pending'";
  auto started = co_await run<bool>([&](SQLite::Database& c) {
    SQLite::Statement s(c, sql);
    s.bind(1, id);
    return s.exec() > 0;
  });
  if (started && *started) impl_->unsaved.written(id);
  co_return started;
}

Task<Result<std::optional<QueueTask>>> Database::get_task(std::string id) {
  co_return co_await run<std::optional<QueueTask>>([&](SQLite::Database& c) -> std::optional<QueueTask> {
    SQLite::Statement s(c, "SELECT * FROM task_queue WHERE id = ?");
    s.bind(1, id);
    if (!s.executeStep()) return std::nullopt;
    return queue_task_from_row(s);
  });
}

Task<Result<std::vector<QueueTask>>> Database::list_tasks(std::optional<std::string> status) {
  co_return co_await run<std::vector<QueueTask>>([&](SQLite::Database& c) {
    if (status) {
      SQLite::Statement s(c, "SELECT * FROM task_queue WHERE status = ? ORDER BY created_at DESC");
      s.bind(1, *status);
      return map_queue_task_rows(s);
    }
    SQLite::Statement s(c, "SELECT * FROM task_queue ORDER BY created_at DESC");
    return map_queue_task_rows(s);
  });
}

Task<Result<std::vector<QueueTask>>> Database::tasks_for_schedule(std::string schedule_id) {
  co_return co_await run<std::vector<QueueTask>>([&](SQLite::Database& c) {
    SQLite::Statement s(c,
                        "SELECT * FROM task_queue WHERE parent_schedule_id = ?\n"
                        "ORDER BY created_at DESC");
    s.bind(1, schedule_id);
    return map_queue_task_rows(s);
  });
}

Task<Result<QueuePage>> Database::queue_page(std::optional<std::string> schedule_id, std::uint32_t limit,
                                             std::string cursor) {
  std::optional<CursorPoint> after;
  if (!cursor.empty() && !(after = read_page_cursor(cursor))) co_return Error{kBadCursor};
  const std::uint32_t size = page_limit(limit);
  co_return co_await run<QueuePage>([&](SQLite::Database& c) {
    // A job's runs walk their own index; the whole queue the period index,
    // which leads with the creation time.
    auto s = schedule_id ? page_statement(c, "*", "task_queue INDEXED BY idx_queue_runs", "parent_schedule_id = :job",
                                          after, size)
                         : page_statement(c, "*", "task_queue INDEXED BY idx_queue_period", "", after, size);
    if (schedule_id) s.bind(":job", *schedule_id);
    QueuePage page;
    CursorPoint last;
    while (s.executeStep()) {
      if (page.rows.size() == size) {
        page.next_cursor = page_cursor(last.created_at, last.rowid);
        break;
      }
      last = CursorPoint{f64_col(s, "page_created_at"), s.getColumn("page_rowid").getInt64()};
      page.rows.push_back(queue_task_from_row(s));
    }
    return page;
  });
}

Task<Status> Database::mark_task_completed(std::string id, std::string result) {
  const std::string sql = "UPDATE task_queue\nSET status = 'completed', result = ?, result_summary = ?, completed_at = " +
                          impl_->now + "\nWHERE id = ?";
  std::string summary = text::take_chars(result, kSummaryChars);
  auto st = co_await run<void>([&](SQLite::Database& c) {
    SQLite::Statement s(c, sql);
    s.bind(1, result);
    s.bind(2, summary);
    s.bind(3, id);
    s.exec();
  });
  note_end(id, st, st ? std::string() : unsaved_end_reason(st.error()));
  co_return st;
}

Task<Status> Database::mark_task_failed(std::string id, std::string error, std::optional<std::string> result) {
  auto st = co_await run<void>([&](SQLite::Database& c) {
    if (result) {
      SQLite::Statement s(c,
                          "UPDATE task_queue\n"
                          "SET status = 'failed', error = ?, attempt = attempt + 1, result = ?, result_summary = ?\n"
                          "WHERE id = ?");
      s.bind(1, error);
      s.bind(2, *result);
      s.bind(3, text::take_chars(*result, kSummaryChars));
      s.bind(4, id);
      s.exec();
      return;
    }
    SQLite::Statement s(c,
                        "UPDATE task_queue\n"
                        "SET status = 'failed', error = ?, attempt = attempt + 1\n"
                        "WHERE id = ?");
    s.bind(1, error);
    s.bind(2, id);
    s.exec();
  });
  note_end(id, st, error);
  co_return st;
}

Task<Status> Database::requeue_task(std::string id) {
  co_return co_await run<void>([&](SQLite::Database& c) {
    SQLite::Statement s(c,
                        "UPDATE task_queue\n"
                        "SET status = 'pending', error = NULL, started_at = NULL, completed_at = NULL\n"
                        "WHERE id = ?");
    s.bind(1, id);
    s.exec();
  });
}

Task<Status> Database::cancel_task(std::string id) {
  auto st = co_await run<void>([&](SQLite::Database& c) {
    SQLite::Statement s(c, "UPDATE task_queue SET status = 'cancelled' WHERE id = ?");
    s.bind(1, id);
    s.exec();
  });
  note_end(id, st, st ? std::string() : unsaved_end_reason(st.error()));
  co_return st;
}

Task<Result<std::vector<std::string>>> Database::cancel_pending_tasks(std::string reason) {
  const double now = clock_->unix_secs();
  const std::string sql = "UPDATE task_queue SET status = 'cancelled', error = ?, completed_at = " + impl_->now +
                          "\nWHERE status = 'pending' RETURNING id";
  co_return co_await run<std::vector<std::string>>([&](SQLite::Database& c) {
    SQLite::Transaction tx(c);
    std::vector<std::string> ids;
    {
      SQLite::Statement s(c, sql);
      s.bind(1, reason);
      while (s.executeStep()) ids.push_back(s.getColumn(0).getString());
    }
    SQLite::Statement a(c, "INSERT INTO audit_log (task_id, action, details, created_at) VALUES (?, 'Cancelled', ?, ?)");
    for (const auto& id : ids) {
      a.bind(1, id);
      a.bind(2, reason);
      a.bind(3, now);
      a.exec();
      a.reset();
    }
    tx.commit();
    return ids;
  });
}

Task<Status> Database::delete_queue_entry(std::string id) {
  co_return co_await run<void>([&](SQLite::Database& c) {
    SQLite::Statement s(c, "DELETE FROM task_queue WHERE id = ?");
    s.bind(1, id);
    s.exec();
  });
}

Task<Status> Database::set_result_summary(std::string id, std::string summary) {
  co_return co_await run<void>([&](SQLite::Database& c) {
    SQLite::Statement s(c, "UPDATE task_queue SET result_summary = ? WHERE id = ?");
    s.bind(1, summary);
    s.bind(2, id);
    s.exec();
  });
}

Task<Status> Database::set_context_instruction(std::string id, std::string instruction) {
  co_return co_await run<void>([&](SQLite::Database& c) {
    SQLite::Statement s(c, "UPDATE task_queue SET context_instruction = ? WHERE id = ?");
    s.bind(1, instruction);
    s.bind(2, id);
    s.exec();
  });
}

Task<Status> Database::record_started_task(std::string id, std::string instruction) {
  const std::string sql = "INSERT INTO task_queue (id, instruction, status, started_at)\nVALUES (?, ?, 'active', " +
                          impl_->now + ")";
  co_return co_await run<void>([&](SQLite::Database& c) {
    SQLite::Statement s(c, sql);
    s.bind(1, id);
    s.bind(2, instruction);
    s.exec();
  });
}

Task<Status> Database::finish_started_task(std::string id, std::string status, std::optional<std::string> error) {
  const std::string sql = "UPDATE task_queue SET status = ?, error = ?, completed_at = " + impl_->now +
                          "\nWHERE id = ? AND status = 'active'";
  auto st = co_await run<void>([&](SQLite::Database& c) {
    SQLite::Statement s(c, sql);
    s.bind(1, status);
    bind_opt(s, 2, error);
    s.bind(3, id);
    s.exec();
  });
  // A failure is kept with its own words; another end with why it was not saved.
  note_end(id, st, st ? std::string() : status == "failed" && error ? *error : unsaved_end_reason(st.error()));
  co_return st;
}

// ------------------------------------------------- jobs and recurring groups

Task<Result<std::vector<Database::json>>> Database::list_jobs() {
  std::vector<json> out;
  auto st = co_await each_job([&out](json job) { out.push_back(std::move(job)); });
  if (!st) co_return Error{st.error()};
  co_return out;
}

Task<Status> Database::each_job(std::function<void(json)> sink) {
  co_return co_await run<void>([&sink](SQLite::Database& c) {
    SQLite::Statement s(c, "SELECT * FROM scheduler_jobs");
    while (s.executeStep()) sink(scheduled_job_from_row(s));
  });
}

// Enabled jobs whose next run is at or before `now`, in the table's order
// (the order a walk over every job meets them).
Task<Result<std::vector<DueJob>>> Database::due_jobs(double now) {
  co_return co_await run<std::vector<DueJob>>([now](SQLite::Database& c) {
    SQLite::Statement s(c,
                        "SELECT id, cron_expr, instruction, enabled, next_run, skill_id, name FROM scheduler_jobs\n"
                        "INDEXED BY idx_jobs_due WHERE enabled = 1 AND next_run <= ? ORDER BY rowid");
    s.bind(1, now);
    std::vector<DueJob> out;
    while (s.executeStep()) {
      out.push_back(DueJob{text_col(s, "id"), text_col(s, "cron_expr"), text_col(s, "instruction"),
                           i32_col(s, "enabled"), opt_f64(s, "next_run"), opt_text(s, "skill_id").value_or(""),
                           text_col(s, "name")});
    }
    return out;
  });
}

Task<Result<std::optional<Database::json>>> Database::get_job(std::string id) {
  co_return co_await run<std::optional<json>>([&id](SQLite::Database& c) -> std::optional<json> {
    SQLite::Statement s(c, "SELECT * FROM scheduler_jobs WHERE id = ?");
    s.bind(1, id);
    if (!s.executeStep()) return std::nullopt;
    return scheduled_job_from_row(s);
  });
}

Task<Status> Database::upsert_job(json job) {
  auto text_or_null = [&job](const char* key) -> std::optional<std::string> {
    auto it = job.find(key);
    if (it == job.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto number_or_null = [&job](const char* key) -> std::optional<double> {
    auto it = job.find(key);
    if (it == job.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  std::int32_t enabled = 1;
  if (auto it = job.find("enabled"); it != job.end() && it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      enabled = 1;  // beyond 64 signed bits: treated like any other non-integer
    } else {
      // Only 1 means enabled; a number too wide for the column reads as
      // disabled rather than wrapping around to some other value.
      auto v = it->get<std::int64_t>();
      bool fits = v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
      enabled = fits ? static_cast<std::int32_t>(v) : 0;
    }
  }
  auto id = text_or_null("id");
  auto name = text_or_null("name");
  auto cron_expr = text_or_null("cron_expr");
  auto instruction = text_or_null("instruction");
  auto skill_id = text_or_null("skill_id");
  auto next_run = number_or_null("next_run");
  auto last_run = number_or_null("last_run");
  double created_at = number_or_null("created_at").value_or(0.0);
  co_return co_await run<void>([&](SQLite::Database& c) {
    SQLite::Statement s(c,
                        "INSERT OR REPLACE INTO scheduler_jobs\n"
                        "(id, name, cron_expr, instruction, skill_id, enabled, next_run, last_run, created_at)\n"
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    bind_opt(s, 1, id);
    bind_opt(s, 2, name);
    bind_opt(s, 3, cron_expr);
    bind_opt(s, 4, instruction);
    bind_opt(s, 5, skill_id);
    s.bind(6, enabled);
    bind_opt(s, 7, next_run);
    bind_opt(s, 8, last_run);
    s.bind(9, created_at);
    s.exec();
  });
}

Task<Status> Database::delete_job(std::string id) {
  co_return co_await run<void>([&](SQLite::Database& c) {
    SQLite::Statement s(c, "DELETE FROM scheduler_jobs WHERE id = ?");
    s.bind(1, id);
    s.exec();
  });
}

Task<Status> Database::rename_job(std::string id, std::string name) {
  co_return co_await run<void>([&](SQLite::Database& c) {
    SQLite::Statement s(c, "UPDATE scheduler_jobs SET name = ? WHERE id = ?");
    s.bind(1, name);
    s.bind(2, id);
    s.exec();
  });
}

Task<Status> Database::set_job_enabled(std::string id, bool enabled) {
  co_return co_await run<void>([&](SQLite::Database& c) {
    SQLite::Statement s(c, "UPDATE scheduler_jobs SET enabled = ? WHERE id = ?");
    s.bind(1, enabled ? 1 : 0);
    s.bind(2, id);
    s.exec();
  });
}

Task<Status> Database::update_job_run_times(std::string id, double last_run, std::optional<double> next_run) {
  co_return co_await run<void>([&](SQLite::Database& c) { store_job_run_times(c, id, last_run, next_run); });
}

Task<Status> Database::upsert_group(std::string id, std::string name, std::optional<std::string> schedule_id,
                                    std::string tasks_json) {
  co_return co_await run<void>([&](SQLite::Database& c) {
    SQLite::Statement s(c,
                        "INSERT OR REPLACE INTO recurring_groups (id, name, schedule_id, tasks_json)\n"
                        "VALUES (?, ?, ?, ?)");
    s.bind(1, id);
    s.bind(2, name);
    bind_opt(s, 3, schedule_id);
    s.bind(4, tasks_json);
    s.exec();
  });
}

Task<Result<std::vector<RecurringGroupRow>>> Database::list_groups() {
  co_return co_await run<std::vector<RecurringGroupRow>>([](SQLite::Database& c) {
    SQLite::Statement s(c, "SELECT * FROM recurring_groups ORDER BY created_at DESC");
    std::vector<RecurringGroupRow> out;
    while (s.executeStep()) {
      RecurringGroupRow g;
      g.id = text_col(s, "id");
      g.name = text_col(s, "name");
      g.schedule_id = opt_text(s, "schedule_id");
      g.tasks_json = text_col(s, "tasks_json");
      g.created_at = f64_col(s, "created_at");
      out.push_back(std::move(g));
    }
    return out;
  });
}

Task<Status> Database::delete_group(std::string id) {
  co_return co_await run<void>([&](SQLite::Database& c) {
    SQLite::Statement s(c, "DELETE FROM recurring_groups WHERE id = ?");
    s.bind(1, id);
    s.exec();
  });
}

// ---------------------------------------------- history, usage and analytics

namespace {

// A run as the lists show it: the user's own instruction where Kelo wrapped
// it in its own wording, the name of what made the run (a job's current name
// first), the summary of its result and its recorded usage. Whole literals:
// GCC warns falsely on a string built from two of them here.
#define KELO_HISTORY_SELECT                                                                                    \
  "SELECT q.id, COALESCE(q.own_instruction, q.instruction) AS instruction, q.status, q.created_at,\n"          \
  "  q.started_at, q.completed_at, q.error, q.result_summary, COALESCE(NULLIF(j.name, ''), q.title) AS name,\n" \
  "  u.total_tokens, u.cost_usd\n"                                                                             \
  "FROM task_queue q\n"                                                                                        \
  "LEFT JOIN scheduler_jobs j ON j.id = q.parent_schedule_id\n"                                               \
  "LEFT JOIN task_usage u ON u.task_id = q.id\n"
constexpr const char* kHistoryPage = KELO_HISTORY_SELECT "ORDER BY q.created_at DESC LIMIT ? OFFSET ?";
constexpr const char* kHistoryOne = KELO_HISTORY_SELECT "WHERE q.id = ?";
#undef KELO_HISTORY_SELECT

json history_entry(SQLite::Database& c, SQLite::Statement& s) {
  json j = history_entry_from_row(s);
  j["name"] = or_null(opt_text(s, "name"));
  j["result_summary"] = or_null(opt_text(s, "result_summary"));
  j["usage"] = s.getColumn("total_tokens").isNull()
                   ? json(nullptr)
                   : json{{"total_tokens", i64_col(s, "total_tokens")}, {"cost_usd", f64_col(s, "cost_usd")}};
  j["audit_trail"] = audit_trail(c, j["id"].get<std::string>());
  return j;
}

}  // namespace

Task<Result<Database::json>> Database::task_history(std::uint32_t limit, std::uint32_t offset) {
  co_return co_await run<json>([&](SQLite::Database& c) {
    SQLite::Statement s(c, kHistoryPage);
    s.bind(1, static_cast<std::int64_t>(limit));
    s.bind(2, static_cast<std::int64_t>(offset));
    json out = json::array();
    while (s.executeStep()) out.push_back(history_entry(c, s));
    return out;
  });
}

Task<Result<Database::json>> Database::task_history_page(std::uint32_t limit, std::string cursor) {
  std::optional<CursorPoint> after;
  if (!cursor.empty() && !(after = read_page_cursor(cursor))) co_return Error{kBadCursor};
  const std::uint32_t size = page_limit(limit);
  co_return co_await run<json>([&](SQLite::Database& c) {
    auto s = page_statement(c, "id", "task_queue INDEXED BY idx_queue_period", "", after, size);
    // Each entry of the page is read as the whole history reads it, by its
    // key: the same fields whichever way the list is asked for.
    SQLite::Statement one(c, kHistoryOne);
    json tasks = json::array();
    json next = nullptr;
    CursorPoint last;
    while (s.executeStep()) {
      if (tasks.size() == size) {
        next = page_cursor(last.created_at, last.rowid);
        break;
      }
      last = CursorPoint{f64_col(s, "page_created_at"), s.getColumn("page_rowid").getInt64()};
      one.reset();
      one.bind(1, text_col(s, "id"));
      if (one.executeStep()) tasks.push_back(history_entry(c, one));
    }
    return json{{"tasks", std::move(tasks)}, {"next_cursor", std::move(next)}};
  });
}

Task<Result<std::optional<Database::json>>> Database::get_task_detail(std::string id) {
  co_return co_await run<std::optional<json>>([&](SQLite::Database& c) -> std::optional<json> {
    SQLite::Statement s(c, kHistoryOne);
    s.bind(1, id);
    if (!s.executeStep()) return std::nullopt;
    return history_entry(c, s);
  });
}

Task<Result<std::vector<RecentTask>>> Database::recent_tasks_for_context(std::uint32_t days, std::uint32_t limit) {
  const double cutoff = clock_->unix_secs() - static_cast<double>(days) * 86400.0;
  co_return co_await run<std::vector<RecentTask>>([&](SQLite::Database& c) {
    SQLite::Statement s(c,
                        "SELECT id, COALESCE(context_instruction, instruction) AS instruction, result_summary,\n"
                        "created_at FROM task_queue\n"
                        "WHERE created_at >= ? AND status = 'completed'\n"
                        "ORDER BY created_at DESC LIMIT ?");
    s.bind(1, cutoff);
    s.bind(2, static_cast<std::int64_t>(limit));
    std::vector<RecentTask> out;
    while (s.executeStep()) {
      out.push_back(RecentTask{text_col(s, "id"), text_col(s, "instruction"), opt_text(s, "result_summary"),
                               f64_col(s, "created_at")});
    }
    return out;
  });
}

// The queue row and its usage go together or not at all.
Task<Status> Database::delete_task(std::string id) {
  co_return co_await run<void>([&](SQLite::Database& c) {
    SQLite::Transaction tx(c);
    SQLite::Statement q(c, "DELETE FROM task_queue WHERE id = ?");
    q.bind(1, id);
    q.exec();
    SQLite::Statement u(c, "DELETE FROM task_usage WHERE task_id = ?");
    u.bind(1, id);
    u.exec();
    SQLite::Statement a(c, "DELETE FROM audit_log WHERE task_id = ?");
    a.bind(1, id);
    a.exec();
    tx.commit();
  });
}

Task<Status> Database::clear_history() {
  co_return co_await run<void>([](SQLite::Database& c) {
    SQLite::Transaction tx(c);
    c.exec("DELETE FROM task_queue");
    c.exec("DELETE FROM task_usage");
    c.exec("DELETE FROM audit_log");
    tx.commit();
  });
}

Task<Status> Database::record_audit(std::string task_id, std::string action, std::string details) {
  const double now = clock_->unix_secs();
  co_return co_await run<void>([&](SQLite::Database& c) {
    SQLite::Statement s(c, "INSERT INTO audit_log (task_id, action, details, created_at) VALUES (?, ?, ?, ?)");
    s.bind(1, task_id);
    s.bind(2, action);
    s.bind(3, details);
    s.bind(4, now);
    s.exec();
  });
}

Task<Status> Database::record_usage(std::string task_id, std::int64_t prompt_tokens, std::int64_t completion_tokens,
                                    std::int64_t total_tokens, double cost_usd, std::optional<std::string> model,
                                    std::optional<std::string> provider) {
  co_return co_await run<void>([&](SQLite::Database& c) {
    SQLite::Statement s(c,
                        "INSERT OR REPLACE INTO task_usage\n"
                        "(task_id, prompt_tokens, completion_tokens, total_tokens, cost_usd, model, provider)\n"
                        "VALUES (?, ?, ?, ?, ?, ?, ?)");
    s.bind(1, task_id);
    s.bind(2, prompt_tokens);
    s.bind(3, completion_tokens);
    s.bind(4, total_tokens);
    s.bind(5, cost_usd);
    bind_opt(s, 6, model);
    bind_opt(s, 7, provider);
    s.exec();
  });
}

Task<Result<Database::json>> Database::usage_since() {
  const double since = session_start_;
  co_return co_await run<json>([since](SQLite::Database& c, KeptStatements& kept) {
    UsageSums u = usage_sums(c, kept, "idx_usage_recorded", "created_at", false, since);
    return json{{"total_tokens", u.total}, {"cost_usd", u.cost}, {"total_calls", u.rows}, {"task_count", u.rows}};
  });
}

Task<Result<Database::json>> Database::analytics_summary(double since) {
  co_return co_await run<json>([since](SQLite::Database& c, KeptStatements& kept) {
    const bool all_time = since <= 0;
    std::optional<QueueWalk> queue = all_time ? kept_queue_summary(c, since) : walk_queue_period(c, kept, since);
    if (!queue) {
      // A period's mean run time adds its terms in table order, as the walk
      // over the table that all time makes adds them.
      const char* run = "CASE WHEN completed_at IS NOT NULL AND started_at IS NOT NULL\n"
                        "THEN completed_at - started_at ELSE NULL END";
      SQLite::Statement tasks(
          c, fmt::format("SELECT\n"
                         "COUNT(*) as total_tasks,\n"
                         "COALESCE(SUM(CASE WHEN status = 'completed' THEN 1 ELSE 0 END), 0) as completed_tasks,\n"
                         "COALESCE(SUM(CASE WHEN status = 'failed' THEN 1 ELSE 0 END), 0) as failed_tasks,\n"
                         "{}\n"
                         "FROM task_queue {}\n"
                         "WHERE created_at >= ?",
                         all_time ? fmt::format("AVG({}) as avg_duration_seconds", run)
                                  : fmt::format("COUNT({0}) as run_count,\nsum_in_rowid_order(rowid, {0}) as run_sum", run),
                         all_time ? "NOT INDEXED" : "INDEXED BY idx_queue_period"));
      tasks.bind(1, since);
      tasks.executeStep();
      queue.emplace();
      queue->total = i64_col(tasks, "total_tasks");
      queue->completed = i64_col(tasks, "completed_tasks");
      queue->failed = i64_col(tasks, "failed_tasks");
      if (all_time) {
        queue->avg_duration = opt_f64(tasks, "avg_duration_seconds").value_or(0.0);
      } else {
        const std::int64_t runs = i64_col(tasks, "run_count");
        queue->avg_duration = runs == 0 ? 0.0 : f64_col(tasks, "run_sum") / static_cast<double>(runs);
      }
    }
    json out = json{{"total_tasks", queue->total},
                    {"completed_tasks", queue->completed},
                    {"failed_tasks", queue->failed},
                    {"avg_duration_seconds", queue->avg_duration}};
    if (!all_time) {
      UsageSums u = usage_sums(c, kept, "idx_usage_task_time", "task_created_at", false, since);
      out["total_tokens"] = u.total;
      out["total_cost_usd"] = u.cost;
      return out;
    }
    if (auto w = all_time_usage(c, since)) {
      out["total_tokens"] = w->total;
      out["total_cost_usd"] = w->cost;
      return out;
    }
    SQLite::Statement usage(c,
                            "SELECT\n"
                            "COALESCE(SUM(u.total_tokens), 0) as total_tokens,\n"
                            "COALESCE(SUM(u.cost_usd), 0.0) as total_cost_usd\n" +
                                usage_all_time());
    usage.bind(1, since);
    usage.executeStep();
    out["total_tokens"] = i64_col(usage, "total_tokens");
    out["total_cost_usd"] = f64_col(usage, "total_cost_usd");
    return out;
  });
}

Task<Result<Database::json>> Database::token_usage_totals(double since) {
  co_return co_await run<json>([since](SQLite::Database& c, KeptStatements& kept) {
    const bool all_time = since <= 0;
    if (!all_time) {
      UsageSums u = usage_sums(c, kept, "idx_usage_task_time", "task_created_at", true, since);
      return json{{"prompt_tokens", u.prompt},
                  {"completion_tokens", u.completion},
                  {"total_tokens", u.total},
                  {"total_cost_usd", u.cost},
                  {"task_count", u.rows}};
    }
    if (auto w = all_time_usage(c, since)) {
      return json{{"prompt_tokens", w->prompt},
                  {"completion_tokens", w->completion},
                  {"total_tokens", w->total},
                  {"total_cost_usd", w->cost},
                  {"task_count", static_cast<std::int32_t>(w->rows)}};
    }
    SQLite::Statement s(c,
                        "SELECT\n"
                        "COALESCE(SUM(prompt_tokens), 0) as prompt_tokens,\n"
                        "COALESCE(SUM(completion_tokens), 0) as completion_tokens,\n"
                        "COALESCE(SUM(total_tokens), 0) as total_tokens,\n"
                        "COALESCE(SUM(cost_usd), 0.0) as total_cost_usd,\n"
                        "COUNT(*) as task_count\n" +
                            usage_all_time());
    s.bind(1, since);
    s.executeStep();
    return json{{"prompt_tokens", i64_col(s, "prompt_tokens")},
                {"completion_tokens", i64_col(s, "completion_tokens")},
                {"total_tokens", i64_col(s, "total_tokens")},
                {"total_cost_usd", f64_col(s, "total_cost_usd")},
                {"task_count", i32_col(s, "task_count")}};
  });
}

// All time reads the kept groups; a period is one walk of its index range,
// or else the statement, which looks the jobs' names up in the (small) job
// table. The costs come with the queue rows.
Task<Result<Database::json>> Database::analytics_by_skill(double since) {
  co_return co_await run<json>([since](SQLite::Database& c, KeptStatements& kept_statements) {
    if (since > 0) {
      if (auto walked = walk_period_by_skill(c, kept_statements, since)) return std::move(*walked);
    }
    const bool kept = since <= 0 && queue_totals_answer(c, kSkillReport, since);
    SQLite::Statement s(c, kept ? std::string(kKeptSkillRows)
                                : "SELECT\n"
                        "COALESCE(s.name, 'chat') as skill_name,\n"
                        "COUNT(*) as task_count,\n"
                        "AVG(CASE WHEN p.completed_at IS NOT NULL AND p.started_at IS NOT NULL\n"
                        "THEN p.completed_at - p.started_at ELSE NULL END) as avg_duration_seconds,\n"
                        "COALESCE(SUM(p.usage_cost), 0.0) as total_cost_usd\n" +
                            queue_period(since,
                                         "q.parent_schedule_id AS parent_schedule_id, q.completed_at AS completed_at, "
                                         "q.started_at AS started_at, q.usage_cost AS usage_cost") +
                            "AS p LEFT JOIN scheduler_jobs s ON p.parent_schedule_id = s.id\n"
                            "GROUP BY skill_name\n"
                            "ORDER BY task_count DESC\n"
                            "LIMIT 20");
    if (!kept) s.bind(1, since);
    json out = json::array();
    while (s.executeStep()) {
      out.push_back(json{{"skill_name", text_col(s, "skill_name")},
                         {"task_count", i32_col(s, "task_count")},
                         {"avg_duration_seconds", or_null(opt_f64(s, "avg_duration_seconds"))},
                         {"total_cost_usd", f64_col(s, "total_cost_usd")}});
    }
    return out;
  });
}

Task<Result<Database::json>> Database::analytics_by_date(double since) {
  co_return co_await run<json>([since](SQLite::Database& c, KeptStatements& kept_statements) {
    if (since > 0) {
      if (auto walked = walk_period_by_date(c, kept_statements, since)) return std::move(*walked);
    }
    const bool kept = since <= 0 && queue_totals_answer(c, kDayReport, since);
    SQLite::Statement s(c, kept ? std::string(kKeptDayRows)
                                : "SELECT\n"
                        "DATE(created_at, 'unixepoch') as date,\n"
                        "COUNT(*) as task_count,\n"
                        "COALESCE(SUM(usage_cost), 0.0) as cost_usd\n" +
                            queue_period(since, "q.created_at AS created_at, q.usage_cost AS usage_cost") +
                            "GROUP BY date\n"
                            "ORDER BY date ASC");
    if (!kept) s.bind(1, since);
    json out = json::array();
    while (s.executeStep()) {
      out.push_back(json{{"date", text_col(s, "date")},
                         {"task_count", i32_col(s, "task_count")},
                         {"cost_usd", f64_col(s, "cost_usd")}});
    }
    return out;
  });
}

Task<Result<Database::json>> Database::task_status_counts() {
  co_return co_await run<json>([](SQLite::Database& c) {
    SQLite::Statement s(c,
                        "SELECT\n"
                        "COUNT(*) as total,\n"
                        "SUM(CASE WHEN status = 'completed' THEN 1 ELSE 0 END) as completed,\n"
                        "SUM(CASE WHEN status = 'failed' THEN 1 ELSE 0 END) as failed,\n"
                        "SUM(CASE WHEN status = 'active' THEN 1 ELSE 0 END) as active,\n"
                        "SUM(CASE WHEN status = 'pending' THEN 1 ELSE 0 END) as pending,\n"
                        "SUM(CASE WHEN status = 'cancelled' THEN 1 ELSE 0 END) as cancelled\n"
                        "FROM task_queue");
    s.executeStep();
    json out = json::object();
    for (const char* key : {"total", "completed", "failed", "active", "pending", "cancelled"}) {
      out[key] = i32_col(s, key);
    }
    return out;
  });
}

Task<Result<Database::json>> Database::admin_stats() {
  co_return co_await run<json>([](SQLite::Database& c) {
    SQLite::Statement tasks(c, "SELECT COUNT(*) as total FROM task_queue");
    tasks.executeStep();
    json out{{"total_tasks", i32_col(tasks, "total")}};
    SQLite::Statement jobs(c, "SELECT COUNT(*) as total FROM scheduler_jobs");
    jobs.executeStep();
    out["total_jobs"] = i32_col(jobs, "total");
    SQLite::Statement usage(c,
                            "SELECT\n"
                            "COALESCE(SUM(total_tokens), 0) as total_tokens,\n"
                            "COALESCE(SUM(cost_usd), 0.0) as total_cost_usd\n"
                            "FROM task_usage");
    usage.executeStep();
    out["total_tokens"] = i64_col(usage, "total_tokens");
    out["total_cost_usd"] = f64_col(usage, "total_cost_usd");
    return out;
  });
}

// ---------------------------------------------------------------- firewall log

Task<Status> Database::record_firewall_decision(FirewallDecisionRow row) {
  const double now = clock_->unix_secs();
  co_return co_await run<void>([&](SQLite::Database& c) {
    SQLite::Transaction tx(c);
    SQLite::Statement s(
        c, "INSERT INTO firewall_log (time, domain, allowed, reason, source, task_id) VALUES (?, ?, ?, ?, ?, ?)");
    s.bind(1, now);
    s.bind(2, row.domain);
    s.bind(3, row.allowed ? 1 : 0);
    s.bind(4, row.reason);
    s.bind(5, row.source);
    if (row.task_id.empty()) {
      s.bind(6);
    } else {
      s.bind(6, row.task_id);
    }
    s.exec();
    // The log is bounded: rows older than the newest kFirewallLogRows go.
    SQLite::Statement trim(c,
                           "DELETE FROM firewall_log WHERE id <= "
                           "(SELECT id FROM firewall_log ORDER BY id DESC LIMIT 1 OFFSET ?)");
    trim.bind(1, static_cast<std::int64_t>(kFirewallLogRows));
    trim.exec();
    tx.commit();
  });
}

Task<Result<Database::json>> Database::firewall_log(std::uint32_t limit) {
  co_return co_await run<json>([&](SQLite::Database& c) {
    SQLite::Statement s(c,
                        "SELECT time, domain, allowed, reason, source, task_id FROM firewall_log "
                        "ORDER BY id DESC LIMIT ?");
    s.bind(1, static_cast<std::int64_t>(limit));
    json out = json::array();
    while (s.executeStep()) {
      out.push_back({{"time", f64_col(s, "time")},
                     {"domain", text_col(s, "domain")},
                     {"allowed", i64_col(s, "allowed") != 0},
                     {"reason", text_col(s, "reason")},
                     {"source", text_col(s, "source")}});
      if (!s.isColumnNull(5)) out.back()["task_id"] = text_col(s, "task_id");
    }
    return out;
  });
}

Task<Status> Database::clear_firewall_log() {
  co_return co_await run<void>([](SQLite::Database& c) { c.exec("DELETE FROM firewall_log"); });
}

// ---------------------------------------------------------------- briefings

Task<Result<bool>> Database::add_run_briefing(std::string row_id, std::string summary) {
  const double now = clock_->unix_secs();
  co_return co_await run<bool>([&](SQLite::Database& c) {
    SQLite::Transaction tx(c);
    SQLite::Statement s(c,
                        "INSERT OR IGNORE INTO briefings (id, schedule_id, schedule_name, summary, created_at)\n"
                        "SELECT q.id, q.parent_schedule_id, j.name, ?, ? FROM task_queue q\n"
                        "LEFT JOIN scheduler_jobs j ON j.id = q.parent_schedule_id\n"
                        "WHERE q.id = ? AND q.parent_schedule_id IS NOT NULL");
    s.bind(1, summary);
    s.bind(2, now);
    s.bind(3, row_id);
    const bool added = s.exec() > 0;
    // Read briefings beyond the newest kBriefingRows go; unread ones stay.
    SQLite::Statement trim(c,
                           "DELETE FROM briefings WHERE read = 1 AND id NOT IN "
                           "(SELECT id FROM briefings ORDER BY created_at DESC, rowid DESC LIMIT ?)");
    trim.bind(1, static_cast<std::int64_t>(kBriefingRows));
    trim.exec();
    tx.commit();
    return added;
  });
}

Task<Result<Database::json>> Database::pending_briefings() {
  co_return co_await run<json>([](SQLite::Database& c) {
    SQLite::Statement s(c,
                        "SELECT id, summary, created_at, schedule_name FROM briefings WHERE read = 0 "
                        "ORDER BY created_at DESC, rowid DESC");
    json out = json::array();
    while (s.executeStep()) {
      out.push_back({{"id", text_col(s, "id")},
                     {"summary", text_col(s, "summary")},
                     {"created_at", f64_col(s, "created_at")},
                     {"schedule_name", or_null(opt_text(s, "schedule_name"))}});
    }
    return out;
  });
}

Task<Status> Database::mark_briefings_read(std::vector<std::string> ids) {
  co_return co_await run<void>([&](SQLite::Database& c) {
    SQLite::Transaction tx(c);
    SQLite::Statement s(c, "UPDATE briefings SET read = 1 WHERE id = ?");
    for (const auto& id : ids) {
      s.bind(1, id);
      s.exec();
      s.reset();
    }
    tx.commit();
  });
}

Task<Status> Database::mark_all_briefings_read() {
  co_return co_await run<void>([](SQLite::Database& c) { c.exec("UPDATE briefings SET read = 1 WHERE read = 0"); });
}

namespace testing {

void fold_queue_totals(SQLite::Database& c) {
  SQLite::Transaction tx(c);
  database_detail::fold_queue_log(c);
  tx.commit();
}

}  // namespace testing

}  // namespace kelo::storage
