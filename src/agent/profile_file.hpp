#pragma once
// The user's profile of the profile commands, `user_profile.json` in the data
// folder: read afresh on every use and replaced whole and atomically, so a
// crash mid-save leaves the old profile or the new one. It is apart from the
// vault's `user_profile` entry that planning reads.
#include "core/result.hpp"
#include "models/profile.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace kelo::agent {

std::filesystem::path user_profile_path(const std::filesystem::path& home);

// The stored profile; none for a missing, unreadable or invalid file (the
// next save replaces it).
std::optional<models::UserProfile> load_user_profile_file(const std::filesystem::path& home);

// All nine keys in name order, indented by two spaces, no final line break.
std::string user_profile_text(const models::UserProfile& profile);
Status save_user_profile_file(const std::filesystem::path& home, const models::UserProfile& profile);

}  // namespace kelo::agent
