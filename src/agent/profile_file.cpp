#include "agent/profile_file.hpp"

#include "core/atomic_file.hpp"
#include "models/codec.hpp"

#include <system_error>

namespace kelo::agent {

std::filesystem::path user_profile_path(const std::filesystem::path& home) { return home / "user_profile.json"; }

std::optional<models::UserProfile> load_user_profile_file(const std::filesystem::path& home) {
  auto path = user_profile_path(home);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  auto text = atomic_file::read_file(path);
  if (!text) return std::nullopt;
  // Read from the text itself, so that a key given twice is refused too.
  auto profile = models::read_text<models::UserProfile>(*text);
  if (!profile) return std::nullopt;
  return std::move(*profile);
}

std::string user_profile_text(const models::UserProfile& profile) { return profile.to_json().dump(2); }

Status save_user_profile_file(const std::filesystem::path& home, const models::UserProfile& profile) {
  return atomic_file::write_file(user_profile_path(home), user_profile_text(profile));
}

}  // namespace kelo::agent
