#pragma once
// Replacing a file so that a crash at any moment leaves either the old or the
// new content: write a temporary file, flush it to disk, rename it over the
// target, then flush the folder so the rename itself is durable.
#include "core/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::atomic_file {

namespace fs = std::filesystem;

enum class Mode {
  Normal,  // 0644 before the umask
  Secret,  // 0600: only the owner may read or write
};

// Writes `bytes` to `temp` (created or truncated) and fsyncs it. The error is
// the system's text.
Status write_synced(const fs::path& temp, std::string_view bytes, Mode mode = Mode::Normal);

// Renames `temp` onto `target` and fsyncs the folder. The error is the
// system's text and means the target is unchanged: after the rename a failing
// folder flush is only logged.
Status commit(const fs::path& temp, const fs::path& target);

// The temporary file of `target` for this process: `<target>.tmp-<pid>-<token>`,
// the token drawn once per process, so that two processes writing the same
// file (two back ends, another pid namespace) never share a temporary file.
fs::path temp_for(const fs::path& target);

// Both steps with `temp_for(target)` as the temporary file.
Status write_file(const fs::path& target, std::string_view bytes, Mode mode = Mode::Normal);

// Flushes a folder's entries (after a rename, creation or removal).
Status sync_dir(const fs::path& dir);

// Reads a whole file; the error is the system's text.
Result<std::string> read_file(const fs::path& path);
// The same, with no value when nothing is at `path`; anything else there
// that can't be read (a folder among them) is the system's error.
Result<std::optional<std::string>> read_file_if_present(const fs::path& path);

}  // namespace kelo::atomic_file
