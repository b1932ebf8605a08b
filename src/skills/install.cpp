/*
 * Puts skills into the skills folder and takes them out again. A hub install checks the skill's
 * standing, downloads the zip to a private folder, scans its SKILL.md, unpacks and scans
 * everything in a staging folder, renames that folder into place and writes the record last. If
 * the hub is out of reach at lookup or at download, the bundled copy takes its place and goes
 * through the same staging and rename. The lock cell.files is taken after the network calls and
 * spans the load of the list, the folder work and the save; an uninstall holds the same lock.
 */
#include "skills/install.hpp"

#include "clawhub/catalog.hpp"
#include "clawhub/client.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "models/time.hpp"
#include "skills/archive.hpp"
#include "skills/skill_files.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelo::skills {

namespace fs = std::filesystem;
using nlohmann::json;

namespace install_detail {

// A hub failure as the user reads it: a store out of reach in plain words
// (the transport's reason goes to the log), any other failure as it is.
std::string store_failure_text(const std::string& error, const std::string& slug) {
  if (!clawhub::hub_unreachable(error)) return error;
  log::get("kelo_lib::commands::marketplace")->warn("[Marketplace] install of {}: {}", slug, error);
  return fmt::format("Could not get '{}': the skill store cannot be reached. Check the internet connection and try again.",
                     slug);
}

// Takes the error number as an argument, so a caller can save errno before a further call
// overwrites it.
std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// Touches A to Z only, so the result does not depend on the locale and the bytes of non-ASCII
// UTF-8 letters stay as they are.
std::string lower_ascii(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

Status write_package(const fs::path& file, const std::string& bytes) {
  // O_NOFOLLOW fails the open when the file's own name is a link, so the bytes cannot land in a
  // file elsewhere. O_TRUNC drops what an earlier package of that name held; 0600 counts only when
  // the file is created.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error{"Write zip: " + os_error(errno)};
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  // One write may take fewer bytes than asked: of 100,000 bytes a first write of 65,536 leaves
  // 34,464 for the next round. Empty input skips the loop and leaves an empty file.
  while (left > 0) {
    auto w = ::write(fd, p, left);
    if (w < 0) {
      // Interrupted by a signal before anything was written: the same range is tried again.
      if (errno == EINTR) continue;
      // Saved first, because close may set errno itself.
      int err = errno;
      ::close(fd);
      return Error{"Write zip: " + os_error(err)};
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return Error{"Write zip: " + os_error(errno)};
  return {};
}

// A path that does not exist is no error, and a link is removed without touching what it points
// to.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

bool has_skill_md(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "SKILL.md", ec);
}

// A package whose SKILL.md lies one folder down has that folder's content
// moved up. Answers whether a SKILL.md is then at the top.
bool lift_top_folder(const fs::path& staging) {
  // SKILL.md at the top settles it: subfolders stay where they are, even one with a SKILL.md of
  // its own.
  if (has_skill_md(staging)) return true;
  std::error_code ec;
  fs::directory_iterator it(staging, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    // is_directory follows links, hence the separate test: a linked folder would have content from
    // outside the staging folder moved. The first folder that fits is taken, in whatever order the
    // directory lists them.
    if (!it->is_directory(e2) || it->is_symlink(e2) || !has_skill_md(it->path())) continue;
    fs::path top = it->path();
    // A top folder named like one of its own entries must move aside first.
    fs::path aside = staging / ".kelo-lift";
    // Take demo/SKILL.md beside an entry demo/demo: moving that entry up would hit the folder demo
    // itself. Once the folder is called .kelo-lift, the name is free.
    fs::rename(top, aside, e2);
    // When the rename fails, the entries are moved straight out of the folder under its own name.
    if (e2) aside = top;
    // The paths are gathered before the first move, since renaming entries while iterating over
    // their folder leaves open which ones the iterator still sees.
    std::vector<fs::path> inner;
    for (fs::directory_iterator in(aside, e2); !e2 && in != end; in.increment(e2)) inner.push_back(in->path());
    for (const auto& p : inner) {
      std::error_code e3;
      fs::rename(p, staging / p.filename(), e3);
    }
    remove_quietly(aside);
    return true;
  }
  return has_skill_md(staging);
}

std::string joined(const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, ", ")); }

std::string rfc3339_now(Clock& clock) { return models::format_rfc3339(models::utc_of(clock.wall_now())); }

// An empty staging folder for the skill, beside its install folder.
Result<fs::path> fresh_staging(const fs::path& skills_dir, const std::string& slug) {
  // For the slug demo this is .demo-staging. As a sibling of the install folder it normally lies
  // on the same file system, which the rename in replace_install needs.
  fs::path staging = skills_dir / ("." + slug + "-staging");
  // Leftovers of an install that was cut short would otherwise end up among the new files.
  remove_quietly(staging);
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return Error{"Create staging dir: " + ec.message()};
  return staging;
}

// The staging folder put in place of any old install.
Status replace_install(const fs::path& staging, const fs::path& target) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as an old
  // install and is cleared.
  if (fs::exists(fs::symlink_status(target, ec))) {
    fs::remove_all(target, ec);
    if (ec) return Error{"Remove old install dir: " + ec.message()};
  }
  // A folder cannot be renamed onto one that has entries, so the old install has to be gone by
  // now.
  fs::rename(staging, target, ec);
  if (ec) return Error{"Move staging to install dir: " + ec.message()};
  return {};
}

