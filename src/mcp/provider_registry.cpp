#include "mcp/provider_registry.hpp"

#include "core/logging.hpp"
#include "mcp/provider_catalog_data.hpp"
#include "mcp/provider_lists.hpp"

#include <array>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

namespace kelo::mcp {

namespace provider_registry_detail {

struct Alias {
  std::string_view alias;
  std::string_view target;
};

constexpr std::array<Alias, 10> kAliases{{{"gmail", "google-workspace"},
                                          {"google-mail", "google-workspace"},
                                          {"google-drive", "google-workspace"},
                                          {"google-sheets", "google-workspace"},
                                          {"google-calendar", "google-workspace"},
                                          {"google-contacts", "google-workspace"},
                                          {"outlook", "microsoft"},
                                          {"ms-teams", "microsoft"},
                                          {"microsoft-365", "microsoft"},
                                          {"microsoft-teams", "microsoft"}}};

std::shared_ptr<spdlog::logger> registry_log() { return log::get("kelo_lib::mcp::registry"); }

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

void insert_all(std::unordered_map<std::string, models::ProviderConfig>& map,
                std::vector<models::ProviderConfig>&& entries) {
  for (auto& e : entries) {
    std::string key = e.provider_id;
    map.insert_or_assign(std::move(key), std::move(e));
  }
}

}  // namespace provider_registry_detail

namespace prd = provider_registry_detail;

std::string_view provider_alias_target(std::string_view id) {
  for (const auto& a : prd::kAliases) {
    if (a.alias == id) return a.target;
  }
  return id;
}

ProviderRegistry::ProviderRegistry(std::string_view compiled_text, std::filesystem::path user_file)
    : compiled_(compiled_text), user_file_(std::move(user_file)) {}

std::shared_ptr<ProviderRegistry> ProviderRegistry::for_home(const std::filesystem::path& app_home) {
  return std::make_shared<ProviderRegistry>(embedded_provider_catalog(), app_home / kUserProviderFile);
}

void ProviderRegistry::load() {
  auto log = prd::registry_log();
  // Parsed before the lock: lookups wait only for the insertions.
  auto compiled = models::parse_provider_list(compiled_);
  std::vector<models::ProviderConfig> entries;
  if (compiled) {
    entries = std::move(*compiled);
  } else {
    log->error("[MCP] Failed to parse embedded provider catalog: {}", compiled.error());
  }

  std::unique_lock lock(mutex_);
  const std::size_t compiled_count = entries.size();
  prd::insert_all(providers_, std::move(entries));
  log->info("[MCP] Loaded {} providers from embedded catalog", compiled_count);

  std::error_code ec;
  auto st = std::filesystem::status(user_file_, ec);
  if (ec || st.type() == std::filesystem::file_type::not_found) {
    log->info("[MCP] User registry not found at {}", user_file_.string());
    return;
  }
  auto text = prd::read_whole_file(user_file_);
  if (!text) return;
  // One bad element passes over the whole file, not naming the error.
  auto user = models::parse_provider_list(*text);
  std::vector<models::ProviderConfig> user_entries;
  if (user) user_entries = std::move(*user);
  const std::size_t user_count = user_entries.size();
  prd::insert_all(providers_, std::move(user_entries));
  log->info("[MCP] Loaded {} providers from user registry ({})", user_count, user_file_.string());
}

std::optional<models::ProviderConfig> ProviderRegistry::get(std::string_view id) const {
  std::shared_lock lock(mutex_);
  if (providers_.empty()) return std::nullopt;
  // Heterogeneous lookup would need a transparent hash; ids are short.
  if (auto it = providers_.find(std::string(id)); it != providers_.end()) return it->second;
  std::string_view canonical = provider_alias_target(id);
  if (canonical == id) return std::nullopt;
  if (auto it = providers_.find(std::string(canonical)); it != providers_.end()) return it->second;
  return std::nullopt;
}

std::vector<models::ProviderConfig> ProviderRegistry::list() const {
  std::shared_lock lock(mutex_);
  return collect_provider_configs(providers_);
}

}  // namespace kelo::mcp
