/*
 * Binds the provider types, their enums and the front-end lists to the codec templates, so that
 * reading and writing follow the member lists and name tables of the header.
 */
#include "models/providers.hpp"

#include "models/codec.hpp"

namespace kelo::models {

std::string_view auth_type_text(AuthType type) { return enum_text(type); }
std::string_view transport_text(Transport transport) { return enum_text(transport); }
Result<AuthType> auth_type_from_text(std::string_view json_text) { return read_text<AuthType>(json_text); }
Result<Transport> transport_from_text(std::string_view json_text) { return read_text<Transport>(json_text); }

// The codec's index starts at 0 and is -1 for an unknown key; adding one makes that 1 and up, with
// 0 for no match. "authUrl" is second in the list, so index 1 becomes 2.
int AuthConfig::field_for_key(std::string_view key) { return Codec<AuthConfig>::find(key) + 1; }
int ProviderConfig::field_for_key(std::string_view key) { return Codec<ProviderConfig>::find(key) + 1; }

std::string EnvMapping::to_json() const { return to_text(*this); }

Result<ProviderConfig> ProviderConfig::read_json(const nlohmann::json& value) { return read_value<ProviderConfig>(value); }
std::string ProviderConfig::to_json() const { return to_text(*this); }

// The vector is the top-level value, so the text must be a JSON array even for a single provider.
Result<std::vector<ProviderConfig>> parse_provider_list(std::string_view text) {
  return read_text<std::vector<ProviderConfig>>(text);
}

std::string to_json_text(const std::vector<McpTool>& tools) { return to_text(tools); }
std::string to_json_text(const std::vector<ProviderListEntry>& providers) { return to_text(providers); }
std::string to_json_text(const std::vector<ConnectionStatusEntry>& statuses) { return to_text(statuses); }

}  // namespace kelo::models
