/*
 * Reads and unpacks zip packages through libarchive, treating names, types and sizes in the
 * archive as claims to be checked. Both public functions open the package, then walk it with
 * `next_entry` and `check_entry` until the first error or the end. Extraction checks an entry's
 * name and type, creates its folder, confirms where that folder really lies, and only then streams
 * the data through a `Budget` shared by the whole package. An error ends the walk at once and
 * leaves what was already written in place, so a failed extraction can leave a partial folder.
 */
#include "skills/archive.hpp"

#include "core/text.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kelo::skills {

namespace fs = std::filesystem;

namespace archive_detail {

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveCloser>;

// Owns one descriptor, with -1 meaning none. A move leaves -1 behind so that exactly one owner
// closes it, and assignment is deleted because it could drop an open descriptor unclosed.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string archive_text(struct archive* a) {
  // libarchive returns null when it has recorded no message, and a `std::string` must not be built
  // from null.
  const char* s = archive_error_string(a);
  return s ? std::string(s) : std::string("unknown archive error");
}

// The package opened for reading through its central directory: entries in
// its order with the sizes it declares.
struct OpenPackage {
  // The order of these members matters: the reader is declared last and so destroyed first, while
  // the descriptor it reads from is still open. The reader does not close that descriptor itself.
  Fd file;
  ArchivePtr reader;
};

Result<OpenPackage> open_package(const fs::path& zip) {
  OpenPackage p;
  p.file.fd = ::open(zip.c_str(), O_RDONLY | O_CLOEXEC);
  if (p.file.fd < 0) return Error{"Open zip: " + os_error(errno)};
  p.reader.reset(archive_read_new());
  if (!p.reader) return Error{"Read zip: out of memory"};
  // The only format enabled, so anything that is not a zip is refused. It needs a seekable input,
  // which is why the package is opened as a file.
  archive_read_support_format_zip_seekable(p.reader.get());
  if (archive_read_open_fd(p.reader.get(), p.file.fd, 65536) != ARCHIVE_OK) {
    return Error{"Read zip: " + archive_text(p.reader.get())};
  }
  return p;
}

// The next entry, or null after the last. The first header read is where
// the reader takes in the central directory, so its failure is the archive's.
Result<struct archive_entry*> next_entry(struct archive* a, std::size_t index) {
  struct archive_entry* e = nullptr;
  int rc = archive_read_next_header(a, &e);
  if (rc == ARCHIVE_EOF) return static_cast<struct archive_entry*>(nullptr);
  // A warning still comes with a usable header and is let through; any other code ends the walk.
  // The entry returned belongs to the reader and is valid only until the next header is read.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
    return Error{(index == 0 ? "Read zip: " : "Zip entry: ") + archive_text(a)};
  }
  // `index` counts from 0, so 10,000 entries pass and the next one, at index 10,000, is refused.
  if (index >= kMaxPackageEntries) {
    return Error{fmt::format("Zip entry: the package holds more than {} entries", kMaxPackageEntries)};
  }
  return e;
}

std::string entry_name(struct archive_entry* e) {
  // The UTF-8 form is preferred; the raw name is the fallback when no conversion exists, and an
  // entry with neither gets an empty name.
  if (const char* n = archive_entry_pathname_utf8(e)) return n;
  if (const char* n = archive_entry_pathname(e)) return n;
  return {};
}

Status check_entry(struct archive_entry* e, const std::string& name) {
  if (archive_entry_is_encrypted(e)) return Error{"Zip entry: " + name + ": encrypted entries are not supported"};
  return {};
}

