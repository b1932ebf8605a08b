// kelo.db whole at every clean stop, and a start over a damaged or orphaned
// write-ahead log that says so, keeps both files and loses only what it must.
#include "db_fixture.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

namespace kelo::test {
namespace {

namespace fs = std::filesystem;

using LogDamageTest = DbTest;

// Replaces the file's whole content. Binary mode writes the bytes unchanged, and an empty string
// leaves an empty file, which the tests use to stand for a lost database.
void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Directory iteration has no fixed order, so the result is sorted. The tests rely on this: a
// database file sorts before its log, whose name is the same with "-wal" added, so index 0 is the
// file and index 1 the log.
std::vector<fs::path> files_named(const fs::path& dir, const std::string& part) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(part) != std::string::npos) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Opens the file by itself, read-only and apart from the Database class, so it shows what a plain
// SQLite reader finds there.
std::vector<std::string> job_ids(const fs::path& file) {
  SQLite::Database c(file.string(), SQLite::OPEN_READONLY);
  SQLite::Statement s(c, "SELECT id FROM scheduler_jobs ORDER BY id");
  std::vector<std::string> out;
  while (s.executeStep()) out.push_back(s.getColumn(0).getString());
  return out;
}

// Leaves out skill_id, last_run and created_at, which upsert_job accepts and fills with NULL, NULL
// and 0.0.
nlohmann::json job(const std::string& id) {
  return {{"id", id}, {"name", "Job " + id}, {"cron_expr", "0 9 * * *"}, {"instruction", "report"},
          {"enabled", 1},  {"next_run", 4102444800.0}};
}

// Returns the first line that contains the text, or an empty string. A missing warning thus fails
// the caller's next check on its content, with no separate test for it.
std::string warning_about(const std::vector<std::string>& lines, const std::string& what) {
  for (const auto& l : lines) {
    if (l.find(what) != std::string::npos) return l;
  }
  return {};
}

TEST_F(LogDamageTest, CloseLeavesTheWholeDatabaseInTheFileAlone) {
  ASSERT_TRUE(await(db->upsert_job(job("daily"))));
  enqueue("t1");
  // Makes sure there is a log to begin with; without this, its absence after close would prove
  // nothing.
  ASSERT_TRUE(fs::exists(db_file().string() + "-wal"));
  db->close();
  EXPECT_FALSE(fs::exists(db_file().string() + "-wal"));
  EXPECT_FALSE(fs::exists(db_file().string() + "-shm"));
  // The file copied on its own, as a backup would, holds the jobs.
  auto alone = dir.path() / "copy" / "kelo.db";
  fs::create_directories(alone.parent_path());
  fs::copy_file(db_file(), alone);
  EXPECT_EQ(job_ids(alone), std::vector<std::string>{"daily"});
  // A call after close must answer with an error rather than crash or reopen the file.
  auto after = await(db->list_jobs());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "the task database is not open");
}

