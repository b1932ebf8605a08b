#pragma once
// The Plaid developer credentials the user brings, stored as the "plaid"
// connection's token text {client_id, environment, secret}, and the API host
// the environment picks.
#include "core/result.hpp"
#include "mcp/tool_services.hpp"

#include <string>
#include <string_view>

namespace kelo::mcp {

struct PlaidCredentials {
  std::string client_id;
  std::string secret;  // only ever written into request bodies
  std::string environment;
};

Result<PlaidCredentials> load_plaid_credentials(std::string_view text);
// "production" and "development" exactly; every other text the sandbox.
const std::string& plaid_base_url(const std::string& environment, const ToolServiceAddresses& addresses);

}  // namespace kelo::mcp
