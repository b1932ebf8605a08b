// Bytes as a skill package, unpacked into a fresh folder: whatever they hold,
// nothing lands outside that folder, nothing there is a link, and no more
// than 50 MiB is written.
#include "fuzz_target.hpp"
#include "skills/archive.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

KELO_FUZZ_TARGET_MAIN(skill_archive) {
  static const fs::path root = [] {
    std::string templ = (fs::temp_directory_path() / "kelo-archive-fuzz-XXXXXX").string();
    if (!::mkdtemp(templ.data())) std::abort();
    // libFuzzer ends the process with exit(); the folder goes with it.
    static fs::path made = templ;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(made, ec);
    });
    return made;
  }();
  const fs::path zip = root / "p.zip";
  const fs::path out = root / "out";
  fs::remove_all(out);
  fs::create_directories(out);
  {
    std::ofstream f(zip, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)kelo::skills::read_skill_md_from_zip(zip);
  (void)kelo::skills::extract_skill_zip(zip, out);

  std::uint64_t written = 0;
  for (auto& e : fs::recursive_directory_iterator(out)) {
    if (e.is_symlink()) std::abort();
    if (e.is_regular_file()) written += e.file_size();
  }
  if (written > kelo::skills::kMaxPackageBytes) std::abort();
  for (auto& e : fs::directory_iterator(root)) {
    if (e.path() != zip && e.path() != out) std::abort();
  }
  return 0;
}
