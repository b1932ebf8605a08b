#pragma once
// Provider authorizations by the OAuth 2.0 authorization-code grant with
// PKCE: the started authorizations waiting for their code (in memory only,
// keyed by a random state, 600 s at most), the two ways of starting one (the
// catalogue's client, or the authorization server discovered from the
// provider's MCP address with a client registered there), and the code
// exchange that stores the provider's connection.
#include "core/clock.hpp"
#include "core/http_client.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "models/connection.hpp"
#include "mcp/oauth_discovery.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelo {
class TokenVault;
}

namespace kelo::mcp {

class ProviderRegistry;

struct PkceParams {
  std::string code_verifier;   // 43 characters
  std::string code_challenge;  // 43 characters, S256 of the verifier's text
  std::string state;           // 22 characters
};

PkceParams generate_pkce();
// Unpadded base64url of SHA-256 over the verifier's text.
std::string pkce_challenge(std::string_view code_verifier);

struct PendingOAuth {
  std::string provider_id;
  std::string code_verifier;
  std::string redirect_uri;
  std::vector<std::string> scopes;
  std::optional<std::string> token_url;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  // The discovery road: how the client authenticates at the token endpoint
  // ("none", "client_secret_post", "client_secret_basic") and the resource
  // (RFC 8707) the token is for.
  std::optional<std::string> token_auth_method;
  std::optional<std::string> resource;
  // The discovery road: the authorization server's issuer, and whether the
  // authorization response must name it in `iss` (RFC 9207).
  std::optional<std::string> issuer;
  bool iss_required = false;
  // The MCP server's host: the one internal address a discovered endpoint
  // may be on.
  std::optional<std::string> mcp_host;
  // A remote provider's MCP address (canonical): the one its connection's
  // credential is sent to.
  std::optional<std::string> mcp_url;
  Clock::Wall::time_point created_at;
};

inline constexpr std::chrono::seconds kPendingLifetime{600};

// What the authorization server publishes about itself.
struct ServerMetadata {
  std::optional<std::string> issuer;
  // `authorization_response_iss_parameter_supported` (RFC 9207) is true.
  bool iss_parameter_supported = false;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> registration_endpoint;
  std::optional<std::string> revocation_endpoint;
  // The text items of `scopes_supported` when it is an array.
  std::optional<std::vector<std::string>> scopes_supported;
  std::vector<std::string> token_endpoint_auth_methods_supported;
};
// Fails with the start's own messages ("Failed to parse OAuth metadata JSON",
// "Metadata missing ...").
Result<ServerMetadata> read_server_metadata(std::string_view body);

struct RegisteredClient {
  std::string client_id;
  std::optional<std::string> redirect_uri;  // the first of `redirect_uris`, when text
  std::optional<std::string> client_secret;
  std::optional<std::string> token_endpoint_auth_method;
};
Result<RegisteredClient> read_registration_reply(std::string_view body);

// The registration request's body, keys in ascending order; `auth_method`
// is the token endpoint authentication the client asks for.
nlohmann::json registration_request(const std::string& redirect_uri, std::string_view auth_method = "none");

struct StartedAuthorization {
  std::string auth_url;
  std::string state;
};

// The local listener the discovery road's registered redirect URI points at.
class RedirectListener {
 public:
  virtual ~RedirectListener() = default;
  // Listening (opened when it wasn't): the redirect URI it serves.
  virtual Result<std::string> open() = 0;
  // Told after every change of the pending authorizations: with none left
  // that uses its URI it closes.
  virtual void set_in_use(bool in_use) = 0;
};

struct OAuthSettings {
  // The cloud service's API base; the default redirect page is below it.
  std::string cloud_api_base = "https://api.kelo.ai";
  std::uint16_t listener_port = 17342;
  // Metadata and registration requests.
  std::chrono::milliseconds discovery_timeout{10'000};
  // The code exchange: a stalled endpoint must not hold the command.
  std::chrono::milliseconds exchange_timeout{30'000};
  // The user's domain firewall, asked before every request a sign-in makes
  // (none: every host passes it).
  http::HostGate gate{};
  // Where the names of discovered sign-in addresses resolve, as they are
  // judged (the system's resolver by default).
  NameResolver resolve = resolve_host_name;

  std::string redirect_page() const { return cloud_api_base + "/oauth/redirect"; }
  std::string local_redirect_uri() const;
};

class OAuthFlow {
 public:
  OAuthFlow(std::shared_ptr<ProviderRegistry> registry, std::shared_ptr<TokenVault> token_vault,
            std::shared_ptr<Clock> clock, asio::thread_pool& pool, OAuthSettings settings = {});

  // The catalogue's own client.
  Task<Result<StartedAuthorization>> start_oauth_flow(std::string provider_id);
  // The authorization server of the provider's MCP address: named by the
  // server's protected-resource metadata, else (the older revision) at the
  // MCP host's root. The client is the provider's pre-registered one when the
  // catalogue or the user's file names one, else one registered there.
  Task<Result<StartedAuthorization>> discover_and_register_client(std::string provider_id, std::string mcp_url);
  // A server answered a call with 403 insufficient_scope naming `scope`: the
  // provider's next authorization asks for it too (once).
  void request_wider_scope(const std::string& provider_id, const std::string& scope);
  // Consumes the pending authorization of `state`, exchanges `code` and
  // stores the connection; the provider id. `iss` is the authorization
  // response's issuer, when it carried one.
  Task<Result<std::string>> handle_callback(std::string state, std::string code,
                                            std::optional<std::string> iss = std::nullopt);

  Task<void> store_pending(std::string state, PendingOAuth record);
  // Whether a live (not yet expired) authorization waits under `state`;
  // changes nothing.
  Task<bool> has_pending(std::string state);
  Task<std::size_t> pending_count();

  // The connection a completed sign-in replaced, kept until its completion
  // knows whether the new one works (and then taken, once).
  std::optional<models::UserConnection> take_replaced(const std::string& provider_id);

  void set_redirect_listener(std::shared_ptr<RedirectListener> listener);
  const OAuthSettings& settings() const { return settings_; }

 private:
  // Called with the write lock held.
  std::size_t prune(Clock::Wall::time_point now);
  void tell_listener();
  Task<void> release_listener_hold();
  // Opens the redirect listener and holds it open until released; the URI
  // it serves (the configured one when it could not open).
  Task<std::string> hold_listener(bool& held);
  // Whether `uri` is the redirect URI Kelo's loopback listener serves.
  bool is_listener_uri(std::string_view uri) const;

  std::shared_ptr<ProviderRegistry> registry_;
  std::shared_ptr<TokenVault> token_vault_;
  std::shared_ptr<Clock> clock_;
  asio::thread_pool& pool_;
  OAuthSettings settings_;
  AsyncRwLock pending_lock_;
  std::unordered_map<std::string, PendingOAuth> pending_;
  // Scopes a server asked for beyond the granted ones, by provider.
  std::mutex wider_mutex_;
  std::unordered_map<std::string, std::string> wider_scopes_;
  std::mutex replaced_mutex_;
  std::unordered_map<std::string, models::UserConnection> replaced_;
  std::shared_ptr<RedirectListener> listener_;
  std::string listener_uri_;
  // Starts between opening the listener and storing their record.
  int listener_holds_ = 0;
};

}  // namespace kelo::mcp