// Writes the bundled SKILL.md into a staging folder and puts it in place of
// any old install.
Status place_bundled_copy(const fs::path& skills_dir, const std::string& slug, const std::string& skill_md) {
  auto staging = fresh_staging(skills_dir, slug);
  if (!staging) return Error{staging.error()};
  std::ofstream out(*staging / "SKILL.md", std::ios::binary | std::ios::trunc);
  out << skill_md;
  // Buffered text may reach the disk only here, so the stream is tested after the close, not after
  // the write.
  out.close();
  if (!out) {
    remove_quietly(*staging);
    return Error{"Write SKILL.md: " + os_error(errno)};
  }
  return replace_install(*staging, skills_dir / slug);
}

// The install of a skill from the copy Kelo ships, checked as a downloaded
// SKILL.md is.
Task<Result<json>> install_bundled_copy(MarketplaceCell& cell, models::BundledSkill skill, models::SkillTier tier) {
  // The skill is taken by value and lives in the coroutine's frame, which keeps this reference
  // valid across each co_await. Its skill_md must be set, as find_bundled_skill makes sure.
  const std::string& slug = skill.slug;
  EventSink* app = cell.app.get();
  auto scan = clawhub::scan_skill_content(*skill.skill_md);
  if (!scan.clean) co_return Error{scan_refusal(slug, scan)};
  // Held until the save: two installs loading the same list would otherwise each write it back
  // without the other's entry.
  auto guard = co_await cell.files.lock();
  // Loaded before any folder is touched, so a list that cannot be read stops the install while the
  // old copy is still in place.
  auto installed = co_await run_blocking(*cell.blocking, [&] { return load_installed_skills_for_change(cell.installed_path()); });
  if (!installed) co_return Error{installed.error()};
  emit_install_progress(app, slug, "extracting", "Installing skill files...");
  if (auto s = co_await run_blocking(*cell.blocking, [&] { return place_bundled_copy(cell.skills_dir, slug, *skill.skill_md); });
      !s) {
    co_return Error{s.error()};
  }
  // Filled in only after the folder is in place, so a failure up to here leaves the list as it
  // was. An entry of an earlier install under the same slug is replaced.
  models::InstalledSkill record;
  record.slug = slug;
  record.version = skill.latest_version;
  record.installed_at = rfc3339_now(*cell.clock);
  record.tier = tier;
  record.install_path = paths::display(cell.skills_dir / slug);
  record.warnings = scan.warnings;
  (*installed)[slug] = record;
  if (auto s = co_await run_blocking(*cell.blocking, [&] { return save_installed_skills(cell.installed_path(), *installed); });
      !s) {
    co_return Error{s.error()};
  }
  guard.unlock();
  log::get("kelo_lib::commands::marketplace")->info("[Marketplace] installed {} from the bundled copy", slug);
  emit_install_progress(app, slug, "done", "Installed " + slug);
  co_return json{{"installed", true},
                 {"name", skill.display_name.empty() ? slug : skill.display_name},
                 {"skill_id", slug},
                 {"tier", std::string(models::display_label(tier))},
                 {"warnings", scan.warnings}};
}

}  // namespace install_detail

