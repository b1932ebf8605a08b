// Any bytes as a token endpoint's reply, an authorization server's metadata
// and a client registration reply: the readers must never crash, and what
// they answer must hold together.
#include "fuzz_target.hpp"
#include "mcp/oauth_flow.hpp"
#include "mcp/token_reply.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

KELO_FUZZ_TARGET_MAIN(oauth_readers) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto value = kelo::mcp::token_reply_value(bytes);
  auto reply = kelo::mcp::read_token_reply(value);
  // A form-encoded reply carries texts only: it never yields a lifetime.
  auto parsed = nlohmann::json::parse(bytes, nullptr, false);
  if (parsed.is_discarded() && reply.expires_in) std::abort();
  (void)kelo::mcp::member_names(value);
  if (auto metadata = kelo::mcp::read_server_metadata(bytes)) {
    if (!parsed.is_object()) std::abort();
  }
  if (auto registered = kelo::mcp::read_registration_reply(bytes)) {
    if (!parsed.is_object() || !parsed["client_id"].is_string()) std::abort();
  }
  return 0;
}
