/*
 * Reshapes catalogue entries, stored connections and tool names into the vectors, ordered maps,
 * sets and JSON that callers work with. The functions keep no state and take no locks. Those that
 * receive a vector by value move strings or whole entries out of it, so a caller hands over either
 * a list it no longer needs or a copy.
 */
#include "mcp/provider_lists.hpp"

#include "skills/registry.hpp"

#include <algorithm>

namespace kelo::mcp {

std::vector<models::ProviderConfig> collect_provider_configs(
    const std::unordered_map<std::string, models::ProviderConfig>& providers) {
  std::vector<models::ProviderConfig> out;
  out.reserve(providers.size());
  for (const auto& [id, entry] : providers) out.push_back(entry);
  return out;
}

std::map<std::string, models::UserConnection> index_connections_by_provider(
    std::vector<models::UserConnection> connections) {
  std::map<std::string, models::UserConnection> out;
  for (auto& c : connections) {
    // The key is copied out first because the connection that holds it is moved away in the very
    // next call.
    std::string key = c.provider_id;
    out.insert_or_assign(std::move(key), std::move(c));
  }
  return out;
}

std::set<std::string> connected_provider_ids(std::vector<models::UserConnection> connections) {
  std::set<std::string> out;
  for (auto& c : connections) out.insert(std::move(c.provider_id));
  return out;
}

std::set<std::string> active_provider_ids(std::vector<models::UserConnection> connections) {
  std::set<std::string> out;
  for (auto& c : connections) {
    if (c.is_active) out.insert(std::move(c.provider_id));
  }
  return out;
}

std::vector<models::ConnectionStatusEntry> map_connection_status(std::vector<models::UserConnection> connections) {
  std::vector<models::ConnectionStatusEntry> out;
  out.reserve(connections.size());
  for (auto& c : connections) out.push_back({std::move(c.provider_id), c.is_active, c.expires_at});
  return out;
}

nlohmann::json page_registry_entries(std::vector<nlohmann::json> entries, std::optional<std::size_t> offset,
                                     std::optional<std::size_t> limit) {
  const std::size_t total = entries.size();
  const std::size_t from = std::min(offset.value_or(0), total);
  // Since `from` is at most `total`, the subtraction can't wrap. With 120 entries, offset 100 and
  // no limit, the count is min(50, 20) = 20; offset 500 is cut to 120 and gives an empty page.
  const std::size_t count = std::min(limit.value_or(50), total - from);
  nlohmann::json page = nlohmann::json::array();
  for (std::size_t i = from; i < from + count; ++i) page.push_back(std::move(entries[i]));
  return nlohmann::json{{"entries", std::move(page)}, {"total", total}};
}

std::vector<std::string> registered_tool_names(const skills::SkillRegistry& registry) { return registry.tool_names(); }

std::vector<std::string> provider_tool_names(const std::vector<std::string>& names, std::string_view provider_id) {
  std::string prefix(provider_id);
  // The dot keeps apart ids that begin alike: for "git", the name "git.status" matches and
  // "github.list" does not.
  prefix += '.';
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (n.starts_with(prefix)) out.push_back(n);
  }
  return out;
}

nlohmann::json text_or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

std::optional<std::vector<std::string>> json_object_keys(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value.items()) out.push_back(item.key());
  return out;
}

}  // namespace kelo::mcp