// Each kind of miss gives nullopt: no path, a file that cannot be opened or parsed, no such slug.
// The caller then goes on with the hub's own error.
std::optional<models::BundledSkill> find_bundled_skill(const fs::path& catalog, std::string_view slug) {
  if (catalog.empty()) return std::nullopt;
  std::ifstream in(catalog, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  auto read = models::read_bundled_catalog(text.str());
  if (!read) return std::nullopt;
  for (auto& skill : read->skills) {
    if (skill.slug != slug) continue;
    // The first entry with the slug decides. If its SKILL.md is absent or only white space, the
    // search ends there, even if a later entry has the same slug.
    if (!skill.skill_md || skill.skill_md->find_first_not_of(" \t\n\r\f\v") == std::string::npos) return std::nullopt;
    return std::move(skill);
  }
  return std::nullopt;
}

// The tests run from hidden to flagged to verdict to age, and the first that applies words the
// refusal.
Status check_hub_standing(const models::HubSkill& skill, std::string_view slug, std::chrono::system_clock::time_point now) {
  if (skill.hidden) return Error{fmt::format("Skill '{}' is hidden and cannot be installed.", slug)};
  if (skill.flagged) return Error{fmt::format("Skill '{}' has been flagged for security review.", slug)};
  if (install_detail::lower_ascii(skill.verdict) == "malicious") {
    return Error{fmt::format("Skill '{}' has been identified as malicious by VirusTotal.", slug)};
  }
  // Without a date, or with one created_at_text cannot render, the age test is skipped and the
  // skill passes.
  if (skill.created_at != 0 && !clawhub::created_at_text(static_cast<std::int64_t>(skill.created_at)).empty()) {
    auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // created_at is in milliseconds. A skill 259,200,000 ms old has an age of 259,200 s, under
    // 604,800: with 12 downloads it is refused as "3d old", with 50 it passes, since both limits
    // must be missed. A date in the future gives a negative age and so counts as new.
    std::int64_t age = (now_ms - static_cast<std::int64_t>(skill.created_at)) / 1000;
    if (age < kMinAgeSecs && skill.downloads < kMinDownloads) {
      return Error{fmt::format("Skill '{}' is too new ({}d old) with only {} downloads. Wait for community vetting.",
                               slug, age / 86'400, skill.downloads)};
    }
  }
  return {};
}

Result<fs::path> private_download_dir(const fs::path& temp) {
  fs::path dir = temp / "kelo_clawhub";
  std::error_code ec;
  fs::create_directories(temp, ec);
  // An existing folder is accepted, as it stays from one install to the next. Who made it is then
  // unknown, which is why the checks below follow.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error{"Create temp dir: " + install_detail::os_error(errno)};
  struct stat st {};
  // lstat does not follow a link, so a link to a folder fails the S_ISDIR test.
  if (::lstat(dir.c_str(), &st) != 0) return Error{"Create temp dir: " + install_detail::os_error(errno)};
  if (!S_ISDIR(st.st_mode)) return Error{"Create temp dir: " + paths::display(dir) + " is not a folder of its own"};
  if (st.st_uid != ::geteuid()) return Error{"Create temp dir: " + paths::display(dir) + " belongs to another user"};
  // 077 covers the rights of group and others: 0755 & 077 is 055, so the mode is set back to 0700;
  // a mode of 0700 gives 0 and is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return Error{"Create temp dir: " + install_detail::os_error(errno)};
  }
  return dir;
}

std::string scan_refusal(std::string_view slug, const clawhub::ScanReport& report) {
  return fmt::format("Skill '{}' blocked by security scan: {}", slug, install_detail::joined(report.blocked));
}

// Expects a slug that has passed validate_skill_slug, since it becomes part of two paths, and a
// caller that holds cell.files, since the staging folder's name is the same for each install of
// that slug.
Result<clawhub::ScanReport> install_package(const fs::path& skills_dir, const std::string& slug, const fs::path& package) {
  using namespace install_detail;
  auto fresh = fresh_staging(skills_dir, slug);
  if (!fresh) return Error{fresh.error()};
  const fs::path& staging = *fresh;
  // Scripts beside SKILL.md run where the agent runs them: every file is
  // judged, as it is written.
  clawhub::ScanReport report;
  Status unpacked = extract_skill_zip(package, staging, &report);
  std::error_code rm;
  // Removed whether or not the unpacking worked; from here on the staging folder is the only
  // source.
  fs::remove(package, rm);
  if (!unpacked) {
    remove_quietly(staging);
    return Error{unpacked.error()};
  }
  if (!lift_top_folder(staging)) {
    remove_quietly(staging);
    return Error{fmt::format("Skill '{}' is missing SKILL.md \u2014 invalid skill package.", slug)};
  }
  // The scan is judged before the target is touched, so a blocked package leaves the old install
  // as it was.
  if (!report.clean) {
    remove_quietly(staging);
    return Error{scan_refusal(slug, report)};
  }
  if (auto s = replace_install(staging, skills_dir / slug); !s) return Error{s.error()};
  return report;
}

Task<Result<json>> install_hub_skill(MarketplaceCell& cell, std::string slug) {
  using namespace install_detail;
  // The slug goes into the names of the package, staging and install folders, so nothing is done
  // with it before this check.
  if (auto s = validate_skill_slug(slug); !s) co_return Error{s.error()};
  auto tier = clawhub::curated_tier_for_slug(slug);
  EventSink* app = cell.app.get();
  emit_install_progress(app, slug, "downloading", "Checking API signals...");
  // Out of reach of the hub, a skill Kelo ships comes from its bundled copy.
  auto offline = [&](const std::string& error) -> Task<std::optional<Result<json>>> {
    // nullopt means the fallback does not apply and the caller reports the hub's error. A value is
    // the final answer, even when it holds an error from the bundled install.
    if (!clawhub::hub_unreachable(error)) co_return std::nullopt;
    auto bundled = co_await run_blocking(*cell.blocking, [&] { return find_bundled_skill(cell.bundled_catalog, slug); });
    if (!bundled) co_return std::nullopt;
    co_return co_await install_bundled_copy(cell, std::move(*bundled), tier);
  };
  auto skill = co_await cell.hub->get_hub_skill(slug);
  if (!skill) {
    if (auto done = co_await offline(skill.error())) co_return std::move(*done);
    co_return Error{store_failure_text(skill.error(), slug)};
  }
  // Judged on the hub's data alone, so a refused skill is never downloaded.
  if (auto s = check_hub_standing(*skill, slug, cell.clock->wall_now()); !s) co_return Error{s.error()};
  emit_install_progress(app, slug, "downloading", "Downloading skill package...");
  auto bytes = co_await cell.hub->download(slug, kMaxPackageBytes);
  if (!bytes) {
    // The hub can drop out between the lookup and the download, so the bundled copy is tried here
    // as well.
    if (auto done = co_await offline(bytes.error())) co_return std::move(*done);
    co_return Error{store_failure_text(bytes.error(), slug)};
  }

  // From the package file to the record, one install at a time.
  auto guard = co_await cell.files.lock();
  auto installed = co_await run_blocking(*cell.blocking, [&] { return load_installed_skills_for_change(cell.installed_path()); });
  if (!installed) co_return Error{installed.error()};
  auto dir = private_download_dir(cell.temp_dir);
  if (!dir) co_return Error{dir.error()};
  // The name depends on the slug alone, so two installs of one skill share this file; the lock
  // keeps them from writing it at the same time.
  fs::path package = *dir / (slug + ".zip");
  if (auto s = co_await run_blocking(*cell.blocking, [&] { return write_package(package, *bytes); }); !s) {
    co_return Error{s.error()};
  }
  bytes->clear();
  emit_install_progress(app, slug, "scanning", "Scanning for security threats...");
  // Read straight from the zip, so a blocked SKILL.md is refused before anything is unpacked.
  auto md = co_await run_blocking(*cell.blocking, [&] { return read_skill_md_from_zip(package); });
  if (!md) co_return Error{md.error()};
  auto scan = clawhub::scan_skill_content(*md);
  if (!scan.clean) {
    std::error_code ec;
    fs::remove(package, ec);
    co_return Error{scan_refusal(slug, scan)};
  }
  emit_install_progress(app, slug, "extracting", "Installing skill files...");
  auto staged = co_await run_blocking(*cell.blocking, [&] { return install_package(cell.skills_dir, slug, package); });
  if (!staged) co_return Error{staged.error()};
  auto warnings = clawhub::merge_reports({scan, *staged}).warnings;

  // The version is the one the hub's lookup gave; it is not read from the package.
  models::InstalledSkill record;
  record.slug = slug;
  record.version = skill->version;
  record.installed_at = rfc3339_now(*cell.clock);
  record.tier = tier;
  record.install_path = paths::display(cell.skills_dir / slug);
  record.warnings = warnings;
  (*installed)[slug] = record;
  if (auto s = co_await run_blocking(*cell.blocking, [&] { return save_installed_skills(cell.installed_path(), *installed); });
      !s) {
    co_return Error{s.error()};
  }
  guard.unlock();
  emit_install_progress(app, slug, "done", "Installed " + slug);
  co_return json{{"installed", true},
                 {"name", skill->display_name.empty() ? slug : skill->display_name},
                 {"skill_id", slug},
                 {"tier", std::string(models::display_label(tier))},
                 {"warnings", warnings}};
}

Task<Result<json>> uninstall_skill(MarketplaceCell& cell, std::string slug) {
  // The slug is joined to skills_dir and handed to remove_all; one like ".." would name the parent
  // of the skills folder.
  if (auto s = validate_skill_slug(slug); !s) co_return Error{s.error()};
  auto guard = co_await cell.files.lock();
  auto done = co_await run_blocking(*cell.blocking, [&]() -> Status {
    // A list that cannot be read is not rewritten, and nothing is removed.
    auto installed = load_installed_skills_for_change(cell.installed_path());
    if (!installed) return Error{installed.error()};
    fs::path dir = cell.skills_dir / slug;
    std::error_code ec;
    // A folder that is already gone is no error: the record is still erased, and the answer is the
    // same.
    if (fs::symlink_status(dir, ec).type() != fs::file_type::not_found && !ec) {
      // The folder goes first: if its removal fails, the list is unchanged and the skill can be
      // uninstalled again.
      fs::remove_all(dir, ec);
      if (ec) return Error{"Remove skill dir: " + ec.message()};
    }
    installed->erase(slug);
    return save_installed_skills(cell.installed_path(), *installed);
  });
  if (!done) co_return Error{done.error()};
  co_return json{{"skill_id", slug}, {"uninstalled", true}};
}

}  // namespace kelo::skills
