/*
 * Keeps a file under a dated name beside the original, by copy or by rename. copy_dated and
 * move_dated both ask dated_name for a name first and then act on it, so the name is known to be
 * free only as of that check.
 */
#include "core/kept_copy.hpp"

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <string>

namespace kelo::kept_copy {

fs::path dated_name(const fs::path& file, std::string_view label) {
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string base = file.string() + "." + std::string(label) + "-" + stamp;
  fs::path candidate = base;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as taken too. A failed status
  // lookup ends the search with the current candidate.
  for (int n = 2; fs::exists(fs::symlink_status(candidate, ec)); ++n) candidate = base + "-" + std::to_string(n);
  return candidate;
}

Status copy_to(const fs::path& file, const fs::path& to) {
  std::error_code ec;
  // With no options set, an existing target is an error and is not overwritten.
  fs::copy_file(file, to, fs::copy_options::none, ec);
  if (ec) return Error{ec.message()};
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, ec);
  return ok();
}

Result<fs::path> copy_dated(const fs::path& file, std::string_view label) {
  auto to = dated_name(file, label);
  if (auto st = copy_to(file, to); !st) return Error{st.error()};
  return to;
}

Result<fs::path> move_dated(const fs::path& file, std::string_view label) {
  auto to = dated_name(file, label);
  std::error_code ec;
  fs::rename(file, to, ec);
  if (ec) return Error{ec.message()};
  return to;
}

}  // namespace kelo::kept_copy
