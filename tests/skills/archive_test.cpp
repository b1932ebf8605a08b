/*
 * Builds small zip archives on disk and checks what reading SKILL.md out of them and unpacking
 * them give back, as error text and as files in the target. Tests pass entries to `extract`, which
 * writes them to one zip path and unpacks that into one target folder. Both paths live in a
 * temporary folder and are reused within a test, so output from an earlier call stays until the
 * test clears it. The last test reads ready-made archives from the data folder instead.
 */
#include "skills/archive.hpp"
#include "support/subprocess.hpp"
#include "support/zip_writer.hpp"

#include "marketplace_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kelo::skills {
namespace {

namespace fs = std::filesystem;
using test::ZipEntry;

// Built from the source path the compiler saw, so the data folder must still be at that place when
// the tests run.
const fs::path kData = fs::path(__FILE__).parent_path() / "data";

using test::slurp;

// `dest` and `zip` are derived from `tmp`, so `tmp` has to stay declared before them.
struct Package : ::testing::Test {
  test::TempDir tmp;
  fs::path dest = tmp.path() / "out";
  fs::path zip = tmp.path() / "p.zip";
  // The target has to exist before extraction, which otherwise fails with "Canonicalize dest: ".
  void SetUp() override { fs::create_directories(dest); }
  // Overwrites the previous archive but leaves the target alone, so a second call in the same test
  // adds to or replaces what the first one wrote.
  Status extract(const std::vector<ZipEntry>& entries) {
    test::write_zip(zip, entries);
    return extract_skill_zip(zip, dest);
  }
  // Everything below the target, as relative names.
  std::vector<std::string> tree() const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dest)) out.push_back(fs::relative(e.path(), dest).string());
    // Directory iteration has no defined order; sorting lets callers compare with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Package, SkillMdIsTheFirstEntryNamedSoAtAnyDepthWithForwardSlashes) {
  struct Case {
    std::vector<ZipEntry> entries;
    std::string expect;
  };
  // Archive order decides, not depth: a/SKILL.md comes before the root SKILL.md and wins. The name
  // is matched with its case, and no match is a success with empty text, not an error.
  std::vector<Case> cases{
      {{ZipEntry::file("README", "r"), ZipEntry::file("docs/v2/SKILL.md", "deep")}, "deep"},
      {{ZipEntry::file("skill.md", "lower"), ZipEntry::file("x/skill.md", "lower")}, ""},
      {{ZipEntry::file("a/SKILL.md", "first", true), ZipEntry::file("SKILL.md", "second")}, "first"},
  };
  for (auto& c : cases) {
    test::write_zip(zip, c.entries);
    auto md = read_skill_md_from_zip(zip);
    ASSERT_TRUE(md) << md.error();
    EXPECT_EQ(*md, c.expect);
  }
  // The bytes 0xFF and 0xFE never occur in UTF-8, so the entry is found but reading it as text
  // fails.
  test::write_zip(zip, {ZipEntry::file("SKILL.md", "\xff\xfe")});
  auto bad = read_skill_md_from_zip(zip);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Read SKILL.md: ")) << bad.error();
  auto missing = read_skill_md_from_zip(tmp.path() / "absent.zip");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Open zip: ")) << missing.error();
  // The file now opens but has no zip structure, which gives a different prefix from the absent
  // file above.
  std::ofstream(zip, std::ios::trunc) << "not a zip at all";
  auto garbage = read_skill_md_from_zip(zip);
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().starts_with("Read zip: ")) << garbage.error();
}

TEST_F(Package, RefusedNamesAndTypes) {
  struct Case {
    ZipEntry entry;
    std::string error;
  };
  ZipEntry encrypted = ZipEntry::file("secret.txt", "x");
  encrypted.encrypted = true;
  // Two dots anywhere in a name are enough, so notes..txt is refused although it climbs nowhere.
  // C:x counts as absolute although no slash follows the drive.
  std::vector<Case> cases{
      {ZipEntry::file("notes..txt", "x"), "Zip entry contains path traversal: notes..txt"},
      {ZipEntry::file("a/../../x", "x"), "Zip entry contains path traversal: a/../../x"},
      {ZipEntry::file("/x", "x"), "Zip entry has absolute path: /x"},
      // The archive reader hands "\\" on as "/".
      {ZipEntry::file("\\x", "x"), "Zip entry has absolute path: /x"},
      {ZipEntry::file("C:x", "x"), "Zip entry has absolute path: C:x"},
      {ZipEntry::file("C:\\x", "x"), "Zip entry has absolute path: C:/x"},
      {ZipEntry::link("ln", "/etc"), "Zip entry is not a regular file: ln"},
      {encrypted, "Zip entry: secret.txt: encrypted entries are not supported"},
  };
  for (auto& c : cases) {
    // The refused entry sits between two good ones: entries are handled in order, the first
    // refusal ends the run, and what was already written stays. The target is not cleared between
    // cases, so later.txt must not appear in any round.
    auto s = extract({ZipEntry::file("ok.txt", "fine"), c.entry, ZipEntry::file("later.txt", "x")});
    ASSERT_FALSE(s) << c.entry.name;
    EXPECT_EQ(s.error(), c.error);
    EXPECT_FALSE(fs::exists(dest / "later.txt")) << c.entry.name;
    EXPECT_TRUE(fs::exists(dest / "ok.txt"));
  }
  // A link entry never lands, so a later entry cannot write through it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "ln")));
}

