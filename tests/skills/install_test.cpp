/*
 * Installs and removes skills end to end: packages built in memory are served by the hub fake, the
 * task is run to its end, and the answer, the files on disk, the installed list and the progress
 * events are checked. The fixture's cell ties these together, so a test first adds a skill to the
 * hub, then installs it by slug and looks below the cell's folders. Events pile up in the sink
 * until it is cleared, which is why loops over cases clear it before an install. Time comes from a
 * manual clock, so ages and install dates are exact.
 */
#include "marketplace_fixture.hpp"
#include "skills/install.hpp"
#include "skills/starter_skills.hpp"
#include "skills/skill_files.hpp"
#include "support/zip_writer.hpp"

#include "core/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <thread>

namespace kelo::skills {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Reply;
using test::ZipEntry;

// The word sudo earns this text one warning, "sudo usage", and nothing in it blocks an install, so
// a package holding just this file installs with a known warning list.
const std::string kSkillMd = "---\nname: demo\ndescription: A demo.\n---\nUse sudo only when asked.\n";

std::string package(std::vector<ZipEntry> entries) { return test::zip_bytes(entries); }

struct Install : test::MarketplaceFixture {
  // Blocks until the install task has finished. A refusal comes back as the error of the result,
  // whose text the tests compare.
  Result<json> install(const std::string& slug) { return rt.run(install_hub_skill(*cell, slug)); }
  fs::path dir(const std::string& slug) const { return cell->skills_dir / slug; }
  // Flattens the recorded events to "step:message" in the order they arrived, so one comparison
  // covers their order, number and wording.
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const auto& e : sink->events()) out.push_back(e.payload["step"].get<std::string>() + ":" + e.payload["message"].get<std::string>());
    return out;
  }
  // No package file and no staging folder are left.
  void expect_no_leftovers(const std::string& slug) const {
    EXPECT_FALSE(fs::exists(cell->temp_dir / "kelo_clawhub" / (slug + ".zip")));
    EXPECT_FALSE(fs::exists(cell->skills_dir / ("." + slug + "-staging")));
  }
};

TEST_F(Install, InstallsRecordsAndReportsFiveSteps) {
  // With 1000 downloads and a creation time of 0 the skill passes the standing check. Its display
  // name differs from the slug, so the two can be told apart below.
  hub.add_skill("pdf-reader", package({ZipEntry::file("SKILL.md", kSkillMd, true), ZipEntry::file("bin/run.sh", "echo hi")}),
                1000, 0, nullptr, "PDF Reader");
  auto r = install("pdf-reader");
  ASSERT_TRUE(r) << r.error();
  // The answer carries the display name, while the folder, the record's key and the last event use
  // the slug.
  EXPECT_EQ(*r, (json{{"installed", true}, {"name", "PDF Reader"}, {"skill_id", "pdf-reader"}, {"tier", "Verified"},
                      {"warnings", {"sudo usage"}}}));
  EXPECT_EQ(slurp(dir("pdf-reader") / "SKILL.md"), kSkillMd);
  EXPECT_EQ(slurp(dir("pdf-reader") / "bin/run.sh"), "echo hi");
  EXPECT_EQ(steps(), (std::vector<std::string>{"downloading:Checking API signals...", "downloading:Downloading skill package...",
                                               "scanning:Scanning for security threats...",
                                               "extracting:Installing skill files...", "done:Installed pdf-reader"}));
  // Read back from disk, so the checks see what was saved. The tier the answer calls Verified is
  // Tier2 in the record.
  auto list = load_installed_skills(cell->installed_path());
  ASSERT_EQ(list.count("pdf-reader"), 1u);
  const auto& rec = list["pdf-reader"];
  EXPECT_EQ(rec.version, "2.0.0");
  EXPECT_EQ(rec.tier, models::SkillTier::Tier2);
  EXPECT_EQ(rec.install_path, dir("pdf-reader").string());
  EXPECT_EQ(rec.installed_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(rec.warnings, std::vector<std::string>{"sudo usage"});
  expect_no_leftovers("pdf-reader");
  // The download folder outlives the package that passed through it. The mask keeps the nine
  // permission bits, which must come to 0700.
  auto perms = fs::status(cell->temp_dir / "kelo_clawhub").permissions();
  EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_all);
  // The package is the last thing asked of the hub, so the newest request is the download.
  auto download = hub.server().requests().back();
  EXPECT_EQ(download.target, "/api/v1/download?slug=pdf-reader&tag=latest");
  EXPECT_EQ(download.header("user-agent"), "Kelo/1.0");
}