// Each damaged log beside a file that was whole at its last close: the start
// names the log, keeps both files, and goes on with the jobs of the file.
TEST_F(LogDamageTest, ADamagedLogIsNamedKeptAndPassedOver) {
  ASSERT_TRUE(await(db->upsert_job(job("daily"))));
  // Closing moves the job from the log into the file. That is why the file alone can supply
  // "daily" in each case below.
  db->close();
  db.reset();
  struct Case {
    const char* name;
    std::string log;
    const char* reason;
  };
  // The three logs fail at different checks. The junk is long enough but begins wrongly, the short
  // one stops at 10 bytes, and this one has the full 32 bytes of a log header and a beginning that
  // is accepted, so that only the checksum over it can fail.
  std::string bad_sum(32, '\0');
  const unsigned char header[] = {0x37, 0x7f, 0x06, 0x82, 0x00, 0x2d, 0xe2, 0x18, 0x00, 0x00, 0x10, 0x00};
  std::copy(std::begin(header), std::end(header), bad_sum.begin());
  const Case cases[] = {
      {"junk", std::string(40 * 1024, 'x'), "it does not begin as SQLite's log does"},
      {"short", std::string(10, '\x37'), "it is 10 bytes, too short for the log's header"},
      {"checksum", bad_sum, "its header does not match its checksum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the pair kept by the previous case, so the count of two below belongs to this case
    // alone.
    for (const auto& old : files_named(dir.path(), ".damaged-")) fs::remove(old);
    write_bytes(db_file().string() + "-wal", c.log);
    auto opened = try_open(db_file());
    ASSERT_TRUE(opened) << opened.error();
    auto line = warning_about(log_lines(), "is damaged");
    EXPECT_NE(line.find("The task database's log " + db_file().string() + "-wal is damaged (" + c.reason + ")"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("without what the log held"), std::string::npos) << line;
    auto kept = files_named(dir.path(), ".damaged-");
    ASSERT_EQ(kept.size(), 2u);
    // The kept log is compared byte by byte before job_ids opens the kept file, because SQLite
    // looks for a log under exactly this name beside it.
    EXPECT_EQ(read_file(kept[1]), c.log);
    // The two share one name apart from the suffix, so they stay recognisable as a pair.
    EXPECT_EQ(kept[1].string(), kept[0].string() + "-wal");
    EXPECT_EQ(job_ids(kept[0]), std::vector<std::string>{"daily"});
    // The reopened database, not just the kept copy, still has the job.
    auto jobs = await((*opened)->list_jobs());
    ASSERT_TRUE(jobs) << jobs.error();
    ASSERT_EQ(jobs->size(), 1u);
    (*opened)->close();
  }
}

// Here neither the file nor the log can supply any data, so the start succeeds with a new
// database. The warning has to say so, and the empty file is kept along with the log, which makes
// two.
TEST_F(LogDamageTest, ADamagedLogBesideAnEmptyFileStartsAfreshAndSaysSo) {
  db->close();
  db.reset();
  write_bytes(db_file(), "");
  write_bytes(db_file().string() + "-wal", std::string(40 * 1024, 'x'));
  auto opened = try_open(db_file());
  ASSERT_TRUE(opened) << opened.error();
  auto line = warning_about(log_lines(), "is damaged");
  EXPECT_NE(line.find("Kelo starts on a fresh task database"), std::string::npos) << line;
  EXPECT_EQ(files_named(dir.path(), ".damaged-").size(), 2u);
}

// A crash leaves the tables in the log; a file emptied beside it would make
// SQLite delete that log. The start reads the database back from it instead.
TEST_F(LogDamageTest, AnEmptiedFileIsReadBackFromItsSoundLog) {
  ASSERT_TRUE(await(db->upsert_job(job("daily"))));
  ASSERT_TRUE(await(db->upsert_job(job("weekly"))));
  auto wal = db_file().string() + "-wal";
  // The log must be read while the database is open, as a clean close removes it. These bytes are
  // what a crash at this moment would leave on disk.
  auto log_at_crash = read_file(wal);
  db.reset();
  // Both files are written after the reset, so that closing the database cannot change or delete
  // them again.
  write_bytes(db_file(), "");
  write_bytes(wal, log_at_crash);
  auto opened = try_open(db_file());
  ASSERT_TRUE(opened) << opened.error();
  auto line = warning_about(log_lines(), "was empty beside its log");
  EXPECT_NE(line.find("read back from the log"), std::string::npos) << line;
  auto jobs = await((*opened)->list_jobs());
  ASSERT_TRUE(jobs) << jobs.error();
  // Both jobs come from the log, as the file beside it was empty.
  EXPECT_EQ(jobs->size(), 2u);
  EXPECT_EQ(files_named(dir.path(), ".damaged-").size(), 2u);
}

TEST_F(LogDamageTest, ALogThatCannotBeReadIsNamedAndNothingIsTouched) {
  db->close();
  db.reset();
  auto wal = fs::path(db_file().string() + "-wal");
  // A directory in the log's place exists but cannot be read as a file. It can be created under
  // this name because close has removed the real log.
  fs::create_directory(wal);
  auto opened = try_open(db_file());
  ASSERT_FALSE(opened);
  // Searching at position 0 only and expecting 0 means that the message must begin with this text.
  // Unlike a damaged log, an unreadable one stops the start, since nobody can tell what it holds.
  EXPECT_EQ(opened.error().rfind("The task database's log " + wal.string() + " cannot be read (", 0), 0u)
      << opened.error();
  EXPECT_TRUE(fs::is_directory(wal));
  EXPECT_TRUE(files_named(dir.path(), ".damaged-").empty());
}

}  // namespace
}  // namespace kelo::test
