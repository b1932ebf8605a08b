// A writer killed in the middle of a burst leaves a sound file with every
// committed row in it.
#include "core/clock.hpp"
#include "core/flags.hpp"
#include "core/runtime.hpp"
#include "storage/database.hpp"
#include "support/subprocess.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <future>
#include <set>

namespace kelo::test {
namespace {

const std::string kResult(2048, 'r');

std::string row_id(std::uint32_t i) { return "burst-" + std::to_string(i); }

// The child's whole life: open, then write until killed, reporting each row
// on the pipe only after its statements returned.
Task<void> write_burst(std::filesystem::path file, asio::thread_pool* pool, int report_fd) {
  auto db = co_await storage::Database::open_file(file, *pool, std::make_shared<ManualClock>());
  if (!db) _exit(3);
  for (std::uint32_t i = 0;; ++i) {
    if (!co_await (*db)->enqueue_task(row_id(i), std::nullopt, "burst write", 3, "[]", "llm", std::nullopt)) _exit(4);
    if (!co_await (*db)->mark_task_completed(row_id(i), kResult)) _exit(5);
    if (::write(report_fd, &i, sizeof i) != sizeof i) _exit(6);
  }
}

[[noreturn]] void child_main(const std::filesystem::path& file, int report_fd) {
  Runtime rt(1, 1);
  asio::co_spawn(rt.executor(), write_burst(file, &rt.blocking_pool(), report_fd), asio::detached);
  for (;;) pause();
}

// Reads whole reports until `want` arrived, the writer is gone or time runs out.
void read_reports(int fd, std::set<std::uint32_t>& seen, std::size_t want, int timeout_ms) {
  while (seen.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return;
    std::uint32_t i = 0;
    if (::read(fd, &i, sizeof i) != sizeof i) return;
    seen.insert(i);
  }
}

// Opens `file` as the next start does.
Result<std::shared_ptr<storage::Database>> open_again(Runtime& rt, const std::filesystem::path& file) {
  std::promise<Result<std::shared_ptr<storage::Database>>> opened;
  asio::co_spawn(
      rt.executor(),
      [](std::filesystem::path f, asio::thread_pool* pool,
         std::promise<Result<std::shared_ptr<storage::Database>>>* out) -> Task<void> {
        out->set_value(co_await storage::Database::open_file(f, *pool, std::make_shared<ManualClock>()));
      }(file, &rt.blocking_pool(), &opened),
      asio::detached);
  return opened.get_future().get();
}

TEST(DatabaseCrash, KilledWriterLeavesEveryCommittedRow) {
  TempDir dir;
  const auto file = dir.path() / "kelo.db";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    child_main(file, fds[1]);
  }
  ::close(fds[1]);
  std::set<std::uint32_t> committed;
  read_reports(fds[0], committed, 300, 20000);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own with " << status;
  read_reports(fds[0], committed, SIZE_MAX, 0);  // reports written just before the kill
  ::close(fds[0]);
  ASSERT_GE(committed.size(), 300u);

  {
    SQLite::Database raw(file.string(), SQLite::OPEN_READWRITE);
    EXPECT_EQ(raw.execAndGet("PRAGMA integrity_check").getString(), "ok");
  }
  Runtime rt(2, 2);
  auto db = open_again(rt, file);
  ASSERT_TRUE(db) << db.error();

