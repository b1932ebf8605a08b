#pragma once
// Finding a remote MCP server's authorization server as the current MCP
// revisions describe it: the challenge of a 401 (`WWW-Authenticate`), the
// server's protected-resource metadata (RFC 9728) naming its authorization
// server, and that server's own metadata (RFC 8414 with the issuer's path,
// then OpenID discovery). Pure reading and address building; the requests
// are OAuthFlow's.
#include "core/http_client.hpp"
#include "core/result.hpp"
#include "models/connection.hpp"

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include <functional>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::mcp {

// The Bearer challenge's parameters Kelo uses.
struct BearerChallenge {
  std::optional<std::string> resource_metadata;
  std::optional<std::string> scope;
  std::optional<std::string> error;
};
// Reads the Bearer challenge of a `WWW-Authenticate` value (quoted or bare
// parameter values); other schemes' parameters are passed over.
BearerChallenge read_bearer_challenge(std::string_view header);

// The resource identifier of an MCP address (RFC 8707): scheme and host in
// lower case, without fragment.
std::string canonical_resource(std::string_view mcp_url);

// Where the protected-resource metadata may be, in the order they are tried:
// the challenge's address, then the well-known path with the MCP address's
// path appended, then the root's well-known path.
std::vector<std::string> resource_metadata_candidates(std::string_view mcp_url,
                                                      const std::optional<std::string>& from_challenge);

struct ResourceMetadata {
  std::string resource;
  std::vector<std::string> authorization_servers;
  std::optional<std::vector<std::string>> scopes_supported;
};
Result<ResourceMetadata> read_resource_metadata(std::string_view body);

// Whether the metadata's `resource` stands for the MCP address: the same
// origin, and its path the address's path or a whole-segment prefix of it
// (the root's metadata names the origin). Another resource's metadata must
// never lead the user's sign-in to its authorization server.
bool resource_covers(std::string_view resource, std::string_view mcp_url);

// Where an issuer's metadata may be, in the order they are tried (RFC 8414
// with the path inserted, then OpenID discovery both ways).
std::vector<std::string> authorization_metadata_candidates(std::string_view issuer);

// How the client authenticates at the token endpoint.
enum class ClientAuth { None, SecretPost, SecretBasic };
std::string_view client_auth_text(ClientAuth auth);
std::optional<ClientAuth> client_auth_from_text(std::string_view text);
// The method a client with (or without) a secret uses at a server that lists
// `supported` (`token_endpoint_auth_methods_supported`; empty when it lists
// none, which RFC 8414 reads as client_secret_basic).
ClientAuth choose_client_auth(bool has_secret, const std::vector<std::string>& supported);

// Why Kelo does not sign in with a client that authenticates by `method`
// (one it does not do: private_key_jwt, tls_client_auth, ...).
std::string unsupported_client_auth(std::string_view method);

// The client's authentication of a token request, as `method` names it (no
// method: the id and any secret in the form): client_secret_basic as RFC
// 6749 2.3.1 encodes it (id and secret form-encoded, then Basic),
// client_secret_post and none in the form. A method Kelo does not do fails
// with its name, and nothing is added.
Status add_client_auth(http::Request& request, std::vector<std::pair<std::string, std::string>>& form,
                       const std::optional<std::string>& method, const std::string& client_id,
                       const std::optional<std::string>& client_secret);

// Why a token a token endpoint issued is not sent as a bearer token: its
// `token_type` is another one (compared without regard to case). Nothing
// for Bearer, and for a reply that names none.
std::optional<std::string> token_type_problem(const std::optional<std::string>& token_type);

// Whether `host` (brackets allowed) names this machine's loopback:
// localhost and the names below .localhost, 127.0.0.0/8, ::1.
bool is_loopback_host(std::string_view host);

// An address a sign-in sends to (an authorization-server endpoint, a
// metadata address, an MCP server that gets a token) must be HTTPS, or HTTP
// on a loopback host (a local server, a test): anything else fails here,
// before a byte is sent, naming `what`, the address and why.
Status require_secure_address(std::string_view address, std::string_view what);

// Whether two issuer identifiers are the same one (RFC 8414 3.3: identical,
// a single trailing "/" aside).
bool same_issuer(std::string_view a, std::string_view b);

// The host of an absolute address, lower case and without brackets; empty
// when it has none.
std::string host_of(std::string_view address);

// The MCP address a connection's credential was issued for: its own, else
// the resource its token was asked for; none for one that knows neither.
std::optional<std::string> bound_address(const models::UserConnection& connection);

// Why a connection's token must not go to `mcp_url`: the address is not
// HTTPS (or loopback), the connection does not know the address it was made
// for, or it was made for another one (the provider's address changed since
// it was connected). Nothing when it may.
std::optional<std::string> token_audience_problem(std::string_view provider_id,
                                                  const models::UserConnection& connection,
                                                  std::string_view mcp_url);

// The gate for the requests that go to addresses a remote server named
// (metadata, registration, token endpoints, refreshes): `firewall`'s
// verdict (when set) on every host, and no loopback, private or otherwise
// internal address unless `mcp_host` (the MCP server's own host) is that
// same address (any loopback one where the MCP server is on loopback).
http::HostGate sign_in_gate(http::HostGate firewall, std::string mcp_host);

// The addresses a host name resolves to; empty when it resolves to none.
using NameResolver = std::function<std::vector<asio::ip::address>(const std::string& host)>;
// The system's resolver (blocking).
std::vector<asio::ip::address> resolve_host_name(const std::string& host);

// An address a sign-in discovered (an endpoint of its authorization server),
// judged when it is discovered: the sign-in gate's verdict on its host, and
// every address its name resolves to judged as the gate judges an address
// (none internal or of this machine unless the MCP server is that host, or
// both are on loopback). Blocking: it resolves.
Status judge_sign_in_address(std::string_view address, std::string_view what, const http::HostGate& firewall,
                             std::string_view mcp_host, const NameResolver& resolve);

// The pin of every request a sign-in sends to a host name: the name resolved
// once (by `resolve`, the system's when empty), each address judged as
// above, and the transfer sent to those.
http::HostPin sign_in_pin(std::string mcp_host, NameResolver resolve = {});

}  // namespace kelo::mcp
