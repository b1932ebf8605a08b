#pragma once
// Where Kelo keeps its files. Every data file is a fixed name joined to the
// application home; only the home itself can be moved (KELO_HOME).
#include "core/result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::paths {

namespace fs = std::filesystem;

// Reads an environment variable; tests pass their own table.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
std::optional<std::string> process_env(std::string_view name);

// The user's home folder: $HOME, else the password database.
std::optional<fs::path> user_home(const EnvLookup& env);

// KELO_HOME when set and valid UTF-8 (even when empty), else <user home>/.kelo,
// else ./.kelo.
fs::path compute_app_home(const EnvLookup& env);
// $XDG_DATA_HOME/kelo/logs (when absolute), else <home>/.local/share/kelo/logs,
// else the relative "logs".
fs::path compute_log_dir(const EnvLookup& env);

// Computed once per process on first use.
const fs::path& app_home();
const fs::path& log_dir();

fs::path sessions_archive_dir();
fs::path node_exe_path();
fs::path semantic_maps_dir();
// The gateway package in a data folder (the process's by default).
fs::path gateway_package_dir(const fs::path& home = app_home());
fs::path gateway_package_dir_fallback(const fs::path& home = app_home());
fs::path installed_skills_path();
fs::path bundled_catalog_index_path();
// <user home>/.openclaw/skills; KELO_HOME does not move it.
fs::path gateway_skills_dir();

// Creates the home and its fixed folders in order, stopping at the first error.
Status ensure_data_dirs();
Status ensure_data_dirs(const fs::path& home);

// A path as text for messages, with anything that isn't UTF-8 replaced.
std::string display(const fs::path& p);

}  // namespace kelo::paths
