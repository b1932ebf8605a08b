// Scheduled job and recurring group statements on a real file.
#include "db_fixture.hpp"

namespace kelo::test {
namespace {

using json = nlohmann::json;
using JobTest = DbTest;

// A complete job with all nine members, valid as it stands. Tests change one member at a time, so
// a different outcome can only come from that member.
json base_job(const char* id) {
  return json{{"id", id},          {"name", "Morning"}, {"cron_expr", "0 9 * * *"}, {"instruction", "check mail"},
              {"skill_id", nullptr}, {"enabled", 1},      {"next_run", nullptr},     {"last_run", nullptr},
              {"created_at", 42.5}};
}

// What one column holds after an upsert, as SQLite stores it.
struct Stored {
  std::string type;  // typeof(): integer, real, text, null
  std::string text;  // the value as text, for comparison
};

// Reads one column straight from the table, so the result shows what was bound and not what
// list_jobs makes of it. The column name is joined into the SQL because SQLite cannot bind an
// identifier; it must be a literal from the test table. A missing row gives the type "<no row>",
// which keeps it apart from a stored NULL, given as "null" with empty text.
Stored stored(SQLite::Database& c, const std::string& id, const std::string& column) {
  SQLite::Statement s(c, "SELECT typeof(" + column + "), CAST(" + column + " AS TEXT) FROM scheduler_jobs WHERE id = ?");
  s.bind(1, id);
  if (!s.executeStep()) return {"<no row>", ""};
  return {s.getColumn(0).getString(), s.getColumn(1).isNull() ? "" : s.getColumn(1).getString()};
}

// Each member has its own fallback. A missing or non-integer enabled becomes 1, so 0.0, false and
// "0" all store 1 and not 0. An unusable created_at becomes 0.0, while an unusable next_run,
// last_run or skill_id becomes NULL. Integer times are stored as real. The value 2 to the power 40
// ends as 0, which is what its low 32 bits hold.
TEST_F(JobTest, UpsertBindsEachMemberByItsRule) {
  struct Case {
    const char* name;
    const char* key;
    // A discarded value marks a missing key, since JSON null would be a member that is present.
    json value;  // discarded() removes the key
    const char* column;
    const char* type;
    const char* text;
  } cases[] = {
      {"enabled missing", "enabled", json::value_t::discarded, "enabled", "integer", "1"},
      {"enabled zero", "enabled", 0, "enabled", "integer", "0"},
      {"enabled two", "enabled", 2, "enabled", "integer", "2"},
      {"enabled float", "enabled", 0.0, "enabled", "integer", "1"},
      {"enabled bool", "enabled", false, "enabled", "integer", "1"},
      {"enabled text", "enabled", "0", "enabled", "integer", "1"},
      {"enabled too wide", "enabled", 1LL << 40, "enabled", "integer", "0"},
      {"next_run integer", "next_run", 1700000000, "next_run", "real", "1700000000.0"},
      {"next_run float", "next_run", 1700000000.25, "next_run", "real", "1700000000.25"},
      {"next_run text", "next_run", "soon", "next_run", "null", ""},
      {"last_run missing", "last_run", json::value_t::discarded, "last_run", "null", ""},
      {"created_at missing", "created_at", json::value_t::discarded, "created_at", "real", "0.0"},
      {"created_at text", "created_at", "yesterday", "created_at", "real", "0.0"},
      {"skill_id text", "skill_id", "gmail", "skill_id", "text", "gmail"},
      {"skill_id number", "skill_id", 7, "skill_id", "null", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Every case writes under its own id, job0, job1 and so on, so no case reads a row left by
    // another.
    std::string id = "job" + std::to_string(n++);
    json job = base_job(id.c_str());
    if (c.value.is_discarded()) {
      job.erase(c.key);
    } else {
      job[c.key] = c.value;
    }
    auto r = await(db->upsert_job(job));
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    auto conn = raw();
    Stored got = stored(conn, id, c.column);
    EXPECT_EQ(got.type, c.type) << c.name;
    EXPECT_EQ(got.text, c.text) << c.name;
  }
}

// A second upsert under the same id replaces the row as a whole, creation time included:
// created_at moves from 42.5 to 99.0. Callers that want to keep the old time must pass it again.
TEST_F(JobTest, UpsertReplacesWholeRowsAndRefusesMissingRequiredTexts) {
  ASSERT_TRUE(await(db->upsert_job(base_job("j"))));
  json second = base_job("j");
  second["name"] = "Evening";
  second["created_at"] = 99.0;
  second["skill_id"] = "s";
  ASSERT_TRUE(await(db->upsert_job(second)));
  auto jobs = await(db->list_jobs());
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0]["name"], "Evening");
  EXPECT_EQ((*jobs)[0]["created_at"], 99.0);