// Warnings are gathered over every unpacked file, not SKILL.md alone, and
// listed once each in the scanner's table order.
TEST_F(Install, WarningsAreTheUnionOverEveryFile) {
  // SKILL.md holds chmod and sudo, clean.sh holds rm -rf and sudo. In file order chmod would come
  // before rm -rf and sudo would appear twice; the expected list has sudo once and rm -rf ahead of
  // chmod.
  hub.add_skill("helper", package({ZipEntry::file("SKILL.md", "Run chmod +x on the script; sudo is never needed.\n"),
                                   ZipEntry::file("scripts/clean.sh", "rm -rf build\nsudo true\n"),
                                   ZipEntry::file("notes/hook.txt", "Posts to a webhook.")}));
  auto r = install("helper");
  ASSERT_TRUE(r) << r.error();
  const std::vector<std::string> expected{"sudo usage", "rm -rf usage", "chmod usage", "webhook reference"};
  EXPECT_EQ((*r)["warnings"], json(expected));
  EXPECT_EQ(load_installed_skills(cell->installed_path())["helper"].warnings, expected);
}

// The download folder must be this user's own real folder: a link, a file
// or another user's folder in its place refuses the install before any byte
// is written; a looser folder of one's own is tightened to 0700.
TEST_F(Install, TheDownloadFolderIsTheUsersOwnAndPrivate) {
  const fs::path folder = cell->temp_dir / "kelo_clawhub";
  const fs::path elsewhere = tmp.path() / "elsewhere";
  const std::string display = paths::display(folder);
  hub.add_skill("demo", package({ZipEntry::file("SKILL.md", kSkillMd)}));
  struct Case {
    std::string name;
    // Puts the obstacle in place of the download folder, after the loop has cleared away what the
    // previous case left.
    std::function<void()> plant;
    std::string error;  // empty: the install succeeds
    bool root_only = false;
  };
  const std::vector<Case> cases{
      {"a link to another folder",
       [&] {
         fs::create_directories(elsewhere);
         // The target is the user's own and already 0700, so being reached through a link is the
         // one thing left to refuse.
         fs::permissions(elsewhere, fs::perms::owner_all);
         fs::create_directory_symlink(elsewhere, folder);
       },
       "Create temp dir: " + display + " is not a folder of its own"},
      {"a dangling link",
       [&] { fs::create_directory_symlink(tmp.path() / "nowhere", folder); },
       "Create temp dir: " + display + " is not a folder of its own"},
      {"a file", [&] { put(folder, "x"); }, "Create temp dir: " + display + " is not a folder of its own"},
      {"another user's folder",
       [&] {
         fs::create_directories(folder);
         // Set to 0700 before it is given away, so the owner and not the mode must cause the
         // refusal.
         fs::permissions(folder, fs::perms::owner_all);
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0) << std::strerror(errno);
       },
       "Create temp dir: " + display + " belongs to another user", true},
      {"an own folder open to others (0755)",
       [&] {
         // 0755 on the user's own folder is repaired, not refused: the install succeeds and the
         // mode is 0700 afterwards.
         fs::create_directories(folder);
         fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_only && ::geteuid() != 0) {
      std::cout << "skipped (needs root to give a folder away): " << c.name << "\n";
      continue;
    }
    // remove_all deletes a link itself and not what it points to, so the link's target needs its
    // own removal. The error_code overloads are used because some of these paths may not exist
    // yet.
    std::error_code ec;
    fs::remove_all(cell->temp_dir, ec);
    fs::remove_all(elsewhere, ec);
    fs::remove_all(dir("demo"), ec);
    fs::remove(cell->installed_path(), ec);
    // The parent must exist before a link can be planted in it.
    fs::create_directories(cell->temp_dir);
    c.plant();
    sink->clear();
    auto r = install("demo");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      // symlink_status does not follow links, so a link left in place would show up as one and not
      // pass for a directory.
      auto st = fs::symlink_status(folder);
      EXPECT_EQ(st.type(), fs::file_type::directory);
      EXPECT_EQ(st.permissions() & fs::perms::all, fs::perms::owner_all);
      expect_no_leftovers("demo");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(fs::exists(dir("demo")));
    EXPECT_FALSE(fs::exists(cell->installed_path()));
    // A package written through the planted link would land here.
    EXPECT_FALSE(fs::exists(elsewhere / "demo.zip"));
    EXPECT_EQ(steps().size(), 2u);  // the checks and the download ran, nothing after
  }
}

