/*
 * Turns queue rows, scheduled jobs and recurring groups into JSON objects for listing, one output
 * entry per input and in the same order. Times go through time_json, which answers either UTC text
 * or null, so a bad stored time does not drop the entry that holds it. Absent values stay in the
 * objects as null rather than being left out. The functions share no state and need no order of
 * calls.
 */
#include "queue/job_lists.hpp"

#include "core/civil_date.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kelo::queue {

namespace job_lists_detail {


// 10000-01-01T00:00:00Z: the first moment without a four-digit year.
constexpr double kFirstFiveDigitYear = 253402300800.0;

// Checks the type before reading, because get<double>() throws on a non-number. Absent, null and
// text members all come out as null.
json member_time(const json& job, const char* key) {
  auto it = job.find(key);
  if (it == job.end() || !it->is_number()) return nullptr;
  return time_json(it->get<double>());
}

// Copies the value whatever its type, so a number in a text member passes through unchanged.
json member_copy(const json& job, const char* key) {
  auto it = job.find(key);
  return it == job.end() ? json(nullptr) : *it;
}

template <class T>
json or_null(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

}  // namespace job_lists_detail

json time_json(std::optional<double> unix_secs) {
  using namespace job_lists_detail;
  // The test written as !(x > 0) refuses zero and negatives, and the upper bound also stops
  // infinity. Past this line the value fits an int64, and the divisions below never see a negative
  // number.
  if (!unix_secs || std::isnan(*unix_secs) || !(*unix_secs > 0.0) || *unix_secs >= kFirstFiveDigitYear) {
    return nullptr;
  }
  const double value = *unix_secs;
  const auto whole = static_cast<std::int64_t>(std::trunc(value));
  // For 1700000000.5 whole is 1700000000 and nanos 500000000. Both casts cut off rather than
  // round, so the seconds never run ahead of the stored time.
  auto nanos = static_cast<std::int64_t>((value - static_cast<double>(whole)) * 1e9);
  if (nanos < 0) nanos = 0;
  if (nanos > 999'999'999) nanos = 999'999'999;
  // 1700000000 / 86400 gives day 19675 and leaves 80000 seconds, which is 22:13:20 on 2023-11-14.
  const civil::Date date = civil::civil_from_days(whole / 86400);
  const std::int64_t sod = whole % 86400;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(date.year),
                        date.month, date.day, static_cast<long long>(sod / 3600),
                        static_cast<long long>(sod / 60 % 60), static_cast<long long>(sod % 60));
  // The year has at most four digits here, so the text is 19 characters long, fits the buffer, and
  // n is its true length.
  std::string out(buf, static_cast<std::size_t>(n));
  // Picks the shortest of three, six or nine digits that loses nothing: 250000000 gives ".250",
  // 250500000 gives ".250500" and 1 gives ".000000001".
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(nanos / 1'000'000));
    } else if (nanos % 1'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(nanos / 1'000));
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += "+00:00";
  return out;
}

// Takes the rows by value so that the plain strings can be moved into the entries.
std::vector<json> map_queued_tasks_json(std::vector<storage::QueueTask> tasks) {
  using job_lists_detail::or_null;
  std::vector<json> out;
  out.reserve(tasks.size());
  for (auto& t : tasks) {
    out.push_back(json{{"attempt", t.attempt},
                       {"completed_at", time_json(t.completed_at)},
                       {"created_at", time_json(t.created_at)},
                       {"error", or_null(t.error)},
                       {"group_id", or_null(t.group_id)},
                       {"id", std::move(t.id)},
                       {"instruction", std::move(t.instruction)},
                       {"priority", t.priority},
                       {"resource_lane", std::move(t.resource_lane)},
                       {"result", or_null(t.result)},
                       {"started_at", time_json(t.started_at)},
                       {"status", std::move(t.status)},
                       {"type", "queued"}});
  }
  return out;
}

json map_scheduled_job_json(const json& job) {
  using namespace job_lists_detail;
  // Only the integer 1 means enabled; 1.0, "1" and 2 do not.
  auto en = job.find("enabled");
  // The library holds signed and unsigned integers as separate kinds, and a parsed 1 is unsigned,
  // so each is read as its own type. A missing member or a boolean true counts as not enabled.
  bool enabled = en != job.end() && en->is_number_integer() &&
                 (en->is_number_unsigned() ? en->get<std::uint64_t>() == 1 : en->get<std::int64_t>() == 1);
  // The expression is stored as "cron_expr" but listed as "cron". A job that is not an object
  // still gives an entry, with nulls and enabled false, since find() on it finds nothing.
  return json{{"created_at", member_time(job, "created_at")},
              {"cron", member_copy(job, "cron_expr")},
              {"enabled", enabled},
              {"id", member_copy(job, "id")},
              {"instruction", member_copy(job, "instruction")},
              {"last_run", member_time(job, "last_run")},
              {"name", member_copy(job, "name")},
              {"next_run", member_time(job, "next_run")},
              {"type", "scheduled"}};
}

std::vector<json> map_scheduled_jobs_json(std::vector<json> jobs) {
  std::vector<json> out;
  out.reserve(jobs.size());
  for (const auto& job : jobs) out.push_back(map_scheduled_job_json(job));
  return out;
}

std::vector<json> map_job_runs_json(std::vector<storage::QueueTask> tasks) {
  using job_lists_detail::or_null;
  std::vector<json> out;
  out.reserve(tasks.size());
  for (auto& t : tasks) {
    out.push_back(json{{"attempt", t.attempt},
                       {"completed_at", time_json(t.completed_at)},
                       {"created_at", time_json(t.created_at)},
                       {"error", or_null(t.error)},
                       {"id", std::move(t.id)},
                       {"result", or_null(t.result)},
                       {"started_at", time_json(t.started_at)},
                       {"status", std::move(t.status)}});
  }
  return out;
}

std::vector<json> map_group_entries_json(std::vector<RecurringGroup> groups) {
  using job_lists_detail::or_null;
  std::vector<json> out;
  out.reserve(groups.size());
  for (auto& g : groups) {
    // Starts as an explicit array so that a group without tasks lists [] and not null.
    json tasks = json::array();
    for (const auto& t : g.tasks) tasks.push_back(t.to_json());
    out.push_back(json{{"id", std::move(g.id)},
                       {"name", std::move(g.name)},
                       {"schedule_id", or_null(g.schedule_id)},
                       {"tasks", std::move(tasks)},
                       {"type", "group"}});
  }
  return out;
}

std::optional<json> find_job_json_by_id(std::vector<json> jobs, std::string_view id) {
  for (auto& job : jobs) {
    auto it = job.find("id");
    // The type test must come first, because get_ref throws on an id that is not text. The list
    // was taken by value, so the match can be moved out.
    if (it != job.end() && it->is_string() && it->get_ref<const std::string&>() == id) return std::move(job);
  }
  return std::nullopt;
}

}  // namespace kelo::queue
