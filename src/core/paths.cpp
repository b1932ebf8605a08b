/*
 * Works out where data and logs live and creates the data folders. The compute functions take the
 * environment as a parameter; app_home and log_dir keep their first result for the process, so
 * changing a variable later has no effect on them. Data paths are joined to that home or to one
 * passed in, while gateway_skills_dir goes by the user's home. ensure_data_dirs makes the home
 * private before it creates the folders inside.
 */
#include "core/paths.hpp"

#include "core/text.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace kelo::paths {

std::optional<std::string> process_env(std::string_view name) {
  // The copy supplies the terminating null that a string_view doesn't promise. A variable set to
  // nothing comes back as an empty string, not nullopt, and callers rely on the difference.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> user_home(const EnvLookup& env) {
  if (auto h = env("HOME"); h && !h->empty()) return fs::path(*h);
  // Reached when HOME is unset or empty. getpwuid returns storage that a later call may overwrite,
  // so the folder is copied into a path at once.
  if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

fs::path compute_app_home(const EnvLookup& env) {
  // An empty value gives an empty path, so data paths become relative to the working folder:
  // "sessions" rather than "/sessions".
  if (auto v = env("KELO_HOME"); v && text::is_valid_utf8(*v)) return fs::path(*v);
  if (auto home = user_home(env)) return *home / ".kelo";
  return fs::path(".") / ".kelo";
}

fs::path compute_log_dir(const EnvLookup& env) {
  if (auto x = env("XDG_DATA_HOME"); x && !x->empty() && fs::path(*x).is_absolute()) {
    return fs::path(*x) / "kelo" / "logs";
  }
  if (auto home = user_home(env)) return *home / ".local" / "share" / "kelo" / "logs";
  return fs::path("logs");
}

const fs::path& app_home() {
  static const fs::path home = compute_app_home(process_env);  // thread-safe one-time init
  return home;
}

const fs::path& log_dir() {
  static const fs::path dir = compute_log_dir(process_env);
  return dir;
}

fs::path sessions_archive_dir() { return app_home() / "sessions" / "archive"; }
// Linux layout of a Node.js distribution: the binary lives in bin/.
fs::path node_exe_path() { return app_home() / "node" / "bin" / "node"; }
fs::path semantic_maps_dir() { return app_home() / "semantic_maps"; }
fs::path gateway_package_dir(const fs::path& home) { return home / "sidecar" / "node_modules" / "openclaw"; }
fs::path gateway_package_dir_fallback(const fs::path& home) { return home / "sidecar" / "openclaw"; }
fs::path installed_skills_path() { return app_home() / "installed_skills.json"; }
fs::path bundled_catalog_index_path() { return app_home() / "bundled_catalog_index.json"; }

fs::path gateway_skills_dir() {
  auto home = user_home(process_env).value_or(fs::path("."));
  return home / ".openclaw" / "skills";
}

Status ensure_data_dirs() { return ensure_data_dirs(app_home()); }

namespace paths_detail {

// The home holds task instructions, results and the vault: only its owner may
// look inside. A folder an earlier version made 0755 is tightened; one that
// belongs to another account is left as it is.
Status make_private_dir(const fs::path& home) {
  std::error_code ec;
  if (home.has_relative_path() && home.has_parent_path()) fs::create_directories(home.parent_path(), ec);
  // Giving the mode to mkdir means a new home is never open to others, not even briefly. EEXIST
  // passes on to the next check, which turns away a plain file of that name.
  if (!ec && ::mkdir(home.c_str(), 0700) != 0 && errno != EEXIST) ec = std::error_code(errno, std::generic_category());
  if (!ec && !fs::is_directory(home, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return Error{"could not create " + display(home) + ": " + ec.message()};
  struct stat st {};
  // For 0755, masking with 077 leaves 055, so the mode becomes 0700. Masking with 0700 only takes
  // bits away: 0550 becomes 0500 and gains no write permission. The root folder has no relative
  // path and is skipped.
  if (home.has_relative_path() && ::stat(home.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    (void)::chmod(home.c_str(), st.st_mode & 0700);
  }
  return ok();
}

}  // namespace paths_detail

Status ensure_data_dirs(const fs::path& home) {
  static const char* const kFolders[] = {"sessions", "sessions/archive", "skills",     "models",       "insights",
                                         "audit",    "plugins",          "app_guides", "semantic_maps"};
  // An empty home is the working folder, which exists and is not ours to change.
  if (!home.empty()) {
    if (auto st = paths_detail::make_private_dir(home); !st) return st;
  }
  for (const char* rel : kFolders) {
    fs::path p = home / rel;
    std::error_code ec;
    fs::create_directories(p, ec);
    if (!ec && !fs::is_directory(p, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return Error{"could not create " + display(p) + ": " + ec.message()};
  }
  return ok();
}

// For messages only: once bytes have been replaced, the text may no longer name the file, so it
// must not be turned back into a path.
std::string display(const fs::path& p) {
  const std::string& raw = p.native();
  std::string out;
  std::size_t pos = 0;
  while (pos < raw.size()) text::append_utf8(out, text::decode_utf8(raw, pos));
  return out;
}

}  // namespace kelo::paths