  SQLite::Database raw(file.string(), SQLite::OPEN_READONLY);
  SQLite::Statement s(raw, "SELECT status, length(result) FROM task_queue WHERE id = ?");
  for (std::uint32_t i : committed) {
    s.reset();
    s.bind(1, row_id(i));
    ASSERT_TRUE(s.executeStep()) << row_id(i) << " was reported committed but is missing";
    EXPECT_EQ(s.getColumn(0).getString(), "completed") << row_id(i);
    EXPECT_EQ(s.getColumn(1).getInt(), static_cast<int>(kResult.size())) << row_id(i);
  }
}

// The log deleted under a running writer: three scheduled jobs before, three
// after, each acknowledged, then the writer killed while it still holds its
// connection open, as a running back end does (closing it would fold the log
// it still reaches into the file, and hide the loss). The writer folds the log
// into the file as soon as it sees it gone and says so; the next start finds
// all six and says what happened again.
constexpr std::uint32_t kLogLossSaid = 0xfffffffeu;
constexpr std::uint32_t kParked = 0xffffffffu;

// The writer's database, open until the writer is killed.
std::shared_ptr<storage::Database> held_open;

Task<void> write_around_deleted_log(std::filesystem::path file, asio::thread_pool* pool, int report_fd, int go_fd) {
  auto db = co_await storage::Database::open_file(file, *pool, std::make_shared<ManualClock>());
  if (!db) _exit(3);
  held_open = *db;
  auto report = [report_fd](std::uint32_t what) {
    if (::write(report_fd, &what, sizeof what) != sizeof what) _exit(6);
  };
  for (std::uint32_t i = 0; i < 6; ++i) {
    if (i == 3) {
      char go = 0;
      if (::read(go_fd, &go, 1) != 1) _exit(7);
    }
    nlohmann::json job{{"id", row_id(i)}, {"name", "job " + row_id(i)}, {"cron_expr", "0 8 * * *"},
                       {"instruction", "an acknowledged job"}, {"enabled", 1}, {"next_run", 1.0}, {"last_run", nullptr},
                       {"created_at", 1.0}};
    if (!co_await held_open->upsert_job(std::move(job))) _exit(4);
    report(i);
  }
  for (const auto& warning : flags::startup_warnings()) {
    if (warning.find("kelo.db-wal was deleted while Kelo ran: every change it held was written into") !=
        std::string::npos) {
      report(kLogLossSaid);
    }
  }
  report(kParked);
}

TEST(DatabaseCrash, ALogDeletedWhileRunningLosesNothingAtTheNextCrash) {
  TempDir dir;
  const auto file = dir.path() / "kelo.db";
  int reports[2];
  int go[2];
  ASSERT_EQ(::pipe(reports), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(reports[0]);
    ::close(go[1]);
    Runtime rt(1, 1);
    asio::co_spawn(rt.executor(), write_around_deleted_log(file, &rt.blocking_pool(), reports[1], go[0]),
                   asio::detached);
    for (;;) pause();
  }
  ::close(reports[1]);
  ::close(go[0]);
  std::set<std::uint32_t> seen;
  read_reports(reports[0], seen, 3, 20000);
  ASSERT_EQ(seen.size(), 3u);
  ASSERT_TRUE(std::filesystem::remove(file.string() + "-wal"));
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  // Killed as soon as the writer has said all it will, its connection open.
  while (!seen.contains(kParked)) {
    const std::size_t before = seen.size();
    read_reports(reports[0], seen, before + 1, 20000);
    if (seen.size() == before) break;
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own with " << status;
  ::close(reports[0]);
  ::close(go[1]);
  ASSERT_EQ(seen.count(kParked), 1u) << "the writer did not finish its writes";
  EXPECT_EQ(seen.count(kLogLossSaid), 1u) << "the writer did not say the log was deleted";
  seen.erase(kLogLossSaid);
  seen.erase(kParked);
  ASSERT_EQ(seen.size(), 6u);

  Runtime rt(2, 2);
  flags::clear_startup_warnings();
  auto db = open_again(rt, file);
  ASSERT_TRUE(db) << db.error();
  // The next start says it too, the writer that said it being gone.
  const auto warnings = flags::startup_warnings();
  flags::clear_startup_warnings();
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const std::string& w) {
                            return w.starts_with("When Kelo last ran: The task database's log ") &&
                                   w.find("kelo.db-wal was deleted while Kelo ran: every change it held was written "
                                          "into") != std::string::npos;
                          }),
            1)
      << ::testing::PrintToString(warnings);
  SQLite::Database raw(file.string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(raw.execAndGet("PRAGMA integrity_check").getString(), "ok");
  SQLite::Statement s(raw, "SELECT COUNT(*) FROM scheduler_jobs WHERE id = ?");
  int kept = 0;
  for (std::uint32_t i : seen) {
    s.reset();
    s.bind(1, row_id(i));
    ASSERT_TRUE(s.executeStep());
    kept += s.getColumn(0).getInt();
  }
  EXPECT_EQ(kept, 6) << "of the six acknowledged jobs, the next start found " << kept;
}