std::uint64_t declared_size(struct archive_entry* e) {
  // An unset or negative size becomes 0, so the first byte of data then counts as larger than
  // declared. Only an empty entry can do without a size.
  if (!archive_entry_size_is_set(e)) return 0;
  auto n = archive_entry_size(e);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

// Both separators count, because extraction treats a backslash as a slash.
bool is_folder_name(std::string_view name) { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

// Whether `inner` is `outer` or lies below it, component by component.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  // Comparing components rather than text keeps /a/bc out of /a/b, which a plain prefix test would
  // let in. Both paths are expected in canonical form, since links and dots are not resolved here.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Counts what one package writes against its limits.
struct Budget {
  struct archive* reader;
  std::uint64_t written = 0;

  // An error text when `n` more bytes would break a limit.
  std::optional<std::string> add(std::uint64_t n) {
    // Counted before the bytes are written, so the chunk that breaks a limit never reaches the
    // disk.
    written += n;
    if (written > kMaxPackageBytes) {
      return fmt::format("Zip extraction exceeds {}MB limit \u2014 possible zip bomb.", kMaxPackageBytes / 1'048'576);
    }
    if (written > kExpansionFreeBytes) {
      // Filter -1 is the raw input, so this is the number of package bytes read so far. With
      // 2,097,152 bytes written, at least 20,972 must have been read. A count of zero or below is
      // refused before the cast, which would turn a negative into a huge allowance.
      auto in = archive_filter_bytes(reader, -1);
      if (in <= 0 || written > kMaxExpansion * static_cast<std::uint64_t>(in)) {
        return std::string("Zip extraction expands more than 100 times \u2014 possible zip bomb.");
      }
    }
    return std::nullopt;
  }
};

Status write_entry_data(struct archive* a, int fd, const std::string& name, std::uint64_t declared, Budget& budget,
                        std::string* copy) {
  std::vector<char> buf(1 << 16);
  std::uint64_t entry_written = 0;
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n == 0) return {};
    if (n < 0) return Error{"Write file " + name + ": " + archive_text(a)};
    auto un = static_cast<std::uint64_t>(n);
    // The declared size is enforced per chunk, ahead of the package budget, so an entry cannot
    // pass the early size test in `extract_skill_zip` with a small claim and then deliver more.
    if (entry_written + un > declared) return Error{"Write file " + name + ": entry larger than declared"};
    entry_written += un;
    if (auto over = budget.add(un)) return Error{*over};
    if (copy) copy->append(buf.data(), un);
    const char* p = buf.data();
    std::size_t left = un;
    // `write` may take only part of the chunk: after 4,096 of 65,536 bytes, 61,440 are left and
    // the loop goes on from there. An interrupted call is repeated, not reported.
    while (left > 0) {
      auto w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Error{"Write file " + name + ": " + os_error(errno)};
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
}

Result<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  // Resolves links and fails for a path that does not exist, so callers create the folder first.
  auto c = fs::canonical(p, ec);
  if (ec) return Error{ec.message()};
  return c;
}

}  // namespace archive_detail

Result<std::string> read_skill_md_from_zip(const fs::path& zip) {
  using namespace archive_detail;
  auto pkg = open_package(zip);
  if (!pkg) return Error{pkg.error()};
  struct archive* a = pkg->reader.get();
  for (std::size_t index = 0;; ++index) {
    auto e = next_entry(a, index);
    if (!e) return Error{e.error()};
    if (!*e) return std::string();
    std::string name = entry_name(*e);
    if (auto s = check_entry(*e, name); !s) return Error{s.error()};
    // "demo/SKILL.md" matches but "MYSKILL.md" does not. Entries passed over have their data
    // skipped, yet an encrypted one ahead of the match still fails the read.
    if (name != "SKILL.md" && !name.ends_with("/SKILL.md")) continue;
    // The text is held in memory, so it is capped by the declared size and by the package limit,
    // whichever is smaller.
    std::uint64_t limit = std::min(declared_size(*e), kMaxPackageBytes);
    std::string text;
    std::vector<char> buf(1 << 16);
    for (;;) {
      la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) return Error{"Read SKILL.md: " + archive_text(a)};
      if (text.size() + static_cast<std::size_t>(n) > limit) return Error{"Read SKILL.md: entry larger than declared"};
      text.append(buf.data(), static_cast<std::size_t>(n));
    }
    // Checked on the whole text, because a multi-byte character can be split between two chunks.
    if (!text::is_valid_utf8(text)) return Error{"Read SKILL.md: stream did not contain valid UTF-8"};
    return text;
  }
}