TEST_F(Package, BackslashesSeparateAndFoldersAreMade) {
  ASSERT_TRUE(extract({ZipEntry::folder("a/b/"), ZipEntry::file("c/d/e.txt", "e"), ZipEntry::file("w\\x.txt", "x"),
                       ZipEntry::folder("f\\")}));
  EXPECT_EQ(tree(), (std::vector<std::string>{"a", "a/b", "c", "c/d", "c/d/e.txt", "f", "w", "w/x.txt"}));
  EXPECT_EQ(slurp(dest / "w/x.txt"), "x");
  // An existing file is replaced; the target must exist.
  ASSERT_TRUE(extract({ZipEntry::file("c/d/e.txt", "new")}));
  EXPECT_EQ(slurp(dest / "c/d/e.txt"), "new");
  // The zip still holds the archive that was just unpacked without error, so the absent target is
  // the one thing that can fail here.
  auto missing = extract_skill_zip(zip, tmp.path() / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Canonicalize dest: ")) << missing.error();
}

TEST_F(Package, AFolderLinkInTheTargetIsNotFollowed) {
  fs::create_directories(tmp.path() / "elsewhere");
  // The linked folder exists, so the path d/x.txt would open normally; the refusal has to come
  // from resolving where d really leads.
  fs::create_directory_symlink(tmp.path() / "elsewhere", dest / "d");
  auto s = extract({ZipEntry::file("d/x.txt", "x")});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Zip entry escapes target directory: d/x.txt");
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere/x.txt"));
  // This link dangles, and creating a file through it would make f.txt outside the target. It is
  // stopped when the file is created, hence the other error text.
  fs::create_symlink(tmp.path() / "elsewhere/f.txt", dest / "f.txt");
  auto through = extract({ZipEntry::file("f.txt", "x")});
  ASSERT_FALSE(through);
  EXPECT_TRUE(through.error().starts_with("Create file f.txt: ")) << through.error();
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere/f.txt"));
}

TEST_F(Package, FiftyMebibytesInAllAndNotAByteMore) {
  // 25 * 1,048,576 bytes, so two halves make 52,428,800, exactly the limit. The message says 50MB,
  // but the count is in mebibytes.
  constexpr std::size_t kHalf = 26'214'400;
  std::string half(kHalf, 'a');
  ASSERT_TRUE(extract({ZipEntry::folder("d/"), ZipEntry::file("one", half), ZipEntry::file("two", half)}));
  EXPECT_EQ(fs::file_size(dest / "two"), kHalf);
  // Clears the files of the accepted run, so that a leftover "two" cannot hide the result of the
  // next one.
  fs::remove_all(dest);
  fs::create_directories(dest);
  auto over = extract({ZipEntry::file("one", half), ZipEntry::file("two", half + "b")});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Zip extraction exceeds 50MB limit \u2014 possible zip bomb.");
  EXPECT_TRUE(fs::exists(dest / "one"));
  // The entry that crosses the limit leaves no file behind, while the one finished before it
  // stays.
  EXPECT_FALSE(fs::exists(dest / "two"));
}

TEST_F(Package, BytesWrittenAreCountedNotTheHeaders) {
  // An entry that understates its size stops at what it declared.
  ZipEntry liar = ZipEntry::file("big.txt", std::string(200'000, 'z'), true);
  // The header claims 10 bytes while the content is 200,000.
  liar.declared_size = 10;
  auto s = extract({liar});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().starts_with("Write file big.txt: ")) << s.error();
  // `file_size` throws for a missing file, so a failed write is expected to leave a short file in
  // place.
  EXPECT_LE(fs::file_size(dest / "big.txt"), 10u);

  // A small package that expands a thousandfold.
  auto bomb = extract({ZipEntry::file("zeros", std::string(4'000'000, '\0'), true)});
  // 4,000,000 bytes is far below the total size limit, so the ratio limit is what stops this
  // entry.
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error(), "Zip extraction expands more than 100 times \u2014 possible zip bomb.");

  std::vector<ZipEntry> many;
  // The loop includes its upper bound and makes 10,001 entries. All carry the same name, so
  // entries are counted, not distinct paths.
  for (int i = 0; i <= 10'000; ++i) many.push_back(ZipEntry::folder("d/"));
  auto count = extract(many);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error(), "Zip entry: the package holds more than 10000 entries");
  // Exactly 10,000 entries remain, which is still accepted, and repeating a folder is no error.
  many.pop_back();
  fs::remove_all(dest);
  fs::create_directories(dest);
  EXPECT_TRUE(extract(many));
}

TEST_F(Package, ZstandardXzAndBzip2Entries) {
  for (const char* name : {"zstd.zip", "xz.zip", "bzip2.zip"}) {
    auto md = read_skill_md_from_zip(kData / name);
    ASSERT_TRUE(md) << name << ": " << md.error();
    EXPECT_TRUE(md->starts_with("---\nname: packed\n")) << name;
    // A folder named after the archive keeps each method's output apart, so one cannot pass on
    // another's SKILL.md.
    fs::path out = tmp.path() / name;
    fs::create_directories(out);
    auto s = extract_skill_zip(kData / name, out);
    ASSERT_TRUE(s) << name << ": " << s.error();
    EXPECT_EQ(slurp(out / "SKILL.md"), *md);
  }
}

}  // namespace
}  // namespace kelo::skills
