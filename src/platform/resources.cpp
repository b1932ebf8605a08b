/*
 * Finds the shipped files from the running executable's own link, not the working folder, passing
 * a lookup error on without checking that the resource exists.
 */
#include "platform/resources.hpp"

namespace kelo::platform {

Result<std::filesystem::path> resource_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error{"could not find the executable: " + ec.message()};
  return exe.parent_path() / "resources";
}

Result<std::filesystem::path> resolve_resource_path(const std::filesystem::path& name) {
  auto dir = resource_dir();
  if (!dir) return dir;
  return *dir / name;
}

}  // namespace kelo::platform
