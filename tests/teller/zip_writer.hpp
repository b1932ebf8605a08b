#pragma once
// Zip bundles written with libarchive in memory, for the bundle tests.
#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <utility>
#include <vector>

namespace kelo::test {

// Stored entries (no compression) unless `deflate`, so a test can damage a byte.
inline std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries, bool deflate = false) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (!deflate) archive_write_set_options(a, "zip:compression=store");
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& [name, content] : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0600);
    archive_write_header(a, entry);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace kelo::test