Status extract_skill_zip(const fs::path& zip, const fs::path& dest, clawhub::ScanReport* scan) {
  using namespace archive_detail;
  auto pkg = open_package(zip);
  if (!pkg) return Error{pkg.error()};
  // Resolved once so that later comparisons are between real locations, even when `dest` itself is
  // reached through a link.
  auto root = canonical_of(dest);
  if (!root) return Error{"Canonicalize dest: " + root.error()};
  struct archive* a = pkg->reader.get();
  Budget budget{a};
  std::vector<clawhub::ScanReport> reports;
  std::string copy;
  for (std::size_t index = 0;; ++index) {
    auto e = next_entry(a, index);
    if (!e) return Error{e.error()};
    if (!*e) {
      // The report is set only after the last entry succeeded; on an error `scan` keeps what it
      // held.
      if (scan) *scan = clawhub::merge_reports(reports);
      return {};
    }
    std::string name = entry_name(*e);
    if (auto s = check_entry(*e, name); !s) return s;
    // Two dots anywhere are refused, not just as a whole component, so "notes..txt" is rejected
    // too.
    if (name.find("..") != std::string::npos) return Error{"Zip entry contains path traversal: " + name};
    // Joining an absolute path to `dest` would discard `dest` altogether. The colon test covers
    // drive prefixes such as "C:".
    if (name.starts_with('/') || name.starts_with('\\') || name.find(':') != std::string::npos) {
      return Error{"Zip entry has absolute path: " + name};
    }
    auto type = archive_entry_filetype(*e);
    bool folder = is_folder_name(name) || type == AE_IFDIR;
    // Links, devices and other special types stop here, even when the name ends in a separator and
    // so counts as a folder.
    if (type != AE_IFREG && type != AE_IFDIR) return Error{"Zip entry is not a regular file: " + name};
    std::string relative = name;
    // On POSIX a backslash is an ordinary character, so without this "a\b" would become one oddly
    // named file instead of b inside a.
    std::replace(relative.begin(), relative.end(), '\\', '/');
    fs::path out = dest / fs::path(relative);
    std::error_code ec;
    if (folder) {
      fs::create_directories(out, ec);
      if (ec) return Error{"Create dir " + name + ": " + ec.message()};
      auto c = canonical_of(out);
      if (!c) return Error{"Canonicalize " + name + ": " + c.error()};
      if (!lies_within(*c, *root)) return Error{"Zip entry escapes target directory: " + name};
      continue;
    }
    fs::path parent = out.parent_path();
    if (!parent.empty()) {
      fs::create_directories(parent, ec);
      if (ec) return Error{"Create parent dir: " + ec.message()};
      auto c = canonical_of(parent);
      if (!c) return Error{"Canonicalize " + name + ": " + c.error()};
      if (!lies_within(*c, *root)) return Error{"Zip entry escapes target directory: " + name};
    }
    std::uint64_t declared = declared_size(*e);
    // Refuses before the file is created: with 50,000,000 bytes written and 3,000,000 declared,
    // the sum passes 52,428,800. `Budget::add` later counts the real bytes.
    if (budget.written + declared > kMaxPackageBytes) {
      return Error{fmt::format("Zip extraction exceeds {}MB limit \u2014 possible zip bomb.", kMaxPackageBytes / 1'048'576)};
    }
    // Never through a link: a name that is one fails to open.
    Fd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.fd < 0) return Error{"Create file " + name + ": " + os_error(errno)};
    // One buffer serves every file and must be emptied first, or a file would be scanned together
    // with the one before it.
    copy.clear();
    if (auto s = write_entry_data(a, fd.fd, name, declared, budget, scan ? &copy : nullptr); !s) return s;
    if (scan) reports.push_back(clawhub::scan_skill_content(copy));
  }
}

}  // namespace kelo::skills
