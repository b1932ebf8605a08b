#include "skills/starter_skills.hpp"

#include "clawhub/catalog.hpp"
#include "clawhub/scanner.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "models/time.hpp"
#include "clawhub/marketplace_lists.hpp"
#include "skills/install.hpp"

#include <fstream>
#include <sstream>

namespace kelo::skills {

namespace fs = std::filesystem;
using nlohmann::json;

namespace starter_detail {

constexpr const char* kResource = "bundled-skills.json";

bool is_blank(const std::string& s) {
  return s.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

Status write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Error{std::error_code(errno, std::generic_category()).message()};
  out << text;
  out.flush();
  if (!out) return Error{std::error_code(errno, std::generic_category()).message()};
  return {};
}

}  // namespace starter_detail

Result<InstalledMap> read_installed_skills_file(const fs::path& path) { return load_installed_skills_for_change(path); }

Status write_installed_skills_file(const fs::path& path, const InstalledMap& skills) {
  return save_installed_skills(path, skills);
}

void install_bundled_skills(const Result<fs::path>& resource_dir, const fs::path& app_home, const fs::path& skills_dir,
                            std::chrono::system_clock::time_point now) {
  using namespace starter_detail;
  auto log = log::get("kelo_lib::bundled_skills");
  const fs::path sentinel = app_home / "bundled_skills_v1.flag";
  std::error_code ec;
  // 1. Done once.
  if (fs::exists(fs::symlink_status(sentinel, ec))) return;
  // 2-3. The resource.
  if (!resource_dir) {
    log->warn("[BundledSkills] Could not resolve resource path: {}", resource_dir.error());
    return;
  }
  fs::path resource = *resource_dir / kResource;
  if (!fs::exists(resource, ec)) {
    log->info("[BundledSkills] {} not found \u2014 skipping bundled skill installation.", kResource);
    fs::create_directories(app_home, ec);
    (void)write_text(sentinel, "no-bundle");
    return;
  }
  // 4-5. Read and parse it.
  std::ifstream in(resource, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    log->warn("[BundledSkills] Failed to read {}: {}", kResource, std::error_code(errno, std::generic_category()).message());
    return;
  }
  auto catalog = models::read_bundled_catalog(text.str());
  if (!catalog) {
    log->warn("[BundledSkills] Failed to parse {}: {}", kResource, catalog.error());
    return;
  }
  log->info("[BundledSkills] Installing {} bundled skills (snapshot {})...", catalog->skills.size(), catalog->snapshot_date);
  // 7. The skills folder.
  fs::create_directories(skills_dir, ec);
  if (ec) {
    log->warn("[BundledSkills] Failed to create skills dir: {}", ec.message());
    return;
  }
  // 8. The records so far; a file that exists and does not read stays as it
  // is, and the whole step runs again at the next start.
  const fs::path installed_path = app_home / "installed_skills.json";
  auto installed = read_installed_skills_file(installed_path);
  if (!installed) {
    log->warn("[BundledSkills] {}", installed.error());
    return;
  }
  // 9. Each skill with a text.
  std::size_t added = 0, present = 0;
  const std::string installed_at = models::format_rfc3339(models::utc_of(now));
  for (const auto& skill : catalog->skills) {
    // The slug names a folder in the skills folder: one that could lead out
    // of it, or name no folder, is skipped as every install path skips it.
    if (auto valid = validate_skill_slug(skill.slug); !valid) {
      // The reason quotes the slug: kept on one line.
      log->warn("[BundledSkills] Skipped a catalogue skill: {}", text::escape_text(valid.error(), ""));
      continue;
    }
    if (installed->count(skill.slug)) {
      ++present;
      continue;
    }
    if (!skill.skill_md || is_blank(*skill.skill_md)) continue;
    // The scan every install of the skill runs: a text it blocks is never
    // written, and the line says which rules it matched.
    auto scan = clawhub::scan_skill_content(*skill.skill_md);
    if (!scan.clean) {
      log->warn("[BundledSkills] {}", scan_refusal(skill.slug, scan));
      continue;
    }
    fs::path dir = skills_dir / skill.slug;
    bool existed = fs::exists(fs::symlink_status(dir, ec));
    fs::create_directories(dir, ec);
    if (ec) {
      log->warn("[BundledSkills] mkdir {} failed: {}", skill.slug, ec.message());
      continue;
    }
    if (auto s = write_text(dir / "SKILL.md", *skill.skill_md); !s) {
      log->warn("[BundledSkills] write SKILL.md for {} failed: {}", skill.slug, s.error());
      if (!existed) fs::remove_all(dir, ec);
      continue;
    }
    models::InstalledSkill record;
    record.slug = skill.slug;
    record.version = skill.latest_version;
    record.installed_at = installed_at;
    record.tier = clawhub::curated_tier_for_slug(skill.slug);
    record.install_path = paths::display(dir);
    record.warnings = scan.warnings;
    (*installed)[skill.slug] = std::move(record);
    ++added;
  }
  // 10. The records.
  if (added != 0 || present != 0) {
    if (auto s = write_installed_skills_file(installed_path, *installed); !s) {
      log->warn("[BundledSkills] Failed to write installed_skills.json: {}", s.error());
      return;
    }
    log->info("[BundledSkills] Wrote installed_skills.json \u2014 {} installed, {} already present.", added, present);
  }
  // 11. The offline index of the whole catalogue.
  json index{{"skills", models::catalog_index_entries(catalog->skills)}, {"snapshot_date", catalog->snapshot_date}};
  (void)write_text(app_home / "bundled_catalog_index.json", index.dump());
  // 12. The sentinel.
  fs::create_directories(app_home, ec);
  if (auto s = write_text(sentinel, "snapshot:" + catalog->snapshot_date); !s) {
    log->warn("[BundledSkills] Failed to write sentinel: {}", s.error());
    return;
  }
  log->info("[BundledSkills] Done. Sentinel written.");
}

}  // namespace kelo::skills
