#pragma once
// The starter skills shipped as resources/bundled-skills.json, unpacked into
// the gateway's skills folder once, at the first start.
#include "core/result.hpp"
#include "skills/skill_files.hpp"

#include <chrono>
#include <filesystem>

namespace kelo::skills {

// The map in installed_skills.json; a file that does not exist is empty, one
// that exists and does not read is an error.
Result<InstalledMap> read_installed_skills_file(const std::filesystem::path& path);
Status write_installed_skills_file(const std::filesystem::path& path, const InstalledMap& skills);

// The whole step; every outcome ends in a log line, none reaches the caller.
// `resource_dir` is the shell's resource folder or its error text; `now` is
// the install's time, recorded as each skill's install date (the catalogue's
// own snapshot date stays in its index).
void install_bundled_skills(const Result<std::filesystem::path>& resource_dir, const std::filesystem::path& app_home,
                            const std::filesystem::path& skills_dir, std::chrono::system_clock::time_point now);

}  // namespace kelo::skills
