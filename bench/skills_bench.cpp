// The skill scanner over 10 MB of mixed text beside one RE2 pass of its first
// blocking rule over the same bytes, and unpacking a 10 MB package of 200
// files beside a plain libarchive read-and-write of it (with and without the
// scan of every unpacked file).
#include "clawhub/scanner.hpp"
#include "skills/archive.hpp"
#include "skills/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>

#if __has_include("support/zip_writer.hpp")
#include "support/zip_writer.hpp"
// Set when the zip writer header is found. The package benchmarks below depend on it; without it
// the two text benchmarks still build.
#define KELO_BENCH_HAS_ZIP_WRITER 1
#endif

namespace {

namespace fs = std::filesystem;

// Prose, code and a little non-ASCII, with nothing a blocking rule matches.
std::string mixed_text(std::size_t bytes, unsigned seed = 7) {
  static const char* pieces[] = {"The quick brown fox jumps over the lazy dog. ", "for (int i = 0; i < n; ++i) sum += v[i];\n",
                                 "Grüße aus Köln — naïve café. ", "curl the list of items and sort them\n",
                                 "| column | value |\n", "python script.py --verbose\n", "日本語のテキスト。", "sudo make install\n"};
  // A fixed seed gives the same text on each run, so timings stay comparable.
  std::mt19937 rng(seed);
  std::string out;
  // The last piece can overshoot the requested size, but the longest piece is 45 bytes, so the 64
  // spare bytes prevent a reallocation.
  out.reserve(bytes + 64);
  while (out.size() < bytes) out += pieces[rng() % std::size(pieces)];
  return out;
}

const std::string& ten_mb() {
  static const std::string t = mixed_text(10'000'000);
  return t;
}

void BM_ScanSkillText(benchmark::State& state) {
  const auto& text = ten_mb();
  for (auto _ : state) benchmark::DoNotOptimize(kelo::clawhub::scan_skill_content(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScanSkillText)->Unit(benchmark::kMillisecond);

void BM_OneRuleOnePass(benchmark::State& state) {
  const auto& text = ten_mb();
  // The rule is compiled before the loop, so the timing covers matching alone. In this text no
  // line with curl also has a pipe, and the dot doesn't cross a newline, so the search finds
  // nothing and has to cover the whole text.
  RE2 rule(R"((?i)curl\s.*\|\s*(ba)?sh)");
  for (auto _ : state) benchmark::DoNotOptimize(RE2::PartialMatch(text, rule));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OneRuleOnePass)->Unit(benchmark::kMillisecond);

#ifdef KELO_BENCH_HAS_ZIP_WRITER

struct PackageDir {
  fs::path root;
  fs::path zip;
  // Builds the package on disk: a small SKILL.md plus 200 files of about 50,000 bytes, roughly 10
  // MB unpacked. Throws if the temporary directory can't be made.
  PackageDir() {
    std::string templ = (fs::temp_directory_path() / "kelo-skills-bench-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, so the path has to be a writable string
    // and is read back afterwards.
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
    root = templ;
    zip = root / "p.zip";
    std::vector<kelo::test::ZipEntry> entries{kelo::test::ZipEntry::file("SKILL.md", "---\nname: b\n---\nBench.\n", true)};
    for (int i = 0; i < 200; ++i) {
      // Seeding with the file's index gives each file its own sequence of pieces.
      entries.push_back(kelo::test::ZipEntry::file("files/f" + std::to_string(i) + ".txt",
                                                   mixed_text(50'000, static_cast<unsigned>(i)), true));
    }
    kelo::test::write_zip(zip, entries);
  }
  // Removes the zip together with what the benchmarks unpacked under root. The error_code overload
  // keeps a failed removal from throwing out of the destructor.
  ~PackageDir() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

PackageDir& package() {
  // Built on first use and shared by the package benchmarks; the directory is deleted when the
  // program exits normally.
  static PackageDir p;
  return p;
}

// libarchive alone: every entry read and written to its file.
void plain_extract(const fs::path& zip, const fs::path& dest) {
  struct archive* a = archive_read_new();
  archive_read_support_format_zip_seekable(a);
  archive_read_open_filename(a, zip.c_str(), 65536);
  struct archive_entry* e = nullptr;
  std::vector<char> buf(1 << 16);
  // The end of the archive and any status other than ARCHIVE_OK both end the loop.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    fs::path out = dest / archive_entry_pathname(e);
    fs::create_directories(out.parent_path());
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A return of 0 marks the end of the entry and a negative one an error; either stops the
    // copying.
    for (la_ssize_t n; (n = archive_read_data(a, buf.data(), buf.size())) > 0;) {
      if (::write(fd, buf.data(), static_cast<std::size_t>(n)) < 0) break;
    }
    ::close(fd);
  }
  archive_read_free(a);
}

void BM_PlainLibarchiveExtract(benchmark::State& state) {
  auto& p = package();
  for (auto _ : state) {
    fs::path out = p.root / "plain";
    // Clearing the previous output is part of the timed loop here and in BM_ExtractSkillZip, so
    // both figures include it.
    fs::remove_all(out);
    fs::create_directories(out);
    plain_extract(p.zip, out);
  }
}
BENCHMARK(BM_PlainLibarchiveExtract)->Unit(benchmark::kMillisecond);

void BM_ExtractSkillZip(benchmark::State& state) {
  auto& p = package();
  for (auto _ : state) {
    fs::path out = p.root / "checked";
    fs::remove_all(out);
    fs::create_directories(out);
    if (!kelo::skills::extract_skill_zip(p.zip, out)) state.SkipWithError("extraction failed");
  }
}
BENCHMARK(BM_ExtractSkillZip)->Unit(benchmark::kMillisecond);

// Staging, unpacking, the scan of every file and the move into place.
void BM_InstallPackageWithScan(benchmark::State& state) {
  auto& p = package();
  fs::path skills = p.root / "skills";
  for (auto _ : state) {
    // Copying the zip and removing the last install are preparation and stay out of the measured
    // time.
    state.PauseTiming();
    // Installing from a fresh copy leaves the shared p.zip untouched for the other benchmarks.
    fs::copy_file(p.zip, p.root / "copy.zip", fs::copy_options::overwrite_existing);
    // Each install thus starts without an existing "bench" directory; on the first pass there is
    // nothing to remove, which is not an error.
    fs::remove_all(skills / "bench");
    state.ResumeTiming();
    if (!kelo::skills::install_package(skills, "bench", p.root / "copy.zip")) state.SkipWithError("install failed");
  }
}
BENCHMARK(BM_InstallPackageWithScan)->Unit(benchmark::kMillisecond);

#endif

}  // namespace
