/*
 * Reads a zip file, from disk or memory, and pulls out one certificate and one private key as
 * text. Both entry points open a libarchive reader and hand it to the same loop, which classifies
 * each entry by the end of its name, reads the matching ones under a size limit and skips the
 * rest. Both parts must be found, or the result is an error. Key text is wiped when it is replaced
 * and when the bundle is destroyed.
 */
#include "teller/bundle.hpp"

#include "teller/credentials.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace kelo::teller {

namespace bundle_detail {

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  // libarchive may have no message to give, and building a string from a null pointer is
  // undefined.
  return s ? std::string(s) : std::string("unknown archive error");
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Lower case as far as the endings need it: ASCII letters, and the Kelvin
// sign, the one other character whose lower case is an ASCII letter alone.
std::string fold_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // The Kelvin sign is the three bytes E2 84 AA. They become one "k", so a name spelled with it
    // still matches "key.pem".
    if (c == 0xE2 && i + 2 < name.size() && static_cast<unsigned char>(name[i + 1]) == 0x84 &&
        static_cast<unsigned char>(name[i + 2]) == 0xAA) {
      out += 'k';
      i += 2;
      continue;
    }
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  }
  return out;
}

// Reads the current entry whole, at most the entry limit.
Result<std::string> read_entry(archive* a, la_int64_t declared) {
  // Refuses early on the declared size. The loop below counts as well, since an entry without a
  // declared size arrives here as 0.
  if (declared > static_cast<la_int64_t>(kMaxBundleEntryBytes)) {
    return Error{fmt::format("Zip read error: entry larger than {} bytes", kMaxBundleEntryBytes)};
  }
  std::string out;
  char buf[16384];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) return Error{archive_text(a)};
    if (n == 0) break;
    // Checked before appending, so `out` never passes 1,048,576 bytes: 1,040,000 held plus a full
    // block of 16,384 would be 1,056,384 and is refused.
    if (out.size() + static_cast<std::size_t>(n) > kMaxBundleEntryBytes) {
      wipe(out);
      return Error{fmt::format("Zip read error: entry larger than {} bytes", kMaxBundleEntryBytes)};
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  std::memset(buf, 0, sizeof buf);
  if (utf8_error(out)) {
    wipe(out);
    return Error{"stream did not contain valid UTF-8"};
  }
  return out;
}

Result<TellerBundle> read_opened(archive* a) {
  TellerBundle found;
  // Flags rather than empty-text tests, so an entry that is present but empty still counts as
  // found.
  bool have_cert = false;
  bool have_key = false;
  bool first = true;
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    // A warning still leaves a usable entry; only results below ARCHIVE_WARN stop the reading.
    if (rc < ARCHIVE_WARN) {
      // The first header is read with the central directory.
      if (first) return Error{fmt::format("Invalid zip file: {}", archive_text(a))};
      return Error{fmt::format("Zip read error: {}", archive_text(a))};
    }
    first = false;
    const char* name = archive_entry_pathname_utf8(entry);
    // The UTF-8 form is null when the name cannot be converted, so the raw name is tried next.
    // With neither, the entry counts as Other.
    if (!name) name = archive_entry_pathname(entry);
    BundleEntry kind = classify_bundle_entry(name ? name : "");
    // Its data need not be read: asking for the next header passes over it.
    if (kind == BundleEntry::Other) continue;
    la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    auto text = read_entry(a, size);
    if (!text) return Error{text.error()};
    if (kind == BundleEntry::Certificate) {
      found.cert_pem = std::move(*text);
      have_cert = true;
    } else {
      // If several entries match, the last one wins, and the earlier key is wiped before it is
      // replaced.
      wipe(found.key_pem);
      found.key_pem = std::move(*text);
      have_key = true;
    }
  }
  if (!have_cert) return Error{"cert.pem not found in zip. Expected cert.pem or certificate.pem."};
  if (!have_key) return Error{"key.pem not found in zip. Expected key.pem or private_key.pem."};
  return found;
}

ArchivePtr new_reader() {
  ArchivePtr a(archive_read_new());
  // The seekable reader uses the zip's central directory, so the source must allow seeking.
  if (a) archive_read_support_format_zip_seekable(a.get());
  return a;
}

}  // namespace bundle_detail

namespace bd = bundle_detail;

TellerBundle::~TellerBundle() { wipe(key_pem); }

Error cannot_open_zip_error(std::string_view os_text) {
  return Error{fmt::format("Cannot open zip file: {}", os_text)};
}

BundleEntry classify_bundle_entry(std::string_view name) {
  std::string folded = bd::fold_name(name);
  // Only the ending counts, so folders and prefixes are allowed: "bank/My_Cert.PEM" folds to a
  // name ending in "cert.pem" and is a certificate.
  if (bd::ends_with(folded, "certificate.pem") || bd::ends_with(folded, "cert.pem")) return BundleEntry::Certificate;
  if (bd::ends_with(folded, "private_key.pem") || bd::ends_with(folded, "key.pem")) return BundleEntry::Key;
  return BundleEntry::Other;
}

Result<TellerBundle> read_teller_zip(const std::filesystem::path& path) {
  // Declared before the reader so that it is destroyed after it. libarchive does not close a
  // descriptor it was handed, so this pointer does.
  std::unique_ptr<std::FILE, bd::FileClose> file(std::fopen(path.c_str(), "rb"));
  if (!file) return cannot_open_zip_error(std::strerror(errno));
  auto a = bd::new_reader();
  if (!a) return Error{"Invalid zip file: out of memory"};
  if (archive_read_open_fd(a.get(), fileno(file.get()), 16384) != ARCHIVE_OK) {
    return Error{fmt::format("Invalid zip file: {}", bd::archive_text(a.get()))};
  }
  return bd::read_opened(a.get());
}

Result<TellerBundle> read_teller_zip_bytes(std::string_view bytes) {
  auto a = bd::new_reader();
  if (!a) return Error{"Invalid zip file: out of memory"};
  // The reader works on the caller's memory, which must stay valid until this function returns.
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return Error{fmt::format("Invalid zip file: {}", bd::archive_text(a.get()))};
  }
  return bd::read_opened(a.get());
}

}  // namespace kelo::teller
