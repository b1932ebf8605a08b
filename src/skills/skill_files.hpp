#pragma once
// The marketplace's two files in the data folder: installed_skills.json (the
// installed skills by slug) and skill_reviews.json (the reviews written on
// this machine), the slug rule and the install progress event.
#include "core/result.hpp"
#include "models/skills.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {
class EventSink;
}

namespace kelo::skills {

using InstalledMap = std::map<std::string, models::InstalledSkill>;
using ReviewMap = std::map<std::string, std::vector<nlohmann::json>>;

// For showing: a missing or unreadable file is empty; an unparsable one is
// empty after a warning.
InstalledMap load_installed_skills(const std::filesystem::path& path);
ReviewMap load_skill_reviews(const std::filesystem::path& path);

// For changing: a missing file is empty, but a file that exists and does not
// read is an error, so that saving never replaces records it could not see
// ("installed_skills.json cannot be read ({}); it was left unchanged").
Result<InstalledMap> load_installed_skills_for_change(const std::filesystem::path& path);
Result<ReviewMap> load_skill_reviews_for_change(const std::filesystem::path& path);

// Indented by two blanks, through a temporary file of this process and a rename.
Status save_installed_skills(const std::filesystem::path& path, const InstalledMap& skills);
Status save_skill_reviews(const std::filesystem::path& path, const ReviewMap& reviews);

// 1 to 128 bytes of a-z, 0-9, "-" and "_".
Status validate_skill_slug(std::string_view slug);

// "clawhub_install_progress" {slug, step, message}; a missing sink drops it.
void emit_install_progress(EventSink* app, std::string_view slug, std::string_view step, std::string_view message);

}  // namespace kelo::skills
