/*
 * Exercises whole-file replacement on a real temporary folder, once where it succeeds and once
 * where it is made to fail. The content is written to a temporary file beside the target first, so
 * a failure must leave the old target readable.
 */
#include "core/atomic_file.hpp"
#include "support/subprocess.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace kelo::test {
namespace {

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(AtomicFile, ReplacesWholeFileAndTightensSecretModes) {
  TempDir d;
  auto p = d.path() / "f.json";
  {
    // The old content is longer than the new, so a tail left behind by an overwrite in place would
    // show.
    std::ofstream(p) << "old content that is longer";
  }
  ::chmod(p.c_str(), 0644);
  // The explicit length of 9 keeps the zero byte and what follows it; without it the string would
  // end after "new".
  ASSERT_TRUE(atomic_file::write_file(p, std::string("new\0bytes", 9), atomic_file::Mode::Secret));
  EXPECT_EQ(read_file(p), std::string("new\0bytes", 9));
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_FALSE(std::filesystem::exists(atomic_file::temp_for(p)));
  ASSERT_TRUE(atomic_file::write_file(p, ""));
  EXPECT_EQ(read_file(p), "");
}

TEST(AtomicFile, FailureLeavesTheOldContent) {
  TempDir d;
  auto p = d.path() / "f";
  ASSERT_TRUE(atomic_file::write_file(p, "keep"));
  std::filesystem::create_directory(atomic_file::temp_for(p));  // the temporary file cannot be made
  auto s = atomic_file::write_file(p, "lost");
  ASSERT_FALSE(s);
  // The error has to name the temporary path, since that is where the write failed.
  EXPECT_NE(s.error().find(atomic_file::temp_for(p).string()), std::string::npos) << s.error();
  EXPECT_EQ(read_file(p), "keep");
  // A target in a missing folder fails with the system's text.
  EXPECT_FALSE(atomic_file::write_file(d.path() / "no" / "such" / "file", "x"));
  EXPECT_FALSE(atomic_file::read_file(d.path() / "absent"));
}

}  // namespace
}  // namespace kelo::test
