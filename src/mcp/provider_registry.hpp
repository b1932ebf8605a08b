#pragma once
// The catalogue of tool providers a user can connect: the compiled-in list,
// then the user's mcp_providers.json, whose entries replace compiled ones by
// `providerId`. Loaded once, read from any thread afterwards. The lock is a
// thread lock, held only inside one call and never across a coroutine wait.
#include "models/providers.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelo::mcp {

// The canonical id an alias stands for ("gmail" -> "google-workspace"); any
// other id maps to itself.
std::string_view provider_alias_target(std::string_view id);

class ProviderRegistry {
 public:
  // The compiled text must outlive the registry (the embedded catalogue does).
  ProviderRegistry(std::string_view compiled_text, std::filesystem::path user_file);
  // The embedded catalogue and `mcp_providers.json` in the application home.
  static std::shared_ptr<ProviderRegistry> for_home(const std::filesystem::path& app_home);

  // Never fails: every problem is logged and kept for the Connections page.
  void load();
  // A copy of the entry, by exact id, else by its alias's canonical id.
  std::optional<models::ProviderConfig> get(std::string_view id) const;
  // A copy of every entry, in the map's order.
  std::vector<models::ProviderConfig> list() const;

  const std::filesystem::path& user_file() const { return user_file_; }
  // What of the user's file could not be read at the last load, each a
  // sentence naming the file and the reason (none when all of it was read).
  std::vector<std::string> user_file_problems() const;

 private:
  using Map = std::unordered_map<std::string, models::ProviderConfig>;

  std::string_view compiled_;
  std::filesystem::path user_file_;
  mutable std::shared_mutex mutex_;
  Map providers_;
  std::vector<std::string> user_file_problems_;
};

// The user file's name in the application home.
inline constexpr std::string_view kUserProviderFile = "mcp_providers.json";

}  // namespace kelo::mcp
