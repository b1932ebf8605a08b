#pragma once
// Installing a hub skill into the gateway's skills folder, and removing one.
#include "clawhub/scanner.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "models/skills.hpp"
#include "skills/marketplace.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace kelo::skills {

// Under 7 days old with under 50 downloads: not yet vetted by use.
inline constexpr std::int64_t kMinAgeSecs = 604'800;
inline constexpr std::uint64_t kMinDownloads = 50;

// The hub's standing of a skill at `now`: nothing, or the refusal.
Status check_hub_standing(const models::HubSkill& skill, std::string_view slug, std::chrono::system_clock::time_point now);

// The refusal of a skill whose files the security scan blocked, naming the
// rules it matched.
std::string scan_refusal(std::string_view slug, const clawhub::ScanReport& report);

// <temp>/kelo_clawhub made ours alone: created 0700, a real folder (not a
// link) that this user owns.
Result<std::filesystem::path> private_download_dir(const std::filesystem::path& temp);

// Steps from the downloaded package to the installed folder: staging,
// unpacking, lifting one top folder, the scan of every unpacked file, and the
// replacement of the old install. The package file is removed. Answers the
// merged scan of the unpacked files.
Result<clawhub::ScanReport> install_package(const std::filesystem::path& skills_dir, const std::string& slug,
                                            const std::filesystem::path& package);

// The skill of that slug in the bundled catalogue file, when it is there
// with a SKILL.md text; nothing when the file or the skill is missing.
std::optional<models::BundledSkill> find_bundled_skill(const std::filesystem::path& catalog, std::string_view slug);

// {"installed": true, skill_id, name, tier, warnings}, or the error text.
// When the hub cannot be reached and the skill is one Kelo ships, its
// bundled copy is installed instead.
Task<Result<nlohmann::json>> install_hub_skill(MarketplaceCell& cell, std::string slug);
// {"uninstalled": true, skill_id}, or the error text.
Task<Result<nlohmann::json>> uninstall_skill(MarketplaceCell& cell, std::string slug);

}  // namespace kelo::skills