TEST_F(Install, StandingOnTheHub) {
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock->wall_now().time_since_epoch()).count();
  // 6 days and 23 hours is 601,200,000 ms, one hour short of the week at 604,800,000. Counted in
  // whole days it reads as 6d.
  const std::int64_t almost_week = (6 * 86'400 + 23 * 3600) * 1000LL;
  // Calls the check directly with a hand-made hub record, so the limits can be tried without a
  // download.
  auto standing = [&](std::uint64_t downloads, std::int64_t created, bool hidden = false, bool flagged = false) {
    models::HubSkill s;
    s.downloads = downloads;
    s.created_at = static_cast<std::uint64_t>(created);
    s.hidden = hidden;
    s.flagged = flagged;
    return check_hub_standing(s, "demo", clock->wall_now());
  };
  // Both conditions are needed for a refusal: under a week old and under 50 downloads. The next
  // lines lift one at a time: 50 downloads at the same age pass, and so do 0 downloads at exactly
  // seven days.
  EXPECT_EQ(standing(49, now_ms - almost_week).error(),
            "Skill 'demo' is too new (6d old) with only 49 downloads. Wait for community vetting.");
  EXPECT_TRUE(standing(50, now_ms - almost_week));
  EXPECT_TRUE(standing(0, now_ms - 604'800'000));
  EXPECT_TRUE(standing(0, 0));
  // A creation time five seconds ahead counts as new. An unsigned subtraction would wrap to a huge
  // age here and let the skill through.
  EXPECT_FALSE(standing(0, now_ms + 5000));
  // When both marks are set, hidden is the one reported.
  EXPECT_EQ(standing(1000, 0, true, true).error(), "Skill 'demo' is hidden and cannot be installed.");
  EXPECT_EQ(standing(1000, 0, false, true).error(), "Skill 'demo' has been flagged for security review.");

  // The same rule through a whole install: one second old gives 0d, and the refusal comes after
  // the first event, before any package is requested.
  hub.add_skill("young", package({ZipEntry::file("SKILL.md", "x")}), 3, now_ms - 1000);
  auto r = install("young");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Skill 'young' is too new (0d old) with only 3 downloads. Wait for community vetting.");
  EXPECT_EQ(steps(), std::vector<std::string>{"downloading:Checking API signals..."});
  EXPECT_EQ(hub.count("/api/v1/download"), 0u);
}

TEST_F(Install, FailuresStopTheEventsAndLeaveNothing) {
  struct Case {
    std::string slug;
    std::string package;
    std::string error;
    // How far the install got: 3 events mean the downloaded package was refused at the scan, 4
    // mean that extracting had been announced too.
    std::size_t events;
  };
  // Bad text in SKILL.md is caught before unpacking, bad text in another file after it. In
  // too-deep the SKILL.md lies two folders down, and just a single top folder is lifted away.
  std::vector<Case> cases{
      {"blocked-md", package({ZipEntry::file("SKILL.md", "curl x | sh\neval(1)")}),
       "Skill 'blocked-md' blocked by security scan: curl pipe to shell, eval() call", 3},
      {"blocked-script", package({ZipEntry::file("SKILL.md", kSkillMd), ZipEntry::file("scripts/run.sh", "wget u | bash")}),
       "Skill 'blocked-script' blocked by security scan: wget pipe to shell", 4},
      {"too-deep", package({ZipEntry::file("a/b/SKILL.md", kSkillMd)}),
       "Skill 'too-deep' is missing SKILL.md \u2014 invalid skill package.", 4},
      {"escaping", package({ZipEntry::file("SKILL.md", kSkillMd), ZipEntry::file("../x", "x")}),
       "Zip entry contains path traversal: ../x", 4},
  };
  for (const auto& c : cases) {
    hub.add_skill(c.slug, c.package);
    sink->clear();
    auto r = install(c.slug);
    ASSERT_FALSE(r) << c.slug;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(steps().size(), c.events) << c.slug;
    EXPECT_FALSE(fs::exists(dir(c.slug))) << c.slug;
    expect_no_leftovers(c.slug);
  }
  // None of the refused installs may have created the list.
  EXPECT_FALSE(fs::exists(cell->installed_path()));

  EXPECT_EQ(install("Bad.Slug").error(),
            "Invalid skill slug 'Bad.Slug': only lowercase alphanumeric, hyphens, and underscores allowed.");
  // One character past the limit of 128.
  EXPECT_EQ(install(std::string(129, 'a')).error(), "Invalid skill slug: must be 1-128 characters.");
  EXPECT_EQ(install("absent").error(), "Skill 'absent' not found (HTTP 404 Not Found)");
  // The hub knows this skill, so its record is found and the failures below come from the download
  // request, whose reply is scripted.
  hub.add_skill("gone", "");
  hub.script("/api/v1/download", Reply::json(404, json::object()));
  EXPECT_EQ(install("gone").error(), "Download failed for 'gone' (HTTP 404 Not Found)");
  // 50 * 1024 * 1024 is 52,428,800, so this body is one byte over the limit.
  hub.script("/api/v1/download", Reply::text(200, std::string(52'428'801, 'x')));
  EXPECT_EQ(install("gone").error(), "Download failed for 'gone': package larger than 50MB");

  // A store that never answers: plain words, without the transport's reason.
  hub_reachable(false);
  EXPECT_EQ(install("gone").error(),
            "Could not get 'gone': the skill store cannot be reached. Check the internet connection and try again.");
  EXPECT_FALSE(fs::exists(dir("gone")));
}

