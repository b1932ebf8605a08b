/*
 * Builds one map of providers from two JSON texts and answers lookups in it. Loading inserts the
 * compiled entries first and the user's second, and since a later insertion replaces an earlier
 * one with the same id, that order is what lets the user override the compiled list. Damage in the
 * user's file costs at most the entries concerned and is kept as readable sentences. Lookups share
 * the lock and hand out copies, so a result stays valid after the lock is released.
 */
#include "mcp/provider_registry.hpp"

#include "core/atomic_file.hpp"
#include "core/logging.hpp"
#include "models/codec.hpp"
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

// Consulted after an exact lookup has failed, so a catalogue entry stored under one of these ids
// wins over its alias. No target is itself an alias, which is why a single step is enough.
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

// The user's entries of `text`, each read on its own: a damaged entry is
// passed over with its reason, never the whole file with it.
std::vector<models::ProviderConfig> read_user_entries(const std::filesystem::path& file, std::string_view text,
                                                      std::vector<std::string>& problems) {
  std::vector<models::ProviderConfig> out;
  // With exceptions turned off, a syntax error comes back as a discarded value instead of being
  // thrown.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    // The parse above gives no reason for its failure, so the text is parsed a second time just to
    // obtain one for the message.
    auto whole = models::parse_provider_list(text);
    problems.push_back(fmt::format("The provider list {} is damaged ({}); none of its providers could be read",
                                   file.string(), whole ? "it is no JSON text" : whole.error()));
    return out;
  }
  if (!doc.is_array()) {
    problems.push_back(fmt::format("The provider list {} is damaged (it holds {}, not a list of providers)",
                                   file.string(), doc.type_name()));
    return out;
  }
  for (std::size_t i = 0; i < doc.size(); ++i) {
    auto entry = models::read_value<models::ProviderConfig>(doc[i]);
    if (entry) {
      out.push_back(std::move(*entry));
      continue;
    }
    // Stays empty unless the damaged entry still has a text `providerId`. The third entry is then
    // reported as `The provider "acme" (entry 3)`, or without an id as `The provider (entry 3)`;
    // positions count from one.
    std::string name;
    if (doc[i].is_object()) {
      auto id = doc[i].find("providerId");
      if (id != doc[i].end() && id->is_string()) name = fmt::format(" \"{}\"", id->get<std::string>());
    }
    problems.push_back(fmt::format("The provider{} (entry {}) in {} cannot be read ({}); it was left out", name, i + 1,
                                   file.string(), entry.error()));
  }
  return out;
}

void insert_all(std::unordered_map<std::string, models::ProviderConfig>& map,
                std::vector<models::ProviderConfig>&& entries) {
  for (auto& e : entries) {
    // Copied before the entry is moved, as the map needs the key and the entry in the same call.
    // If an id occurs twice in a list, the later entry stays.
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
    // A failure here leaves `entries` empty and the load goes on, so the user's own providers
    // still become available.
    log->error("[MCP] Failed to parse embedded provider catalog: {}", compiled.error());
  }

  std::unique_lock lock(mutex_);
  const std::size_t compiled_count = entries.size();
  prd::insert_all(providers_, std::move(entries));
  log->info("[MCP] Loaded {} providers from embedded catalog", compiled_count);

  // Cleared before the early return below, so a user file that has since been removed leaves no
  // old complaints behind.
  user_file_problems_.clear();
  auto text = atomic_file::read_file_if_present(user_file_);
  // The read has three outcomes: an error, success without a text when the file is absent, and the
  // text itself. Absence is the normal case for a user without own providers and is not recorded
  // as a problem.
  if (text && !*text) {
    log->info("[MCP] User registry not found at {}", user_file_.string());
    return;
  }
  if (!text) {
    user_file_problems_.push_back(
        fmt::format("The provider list {} cannot be read ({}); none of its providers could be read", user_file_.string(),
                    text.error()));
  }
  std::vector<models::ProviderConfig> user_entries;
  if (text) user_entries = prd::read_user_entries(user_file_, **text, user_file_problems_);
  for (const auto& problem : user_file_problems_) log->warn("[MCP] {}", problem);
  const std::size_t user_count = user_entries.size();
  prd::insert_all(providers_, std::move(user_entries));
  log->info("[MCP] Loaded {} providers from user registry ({})", user_count, user_file_.string());
}

std::vector<std::string> ProviderRegistry::user_file_problems() const {
  std::shared_lock lock(mutex_);
  return user_file_problems_;
}

std::optional<models::ProviderConfig> ProviderRegistry::get(std::string_view id) const {
  std::shared_lock lock(mutex_);
  // An empty map has nothing to find under the id or its alias, so both lookups are skipped.
  if (providers_.empty()) return std::nullopt;
  // Heterogeneous lookup would need a transparent hash; ids are short.
  if (auto it = providers_.find(std::string(id)); it != providers_.end()) return it->second;
  std::string_view canonical = provider_alias_target(id);
  // An id that maps to itself has no alias, and a second lookup would repeat the one that just
  // failed.
  if (canonical == id) return std::nullopt;
  if (auto it = providers_.find(std::string(canonical)); it != providers_.end()) return it->second;
  return std::nullopt;
}

std::vector<models::ProviderConfig> ProviderRegistry::list() const {
  // Held until the copy is complete, because the helper walks the map without a lock of its own.
  std::shared_lock lock(mutex_);
  return collect_provider_configs(providers_);
}

}  // namespace kelo::mcp
