/*
 * Loads and saves the installed-skill and review maps, checks slugs and sends install progress.
 * Both files go through the same helpers: read_whole tells an absent file from an unreadable one,
 * a parser turns the text into a map, and load_tolerant or load_for_change decides what a failure
 * means. A change loads through a *_for_change function, alters the map and hands it to the
 * matching save, which rewrites the whole file. Nothing here locks, so callers have to keep such
 * sequences on one file from overlapping.
 */
#include "skills/skill_files.hpp"

#include "core/atomic_file.hpp"
#include "core/logging.hpp"
#include "platform/event_sink.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

namespace kelo::skills {

namespace fs = std::filesystem;
using nlohmann::json;

namespace skill_files_detail {

// Missing lets load_for_change start from an empty map; Unreadable makes it refuse.
enum class Read { Missing, Unreadable, Ok };

struct FileText {
  Read state = Read::Missing;
  std::string text;
  std::string error;
};

FileText read_whole(const fs::path& path) {
  FileText out;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved first because the status call below may overwrite errno.
    int err = errno;
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling symlink counts as existing and
    // ends as Unreadable. So does a path whose status fails for a reason other than absence.
    bool exists = fs::symlink_status(path, ec).type() != fs::file_type::not_found;
    out.state = exists ? Read::Unreadable : Read::Missing;
    out.error = std::error_code(err ? err : EIO, std::generic_category()).message();
    return out;
  }
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) {
    out.state = Read::Unreadable;
    out.error = "read error";
    return out;
  }
  out.state = Read::Ok;
  out.text = std::move(s).str();
  return out;
}

Result<ReviewMap> parse_reviews(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return Error{e.what()};
  }
  if (!doc.is_object()) return Error{"expected an object of review lists"};
  ReviewMap out;
  for (auto& [key, value] : doc.items()) {
    // One bad value rejects the whole document; skipping it would let the next save drop that key
    // from the file.
    if (!value.is_array()) return Error{"the reviews of '" + key + "' are not a list"};
    out[key] = value.get<std::vector<json>>();
  }
  return out;
}

template <class Map>
Result<Map> load_for_change(const fs::path& path, const char* name, Result<Map> (*parse)(std::string_view)) {
  auto file = read_whole(path);
  if (file.state == Read::Missing) return Map{};
  if (file.state == Read::Unreadable) {
    return Error{std::string(name) + " cannot be read (" + file.error + "); it was left unchanged"};
  }
  auto parsed = parse(file.text);
  if (!parsed) return Error{std::string(name) + " cannot be read (" + parsed.error() + "); it was left unchanged"};
  return parsed;
}

Result<InstalledMap> parse_installed(std::string_view text) { return models::read_installed_skills(text); }

// A failure comes back as an empty map, just like having no records. Saving that map would wipe a
// file that merely failed to load, so this path is for display.
template <class Map>
Map load_tolerant(const fs::path& path, const char* name, Result<Map> (*parse)(std::string_view)) {
  auto file = read_whole(path);
  if (file.state == Read::Missing) return {};
  // A file that can't be read is named with the reason; it is left as it
  // is, and a change refuses to write over it.
  if (file.state == Read::Unreadable) {
    log::get("kelo_lib::commands::marketplace")
        ->warn("[Marketplace] {} cannot be read ({}): {}", name, file.error, path.string());
    return {};
  }
  auto parsed = parse(file.text);
  if (!parsed) {
    log::get("kelo_lib::commands::marketplace")
        ->warn("[Marketplace] Failed to parse {}: {}: {}", name, parsed.error(), path.string());
    return {};
  }
  return std::move(*parsed);
}

Status save_text(const fs::path& path, const std::string& text, const std::string& name) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Error{"Create dir: " + ec.message()};
  }
  const fs::path temp = atomic_file::temp_for(path);
  {
    // The block closes the stream before the rename, which can fail on Windows while the file is
    // open. The flush precedes the check so that a write error held back in the buffer shows up
    // there.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return Error{"Write " + name + ".tmp: " + std::error_code(errno, std::generic_category()).message()};
    out << text;
    out.flush();
    if (!out) return Error{"Write " + name + ".tmp: " + std::error_code(errno, std::generic_category()).message()};
  }
  // Until this step the old file is untouched, so a failed write loses no records.
  fs::rename(temp, path, ec);
  if (ec) return Error{"Rename " + name + ".tmp: " + ec.message()};
  return {};
}

}  // namespace skill_files_detail

InstalledMap load_installed_skills(const fs::path& path) {
  return skill_files_detail::load_tolerant<InstalledMap>(path, "installed_skills.json", skill_files_detail::parse_installed);
}

ReviewMap load_skill_reviews(const fs::path& path) {
  return skill_files_detail::load_tolerant<ReviewMap>(path, "skill_reviews.json", skill_files_detail::parse_reviews);
}

Result<InstalledMap> load_installed_skills_for_change(const fs::path& path) {
  return skill_files_detail::load_for_change<InstalledMap>(path, "installed_skills.json",
                                                           skill_files_detail::parse_installed);
}

Result<ReviewMap> load_skill_reviews_for_change(const fs::path& path) {
  return skill_files_detail::load_for_change<ReviewMap>(path, "skill_reviews.json", skill_files_detail::parse_reviews);
}

Status save_installed_skills(const fs::path& path, const InstalledMap& skills) {
  return skill_files_detail::save_text(path, models::installed_skills_text(skills), "installed_skills.json");
}

Status save_skill_reviews(const fs::path& path, const ReviewMap& reviews) {
  // Starting from an object makes an empty map save as {}; a default json would save as null,
  // which parse_reviews refuses.
  json doc = json::object();
  for (const auto& [key, list] : reviews) doc[key] = list;
  return skill_files_detail::save_text(path, doc.dump(2), "skill_reviews.json");
}

Status validate_skill_slug(std::string_view slug) {
  if (slug.empty() || slug.size() > 128) return Error{"Invalid skill slug: must be 1-128 characters."};
  // Dots, slashes, capitals and non-ASCII bytes all fail, so an accepted slug can serve as a
  // single folder name: "pdf-tools_2" passes, "../x" stops at its first dot.
  for (char c : slug) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) {
      return Error{"Invalid skill slug '" + std::string(slug) +
                   "': only lowercase alphanumeric, hyphens, and underscores allowed."};
    }
  }
  return {};
}

void emit_install_progress(EventSink* app, std::string_view slug, std::string_view step, std::string_view message) {
  // Progress is best effort: neither a null sink nor a throwing one interrupts the caller.
  if (!app) return;
  try {
    app->emit("clawhub_install_progress", json{{"message", message}, {"slug", slug}, {"step", step}});
  } catch (...) {
    // A progress event that cannot be delivered is dropped.
  }
}

}  // namespace kelo::skills