// A task's end on a disk that stays full until the back end ends: the run
// is done, but neither its end nor the "failed" that says why can be
// written, and the back end is gone before there is room again. The next
// start, with room, ends the task "failed" with the disk's reason, not as
// one the restart cut off; unless the task ran again once there was room,
// when the restart did cut that run off. The disk is a small tmpfs of the
// test's own, in a user and mount namespace.
std::string end_at_the_next_start(const std::filesystem::path& disk, bool run_again, int out_fd) {
  const auto file = disk / "kelo.db";
  pid_t writer = ::fork();
  if (writer < 0) return "no fork";
  if (writer == 0) {
    Runtime rt(1, 1);
    std::promise<std::string> done;
    asio::co_spawn(
        rt.executor(),
        [](std::filesystem::path file, std::filesystem::path disk, bool run_again, asio::thread_pool* pool,
           std::promise<std::string>* done) -> Task<void> {
          auto db = co_await storage::Database::open_file(file, *pool, std::make_shared<ManualClock>());
          if (!db) co_return done->set_value("open: " + db.error());
          if (!co_await (*db)->enqueue_task("t1", std::nullopt, "a task", 3, "[]", "llm", std::nullopt)) {
            co_return done->set_value("no task");
          }
          auto active = co_await (*db)->mark_task_active("t1");
          if (!active || !*active) co_return done->set_value("no active task");
          // Every byte of the disk taken.
          int fd = ::open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
          const std::string block(65536, 'f');
          for (std::size_t size : {block.size(), std::size_t(4096), std::size_t(1)}) {
            while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
            }
          }
          ::close(fd);
          auto completed = co_await (*db)->mark_task_completed("t1", std::string(20000, 'r'));
          if (completed) co_return done->set_value("the end was written on a full disk");
          auto failed = co_await (*db)->mark_task_failed("t1", "the disk is full: " + completed.error());
          if (failed) co_return done->set_value("the failure was written on a full disk");
          if (run_again) {
            std::filesystem::remove(disk / "filler");
            if (!co_await (*db)->requeue_task("t1")) co_return done->set_value("not requeued");
            active = co_await (*db)->mark_task_active("t1");
            if (!active || !*active) co_return done->set_value("not run again");
          }
          done->set_value("");
        }(file, disk, run_again, &rt.blocking_pool(), &done),
        asio::detached);
    const std::string said = done.get_future().get();
    if (!said.empty()) (void)!::write(out_fd, said.data(), said.size());
    // The back end ends with the disk still full.
    ::_exit(said.empty() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(writer, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the writer failed";
  std::filesystem::remove(disk / "filler");
  Runtime rt(1, 1);
  auto db = open_again(rt, file);
  if (!db) return "the next start: " + db.error();
  std::promise<std::string> row;
  asio::co_spawn(
      rt.executor(),
      [](std::shared_ptr<storage::Database> db, std::promise<std::string>* row) -> Task<void> {
        auto t = co_await db->get_task("t1");
        if (!t || !*t) co_return row->set_value("no row");
        row->set_value((*t)->status + "|" + (*t)->error.value_or(""));
      }(*db, &row),
      asio::detached);
  return row.get_future().get();
}

TEST(DatabaseCrash, AnEndNotWrittenOnAFullDiskIsSaidAtTheNextStart) {
  if (!user_namespaces_allowed()) GTEST_SKIP() << "no user namespace can be made here for a disk of the test's own";
  // Read before: inside, the account is nobody until it is mapped. Its group
  // is mapped too, or no file can be made.
  const std::string uid_map = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1";
  const std::string gid_map = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1";
  auto write_to = [](const char* file, const std::string& text) {
    int fd = ::open(file, O_WRONLY | O_CLOEXEC);
    const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ::close(fd);
    return written;
  };
  const struct {
    const char* what;
    bool run_again;
    const char* next_start;
  } cases[] = {
      {"the end never written", false,
       "failed|the disk is full: error returned from database: (code: 13) database or disk is full"},
      {"run again once there was room", true, "failed|Kelo restarted while task was running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto disk = dir.path() / "disk";
    std::filesystem::create_directories(disk);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(out[0]);
      std::string said;
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        said = "no namespace";
      } else if (!write_to("/proc/self/uid_map", uid_map) || !write_to("/proc/self/setgroups", "deny") ||
                 !write_to("/proc/self/gid_map", gid_map)) {
        said = "no account map";
      } else if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
        said = std::string("no tmpfs: ") + std::strerror(errno);
      } else {
        said = end_at_the_next_start(disk, c.run_again, out[1]);
      }
      (void)!::write(out[1], said.data(), said.size());
      ::_exit(0);
    }
    ::close(out[1]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(said, c.next_start);
  }
}

}  // namespace
}  // namespace kelo::test
