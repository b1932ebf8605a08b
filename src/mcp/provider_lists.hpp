#pragma once
// The lists the connection commands and the tool gateway build from the
// catalogue, the stored connections and the tool registry. No locks of their
// own: the caller holds the source's lock while they run.
#include "models/connection.hpp"
#include "models/providers.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelo::skills {
class SkillRegistry;
}

namespace kelo::mcp {

// A copy of every entry, in the map's order.
std::vector<models::ProviderConfig> collect_provider_configs(
    const std::unordered_map<std::string, models::ProviderConfig>& providers);

// A later connection of the same provider replaces an earlier one.
std::map<std::string, models::UserConnection> index_connections_by_provider(
    std::vector<models::UserConnection> connections);
// Every stored provider, active or not.
std::set<std::string> connected_provider_ids(std::vector<models::UserConnection> connections);
std::set<std::string> active_provider_ids(std::vector<models::UserConnection> connections);
std::vector<models::ConnectionStatusEntry> map_connection_status(std::vector<models::UserConnection> connections);

// {entries: [offset, offset + limit), total}; offset 0 and limit 50 when absent.
nlohmann::json page_registry_entries(std::vector<nlohmann::json> entries, std::optional<std::size_t> offset,
                                     std::optional<std::size_t> limit);

// In the registry's order.
std::vector<std::string> registered_tool_names(const skills::SkillRegistry& registry);
// The names that begin with "<provider_id>." exactly, in input order.
std::vector<std::string> provider_tool_names(const std::vector<std::string>& names, std::string_view provider_id);

// The text, or null when there is none.
nlohmann::json text_or_null(const std::optional<std::string>& value);

// The member names of an object, in its order; nothing for any other value.
std::optional<std::vector<std::string>> json_object_keys(const nlohmann::json& value);

}  // namespace kelo::mcp