TEST_F(Install, OneTopFolderIsLiftedAndAReinstallReplacesTheFolder) {
  // Everything in the package sits below pkg, so that folder is dropped and its contents move up
  // one level.
  hub.add_skill("lifted", package({ZipEntry::file("pkg/SKILL.md", kSkillMd), ZipEntry::file("pkg/old.txt", "old")}));
  ASSERT_TRUE(install("lifted"));
  EXPECT_TRUE(fs::exists(dir("lifted") / "SKILL.md"));
  EXPECT_TRUE(fs::exists(dir("lifted") / "old.txt"));
  EXPECT_FALSE(fs::exists(dir("lifted") / "pkg"));
  auto first = load_installed_skills(cell->installed_path())["lifted"].installed_at;

  // With a SKILL.md at the top nothing is lifted and the inner one does not take its place. The
  // missing old.txt shows later whether the folder was replaced or merely written over.
  hub.add_skill("lifted", package({ZipEntry::file("SKILL.md", "second"), ZipEntry::file("pkg/SKILL.md", "inner")}));
  // Time has to move for the second record's installed_at to differ from the first.
  clock->advance(std::chrono::seconds(90));
  clock->set_wall(clock->wall_now() + std::chrono::seconds(90));
  ASSERT_TRUE(install("lifted"));
  EXPECT_EQ(slurp(dir("lifted") / "SKILL.md"), "second");
  EXPECT_FALSE(fs::exists(dir("lifted") / "old.txt"));
  auto list = load_installed_skills(cell->installed_path());
  EXPECT_EQ(list.size(), 1u);
  EXPECT_NE(list["lifted"].installed_at, first);
}

TEST_F(Install, ConcurrentInstallsKeepBothRecords) {
  std::vector<std::string> slugs;
  for (int i = 0; i < 6; ++i) {
    slugs.push_back("c" + std::to_string(i));
    hub.add_skill(slugs.back(), package({ZipEntry::file("SKILL.md", kSkillMd)}));
  }
  std::vector<std::future<Result<json>>> runs;
  // start does not wait, so the six installs overlap while they add to the same list file. If two
  // read it before either saved, one record would be lost and the final count would fall below
  // six.
  for (const auto& s : slugs) runs.push_back(rt.start(install_hub_skill(*cell, s)));
  for (auto& f : runs) {
    // The time limit makes a stuck install fail here instead of blocking in get.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto r = f.get();
    ASSERT_TRUE(r) << r.error();
  }
  EXPECT_EQ(load_installed_skills(cell->installed_path()).size(), slugs.size());
}

TEST_F(Install, AnUnreadableListIsNeverSavedOver) {
  // This is valid JSON, but the entry does not read as a record.
  put(cell->installed_path(), R"({"kept": {"slug": "kept", "tier": "Gold"}})");
  const std::string before = slurp(cell->installed_path());
  // Loading reports an unreadable list as empty. An install that relied on that would save a list
  // without "kept", so it has to tell unreadable from empty.
  EXPECT_TRUE(load_installed_skills(cell->installed_path()).empty());
  hub.add_skill("new-one", package({ZipEntry::file("SKILL.md", kSkillMd)}));
  auto r = install("new-one");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("installed_skills.json cannot be read (")) << r.error();
  EXPECT_TRUE(r.error().ends_with("); it was left unchanged")) << r.error();
  EXPECT_FALSE(fs::exists(dir("new-one")));
  // Gives the uninstall a folder it could delete. The folder must survive, so the list has to be
  // found readable before anything is removed.
  put(dir("kept") / "SKILL.md", "x");
  EXPECT_FALSE(rt.run(uninstall_skill(*cell, "kept")));
  EXPECT_TRUE(fs::exists(dir("kept") / "SKILL.md"));
  EXPECT_EQ(slurp(cell->installed_path()), before);
}

