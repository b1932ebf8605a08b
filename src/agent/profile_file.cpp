#include "agent/profile_file.hpp"

#include "core/atomic_file.hpp"
#include "core/kept_copy.hpp"
#include "core/logging.hpp"
#include "models/codec.hpp"

#include <system_error>

namespace kelo::agent {

std::filesystem::path user_profile_path(const std::filesystem::path& home) { return home / "user_profile.json"; }

namespace {

// The profile in the file, or why the file that is there can't be read (an
// empty reason: there is none).
Result<std::optional<models::UserProfile>> read_profile(const std::filesystem::path& path) {
  auto text = atomic_file::read_file_if_present(path);
  if (!text) return Error{text.error()};
  if (!*text) return std::optional<models::UserProfile>();
  // Read from the text itself, so that a key given twice is refused too.
  auto profile = models::read_text<models::UserProfile>(**text);
  if (!profile) return Error{profile.error()};
  return std::optional<models::UserProfile>(std::move(*profile));
}

}  // namespace

std::optional<models::UserProfile> load_user_profile_file(const std::filesystem::path& home) {
  auto path = user_profile_path(home);
  auto read = read_profile(path);
  if (!read) {
    log::get("kelo_lib::agent::profile")
        ->warn("The user profile {} cannot be read ({}); it is left as it is", path.string(), read.error());
    return std::nullopt;
  }
  return std::move(*read);
}

std::string user_profile_text(const models::UserProfile& profile) { return profile.to_json().dump(2); }

// A file that can't be read is kept under a dated name before the new
// profile takes its place.
Status save_user_profile_file(const std::filesystem::path& home, const models::UserProfile& profile) {
  auto path = user_profile_path(home);
  if (auto read = read_profile(path); !read) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) {
      auto kept = kept_copy::copy_dated(path, "damaged");
      if (!kept) {
        return Error{"The user profile " + path.string() + " cannot be read (" + read.error() +
                     ") and could not be kept (" + kept.error() + "); it was left unchanged"};
      }
      log::get("kelo_lib::agent::profile")
          ->warn("The user profile {} could not be read ({}); it was kept as {} before the new one was saved",
                 path.string(), read.error(), kept->string());
    }
  }
  return atomic_file::write_file(path, user_profile_text(profile));
}

}  // namespace kelo::agent
