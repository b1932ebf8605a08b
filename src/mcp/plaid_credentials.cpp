/*
 * Turns the stored Plaid connection text into typed credentials and maps their environment to one
 * of the configured hosts. Loading checks only the shape and answers malformed text or a missing
 * id or secret with an error; whether Plaid accepts the values shows only once a request is made.
 */
#include "mcp/plaid_credentials.hpp"

#include <nlohmann/json.hpp>

namespace kelo::mcp {

namespace plaid_credentials_detail {

// Points into value, so the result is good only while value lives. A member that isn't a string
// counts as absent.
const nlohmann::json* text_member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace plaid_credentials_detail

Result<PlaidCredentials> load_plaid_credentials(std::string_view text) {
  namespace pcd = plaid_credentials_detail;
  // The parser's message is dropped: it could quote the secret.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return Error{"Invalid Plaid credentials — reconnect Plaid in Connections"};
  const auto* client_id = pcd::text_member(value, "client_id");
  if (!client_id) return Error{"Missing Plaid client_id"};
  const auto* secret = pcd::text_member(value, "secret");
  if (!secret) return Error{"Missing Plaid secret"};
  const auto* environment = pcd::text_member(value, "environment");
  // An absent or non-string environment becomes sandbox; an empty string is kept as it is.
  return PlaidCredentials{client_id->get<std::string>(), secret->get<std::string>(),
                          environment ? environment->get<std::string>() : std::string("sandbox")};
}

const std::string& plaid_base_url(const std::string& environment, const ToolServiceAddresses& addresses) {
  if (environment == "production") return addresses.plaid_production;
  if (environment == "development") return addresses.plaid_development;
  return addresses.plaid_sandbox;
}

}  // namespace kelo::mcp