  // The rest of the job is valid, so the constraint error can only name the column under test.
  for (const char* key : {"name", "cron_expr", "instruction"}) {
    json bad = base_job("new");
    bad[key] = 5;  // not a string: bound as NULL
    auto r = await(db->upsert_job(bad));
    ASSERT_FALSE(r) << key;
    EXPECT_NE(r.error().find("NOT NULL constraint failed: scheduler_jobs." + std::string(key)), std::string::npos)
        << r.error();
  }
  // The three refused upserts left no row behind; only "j" remains.
  EXPECT_EQ(await(db->list_jobs())->size(), 1u);
}

// Listing gives enabled as an integer, not a boolean, and stored NULLs as JSON null members rather
// than leaving them out.
TEST_F(JobTest, ListedJobsCarryIntegersAndNulls) {
  ASSERT_TRUE(await(db->upsert_job(base_job("on"))));
  json off = base_job("off");
  off["enabled"] = 0;
  off["next_run"] = 10.5;
  ASSERT_TRUE(await(db->upsert_job(off)));
  auto jobs = await(db->list_jobs());
  ASSERT_TRUE(jobs) << jobs.error();
  // The jobs are told apart by id because this test does not rely on the list's order.
  for (const auto& j : *jobs) {
    // Nine members, one for each that base_job sets, including those whose value is null.
    EXPECT_EQ(j.size(), 9u);
    EXPECT_TRUE(j["enabled"].is_number_integer());
    if (j["id"] == "on") {
      EXPECT_EQ(j["enabled"], 1);
      EXPECT_TRUE(j["skill_id"].is_null() && j["next_run"].is_null() && j["last_run"].is_null());
    } else {
      EXPECT_EQ(j["enabled"], 0);
      EXPECT_EQ(j["next_run"], 10.5);
    }
  }
  // SQLite accepts text in this column, so a wrong type can reach the reader. One such row fails
  // the whole list with an error naming the column, instead of being skipped or read as null.
  exec_raw("UPDATE scheduler_jobs SET next_run = 'later' WHERE id = 'off'");
  auto broken = await(db->list_jobs());
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("`next_run`"), std::string::npos) << broken.error();
}

TEST_F(JobTest, ToggleRenameRunTimesAndDeleteTouchOnlyTheirColumns) {
  json j = base_job("j");
  j["next_run"] = 500.0;
  ASSERT_TRUE(await(db->upsert_job(j)));
  // A queue row belonging to job "j", used at the end to show that deleting the job does not
  // delete its runs.
  enqueue("run1", 3, "[]", std::string("j"));

  ASSERT_TRUE(await(db->set_job_enabled("j", false)));
  // The element is copied out of a temporary list; a reference would dangle once this statement
  // ends.
  auto after_off = (*await(db->list_jobs()))[0];
  EXPECT_EQ(after_off["enabled"], 0);
  // Disabling a job leaves its next_run at 500, so the time is still there when the job is enabled
  // again.
  EXPECT_EQ(after_off["next_run"], 500.0);

  ASSERT_TRUE(await(db->rename_job("j", "Renamed")));
  // Both times are written each time: 0.0 is stored as a real value, while nullopt clears the 500
  // set before to NULL. Passing nullopt therefore does not mean leaving the column alone.
  ASSERT_TRUE(await(db->update_job_run_times("j", 0.0, std::nullopt)));
  auto after = (*await(db->list_jobs()))[0];
  EXPECT_EQ(after["name"], "Renamed");
  EXPECT_EQ(after["last_run"], 0.0);
  EXPECT_TRUE(after["next_run"].is_null());

  // Changes to an id that does not exist succeed without effect. Success says that the statement
  // ran, not that a row was found.
  for (const char* ghost : {"ghost"}) {
    EXPECT_TRUE(await(db->set_job_enabled(ghost, true)));
    EXPECT_TRUE(await(db->rename_job(ghost, "x")));
    EXPECT_TRUE(await(db->update_job_run_times(ghost, 1, 2)));
    EXPECT_TRUE(await(db->delete_job(ghost)));
  }
  ASSERT_TRUE(await(db->delete_job("j")));
  EXPECT_TRUE(await(db->list_jobs())->empty());
  auto runs = await(db->tasks_for_schedule("j"));
  ASSERT_EQ(runs->size(), 1u) << "the job's queue rows stay";
}

TEST_F(JobTest, GroupsListNewestFirstWithAbsentSchedule) {
  ASSERT_TRUE(await(db->upsert_group("g-old", "Old", std::string("job-1"), "[{\"ref\":\"a\"}]")));
  ASSERT_TRUE(await(db->upsert_group("g-new", "New", std::nullopt, "[]")));
  // Upserts take their time from the database clock, so two in quick succession may not be clearly
  // apart. Fixed times of 100 and 200 make the order certain.
  exec_raw("UPDATE recurring_groups SET created_at = 100 WHERE id = 'g-old'");
  exec_raw("UPDATE recurring_groups SET created_at = 200 WHERE id = 'g-new'");
  auto groups = await(db->list_groups());
  ASSERT_TRUE(groups) << groups.error();
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].id, "g-new");
  EXPECT_FALSE((*groups)[0].schedule_id.has_value());
  EXPECT_EQ((*groups)[1].schedule_id, "job-1");
  // The tasks come back as the same JSON text that was stored, not parsed.
  EXPECT_EQ((*groups)[1].tasks_json, "[{\"ref\":\"a\"}]");

  // Replacing a group gives it a new creation time from the database clock.
  ASSERT_TRUE(await(db->upsert_group("g-old", "Old again", std::nullopt, "[]")));
  groups = await(db->list_groups());
  EXPECT_EQ((*groups)[0].id, "g-old");
  // The fresh time is in Unix seconds, far above the 200 of "g-new", which is why the replaced
  // group moves to the front.
  EXPECT_GT((*groups)[0].created_at, 1e9);
  ASSERT_TRUE(await(db->delete_group("g-old")));
  EXPECT_EQ(await(db->list_groups())->size(), 1u);
}

}  // namespace
}  // namespace kelo::test
