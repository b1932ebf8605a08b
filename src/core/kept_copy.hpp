#pragma once
// Keeping a file the program cannot use: a copy (or the file itself, moved)
// under a dated name beside it, before anything is written in its place, so
// that nothing of the user's is lost to damage.
#include "core/result.hpp"

#include <filesystem>
#include <string_view>

namespace kelo::kept_copy {

namespace fs = std::filesystem;

// `<file>.<label>-<UTC stamp>`, with "-2", "-3"... added when that name is
// taken.
fs::path dated_name(const fs::path& file, std::string_view label);

// Copies `file` to `to` (owner-only, as the data folder's files are). The
// error is the system's text.
Status copy_to(const fs::path& file, const fs::path& to);

// Copies `file` to its dated name; the copy's path, or the system's text.
Result<fs::path> copy_dated(const fs::path& file, std::string_view label);

// Moves `file` to its dated name; the new path, or the system's text.
Result<fs::path> move_dated(const fs::path& file, std::string_view label);

}  // namespace kelo::kept_copy
