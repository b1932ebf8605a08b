/*
 * Models the catalogue of tool providers and what the front-end is shown of it. A catalogue text
 * is read into ProviderConfig entries, each with its AuthConfig and environment mappings. The flat
 * list entries are separate types that carry no client id or secret, only flags and display data.
 * As elsewhere in these models, fields() ties JSON names to members, and the EnumText tables do
 * the same for enum values.
 */
#pragma once
// The tool-provider catalogue entry with its authorization settings, and the
// provider and connection lists handed to the front-end (camelCase).
#include "core/result.hpp"
#include "models/fields.hpp"
#include "models/time.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::models {

// The order matters: the names in EnumText below follow it one for one, so a new enumerator needs
// its name at the same place.
enum class AuthType { OAuth2, ApiKey, BotToken, InternalToken, None };
// OAuth2 is 0 and stands for "oauth2", None is 4 and stands for "none". Too many names do not
// compile, but with too few the array fills up with empty texts, so raise the size and add the
// name together.
template <>
struct EnumText<AuthType> {
  static constexpr std::array<std::string_view, 5> names{"oauth2", "apiKey", "botToken", "internalToken", "none"};
};

enum class Transport { Stdio, RemoteHttp };
// These names use an underscore where the authorization names are camelCase. They are what the
// JSON holds, so making them uniform would stop existing catalogues from matching.
template <>
struct EnumText<Transport> {
  static constexpr std::array<std::string_view, 2> names{"stdio", "remote_http"};
};

std::string_view auth_type_text(AuthType type);
std::string_view transport_text(Transport transport);
// Takes JSON text, so the quotes belong to the input: "oauth2" with its quotes is read, the bare
// word is not JSON. The result of auth_type_text has no quotes and cannot be passed straight back.
Result<AuthType> auth_type_from_text(std::string_view json_text);
Result<Transport> transport_from_text(std::string_view json_text);

// How a client gets authorized with one provider. Most members are optional because the kinds of
// authorization differ in what they need; the struct itself does not tie them to auth_type, so
// code that uses one must test it first.
struct AuthConfig {
  AuthType auth_type = AuthType::None;
  std::optional<std::string> auth_url;
  std::optional<std::string> token_url;
  std::vector<std::string> scopes;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;  // never written out, never logged
  std::optional<std::string> redirect_uri;
  // Holds one value per parameter name, sorted by name rather than in the order of the source.
  std::map<std::string, std::string> extra_auth_params;
  std::optional<std::string> token_auth_method;
  // The authorization server (issuer) a client of one's own was registered
  // with: its id and secret go to no other one discovery leads to.
  std::optional<std::string> issuer = std::nullopt;

  static constexpr std::string_view json_name = "AuthConfig";
  // Writing loses the secret: `clientSecret` comes out as null, so a config read back from its own
  // output no longer has it and to_json is no way to store one. `issuer` is left out when unset,
  // so the object then has nine members instead of ten.
  static constexpr auto fields() {
    return std::tuple{req("authType", &AuthConfig::auth_type),
                      opt("authUrl", &AuthConfig::auth_url),
                      opt("tokenUrl", &AuthConfig::token_url),
                      req("scopes", &AuthConfig::scopes),
                      opt("clientId", &AuthConfig::client_id),
                      opt("clientSecret", &AuthConfig::client_secret).written_as_null(),
                      opt("redirectUri", &AuthConfig::redirect_uri),
                      def("extraAuthParams", &AuthConfig::extra_auth_params),
                      opt("tokenAuthMethod", &AuthConfig::token_auth_method),
                      def("issuer", &AuthConfig::issuer).omit_if_absent()};
  }
  // Takes the JSON name, not the C++ one, and gives its 1-based place in fields(), or 0 when there
  // is none: "authType" is 1, "issuer" is 10, "auth_type" is 0. Reordering fields() changes these
  // numbers.
  static int field_for_key(std::string_view key);
  bool operator==(const AuthConfig&) const = default;
};

// Ties the name of one environment variable to the text that says where its value comes from; it
// does not hold the value itself.
struct EnvMapping {
  std::string env_var;
  std::string source;

  static constexpr std::string_view json_name = "EnvMapping";
  static constexpr auto fields() { return std::tuple{req("envVar", &EnvMapping::env_var), req("source", &EnvMapping::source)}; }
  std::string to_json() const;  // compact text
  bool operator==(const EnvMapping&) const = default;
};

// One catalogue entry. The package names, the command and the MCP address are all optional, and
// nothing in the struct links them to `transport`, so check the one you need before use.
struct ProviderConfig {
  std::string provider_id;
  std::string display_name;
  std::string description;
  std::string category;
  std::string icon_slug;
  AuthConfig auth;
  Transport transport = Transport::Stdio;
  std::optional<std::string> npm_package;
  std::optional<std::string> pypi_package;
  std::optional<std::string> command;
  std::vector<std::string> command_args;
  std::optional<std::string> mcp_url;
  std::vector<EnvMapping> env_mappings;
  // An 8-bit number from 0 to 255. iostreams print this type as a character, so convert it to int
  // before streaming it.
  std::uint8_t tier = 2;
  bool is_official = false;
  std::vector<std::string> tags;
  std::optional<std::string> setup_url;
  std::vector<std::string> system_dependencies;