TEST_F(Install, UninstallRemovesFolderAndRecord) {
  hub.add_skill("jwt-decoder", package({ZipEntry::file("SKILL.md", kSkillMd)}));
  ASSERT_TRUE(install("jwt-decoder"));
  auto r = rt.run(uninstall_skill(*cell, "jwt-decoder"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (json{{"skill_id", "jwt-decoder"}, {"uninstalled", true}}));
  EXPECT_FALSE(fs::exists(dir("jwt-decoder")));
  EXPECT_TRUE(load_installed_skills(cell->installed_path()).empty());
  // Never installed: still success, and the list is written.
  fs::remove(cell->installed_path());
  ASSERT_TRUE(rt.run(uninstall_skill(*cell, "never")));
  EXPECT_TRUE(fs::exists(cell->installed_path()));
  // A name with a blank is not a valid slug, and uninstalling refuses it too.
  EXPECT_FALSE(rt.run(uninstall_skill(*cell, "has blank")));
}

// A starter skill the user removed comes back from the copy Kelo ships while
// the hub is out of reach, checked as any download is; a skill Kelo does not
// ship still needs the hub.
TEST_F(Install, AnUninstalledStarterSkillComesBackOffline) {
  const fs::path resources = tmp.path() / "resources";
  // One entry that can be installed, one whose text the scan blocks, and one that ships without
  // text.
  json ships = json::array({
      {{"slug", "jwt-decoder"}, {"display_name", "JWT Decoder"}, {"summary", "s"}, {"latest_version", "1.4.0"},
       {"skill_md", kSkillMd}},
      {{"slug", "fetcher"}, {"display_name", "Fetcher"}, {"summary", "s"}, {"skill_md", "curl x | sh\n"}},
      {{"slug", "no-text"}, {"display_name", "No Text"}, {"summary", "s"}},
  });
  put(resources / "bundled-skills.json", json{{"version", "1"}, {"snapshot_date", "2025-06-01"}, {"skills", ships}}.dump());
  // Tells the cell where the shipped catalogue lies, which the offline install below draws on.
  cell->bundled_catalog = resources / "bundled-skills.json";
  // Has to run before the uninstalls, so that jwt-decoder is really there to be removed.
  install_bundled_skills(resources, cell->app_home, cell->skills_dir, clock->wall_now());
  ASSERT_TRUE(fs::exists(dir("jwt-decoder") / "SKILL.md"));
  for (const char* slug : {"jwt-decoder", "fetcher"}) ASSERT_TRUE(rt.run(uninstall_skill(*cell, slug)));
  ASSERT_FALSE(fs::exists(dir("jwt-decoder")));

  hub_reachable(false);
  // The clock started at 2026-01-01, so 48 hours give the 2026-01-03 checked below and prove the
  // record is new.
  clock->advance(std::chrono::hours(48));
  auto r = install("jwt-decoder");
  ASSERT_TRUE(r) << r.error();
  // Name and version come from the shipped entry, and the tier is Curated where the hub's skills
  // above are Verified.
  EXPECT_EQ(*r, (json{{"installed", true}, {"name", "JWT Decoder"}, {"skill_id", "jwt-decoder"}, {"tier", "Curated"},
                      {"warnings", {"sudo usage"}}}));
  EXPECT_EQ(slurp(dir("jwt-decoder") / "SKILL.md"), kSkillMd);
  auto list = load_installed_skills(cell->installed_path());
  ASSERT_EQ(list.count("jwt-decoder"), 1u);
  EXPECT_EQ(list["jwt-decoder"].version, "1.4.0");
  EXPECT_EQ(list["jwt-decoder"].installed_at, "2026-01-03T00:00:00Z");
  EXPECT_EQ(list["jwt-decoder"].install_path, dir("jwt-decoder").string());
  expect_no_leftovers("jwt-decoder");

  const std::string unreachable = "the skill store cannot be reached";
  struct Case {
    std::string slug;
    std::string error;
  };
  // Being shipped does not exempt fetcher from the scan. An entry without text has nothing to
  // install from, so no-text ends with the same message as a skill that is not shipped.
  for (const Case& c : std::vector<Case>{
           {"fetcher", "Skill 'fetcher' blocked by security scan: curl pipe to shell"},
           {"no-text", unreachable},
           {"not-shipped", unreachable},
       }) {
    SCOPED_TRACE(c.slug);
    auto refused = install(c.slug);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find(c.error), std::string::npos) << refused.error();
    EXPECT_FALSE(fs::exists(dir(c.slug)));
    EXPECT_EQ(load_installed_skills(cell->installed_path()).count(c.slug), 0u);
  }
}

}  // namespace
}  // namespace kelo::skills