  static constexpr std::string_view json_name = "ProviderConfig";
  // The six members up to `auth` are marked `req`. The `def` ones rely on the initializers above,
  // so changing one of those, such as tier 2, also changes what a fresh entry holds.
  static constexpr auto fields() {
    return std::tuple{req("providerId", &ProviderConfig::provider_id),
                      req("displayName", &ProviderConfig::display_name),
                      req("description", &ProviderConfig::description),
                      req("category", &ProviderConfig::category),
                      req("iconSlug", &ProviderConfig::icon_slug),
                      req("auth", &ProviderConfig::auth),
                      def("transport", &ProviderConfig::transport),
                      opt("npmPackage", &ProviderConfig::npm_package),
                      opt("pypiPackage", &ProviderConfig::pypi_package),
                      opt("command", &ProviderConfig::command),
                      def("commandArgs", &ProviderConfig::command_args),
                      opt("mcpUrl", &ProviderConfig::mcp_url),
                      def("envMappings", &ProviderConfig::env_mappings),
                      def("tier", &ProviderConfig::tier),
                      def("isOfficial", &ProviderConfig::is_official),
                      def("tags", &ProviderConfig::tags),
                      opt("setupUrl", &ProviderConfig::setup_url),
                      def("systemDependencies", &ProviderConfig::system_dependencies)};
  }
  static Result<ProviderConfig> read_json(const nlohmann::json& value);
  // Same numbering as in AuthConfig: "providerId" is 1 and "systemDependencies" is 18. Members of
  // the nested `auth` object are not found here, so "clientId" gives 0.
  static int field_for_key(std::string_view key);
  // The front-end form: compact text, all 18 members, `clientSecret` null.
  std::string to_json() const;
  bool operator==(const ProviderConfig&) const = default;
};

// One JSON array of entries (the compiled-in catalogue, mcp_providers.json).
Result<std::vector<ProviderConfig>> parse_provider_list(std::string_view text);

// The schema may be any JSON value and is null until set. nlohmann::json keeps object keys sorted,
// so the schema's members are written in that order, not in the order they arrived.
struct McpTool {
  std::string name;
  std::string description;
  nlohmann::json input_schema;

  static constexpr std::string_view json_name = "McpTool";
  static constexpr auto fields() {
    return std::tuple{req("name", &McpTool::name), req("description", &McpTool::description),
                      req("inputSchema", &McpTool::input_schema)};
  }
};

// A flat row for the provider list, built apart from ProviderConfig. It says whether credentials
// exist through a flag and has no member that could hold them.
struct ProviderListEntry {
  std::string provider_id;
  std::string display_name;
  std::string description;
  std::string category;
  std::string icon_slug;
  bool is_connected = false;
  // Text rather than the AuthType enum, so the compiler does not check it; auth_type_text gives
  // the matching names.
  std::string auth_type;
  bool has_credentials = false;
  std::optional<std::string> mcp_url;
  std::uint8_t tier = 2;
  std::string logo_url;

  static constexpr std::string_view json_name = "ProviderListEntry";
  static constexpr auto fields() {
    return std::tuple{req("providerId", &ProviderListEntry::provider_id),
                      req("displayName", &ProviderListEntry::display_name),
                      req("description", &ProviderListEntry::description),
                      req("category", &ProviderListEntry::category),
                      req("iconSlug", &ProviderListEntry::icon_slug),
                      req("isConnected", &ProviderListEntry::is_connected),
                      req("authType", &ProviderListEntry::auth_type),
                      req("hasCredentials", &ProviderListEntry::has_credentials),
                      opt("mcpUrl", &ProviderListEntry::mcp_url),
                      req("tier", &ProviderListEntry::tier),
                      req("logoUrl", &ProviderListEntry::logo_url)};
  }
};

// The state of one provider's connection. `is_active` and `expires_at` are independent: a missing
// time means no expiry is known here, not that the connection is inactive.
struct ConnectionStatusEntry {
  std::string provider_id;
  bool is_active = false;
  std::optional<UtcTime> expires_at;

  static constexpr std::string_view json_name = "ConnectionStatusEntry";
  static constexpr auto fields() {
    return std::tuple{req("providerId", &ConnectionStatusEntry::provider_id),
                      req("isActive", &ConnectionStatusEntry::is_active),
                      opt("expiresAt", &ConnectionStatusEntry::expires_at)};
  }
};

// Compact JSON arrays, in list order.
std::string to_json_text(const std::vector<McpTool>& tools);
// An empty list gives "[]", which is still valid JSON, not an empty text.
std::string to_json_text(const std::vector<ProviderListEntry>& providers);
std::string to_json_text(const std::vector<ConnectionStatusEntry>& statuses);

}  // namespace kelo::models
