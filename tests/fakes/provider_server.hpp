#pragma once
// A loopback stand-in for one tool provider's authorization server: RFC 8414
// metadata, RFC 7591 client registration, an authorization endpoint that
// redirects (302) to the client's redirect URI with a code and the state,
// and a token endpoint that checks the client's authentication and the PKCE
// verifier against the challenge, issues tokens in JSON, form or Slack-like
// `authed_user` shape, and rotates refresh tokens (the old one then gets
// `invalid_grant`). Any reply can be scripted ahead (500, 429, a hang) with
// `server.enqueue`. Its MCP endpoint (`mcp`) answers `tools/list` on the same
// server.
#include "fakes/http_server.hpp"
#include "fakes/provider_mcp.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelo::test {

class ProviderServer {
 public:
  enum class ReplyShape { Json, Form, AuthedUser };

  ProviderServer();
  // On another address of the machine than loopback, plain HTTP.
  explicit ProviderServer(const std::string& address);

  std::string base_url() const { return server.base_url(); }
  std::string authorize_url() const { return base_url() + "/authorize"; }
  std::string token_url() const { return base_url() + "/token"; }

  // The catalogue client the provider knows; with `basic`, its secret must
  // come as HTTP Basic authorization (decoded as RFC 6749 2.3.1 says: each
  // half form-decoded), else in the form.
  void set_catalogue_client(std::string client_id, std::optional<std::string> secret, bool basic);
  // Metadata: with or without a registration endpoint; scopes_supported
  // absent (nullopt) or the given array. Or a whole document of one's own.
  void set_registration(bool offered);
  void set_scopes_supported(std::optional<nlohmann::json> scopes);
  void set_metadata(nlohmann::json document);
  // The registration reply's extra members (e.g. redirect_uris, client_secret).
  // A `client_secret` with a `token_endpoint_auth_method` of
  // client_secret_basic or client_secret_post registers a confidential
  // client, which must then authenticate so at the token endpoint.
  void set_registration_extras(nlohmann::json extras);
  // Protected-resource metadata (RFC 9728), served at every address under
  // /.well-known/oauth-protected-resource; none (the default): 404 there.
  void set_resource_metadata(std::optional<nlohmann::json> document);
  void set_reply_shape(ReplyShape shape);
  // A refresh token the provider honours from the start.
  void issue_refresh_token(std::string token);
  // The `expires_in` of the tokens it issues from now on (3600 by
  // default); none: the replies carry no expiry.
  void set_expires_in(std::optional<int> seconds);
  // The `token_type` of the tokens it issues ("Bearer" by default).
  void set_token_type(std::string type);
  // The `iss` its authorization responses carry (RFC 9207); none by default.
  void set_response_issuer(std::optional<std::string> issuer);

  // Follows the authorization URL the way a browser would: the Location the
  // provider redirects to, or empty when it answered otherwise.
  std::string authorize(const std::string& auth_url);

  std::vector<RecordedRequest> token_requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  std::vector<std::string> registered_clients() const;
  // The refresh token now valid; empty when none.
  std::string current_refresh_token() const;

  HttpServer server;
  // The provider's MCP endpoint on the same server.
  std::shared_ptr<ProviderMcp> mcp = std::make_shared<ProviderMcp>();

 private:
  struct Code {
    std::string client_id;
    std::string redirect_uri;
    std::string challenge;
  };
  Reply answer(const RecordedRequest& r);
  Reply metadata() const;
  Reply registration(const RecordedRequest& r);
  Reply authorization(const RecordedRequest& r);
  Reply token(const RecordedRequest& r);
  Reply tokens_reply(const std::string& access, const std::string& refresh) const;
  // The authenticated client of a token request, or nothing.
  std::optional<std::string> client_of(const RecordedRequest& r, const std::map<std::string, std::string>& form) const;

  mutable std::mutex m_;
  std::string client_id_ = "catalogue-client";
  std::optional<std::string> secret_ = "catalogue-secret";
  bool basic_ = false;
  bool registration_ = true;
  std::optional<nlohmann::json> scopes_supported_;
  std::optional<nlohmann::json> metadata_;
  nlohmann::json registration_extras_ = nlohmann::json::object();
  std::optional<nlohmann::json> resource_metadata_;
  // Registered confidential clients: their secret and whether it comes by Basic.
  std::map<std::string, std::pair<std::string, bool>> confidential_;
  ReplyShape shape_ = ReplyShape::Json;
  std::set<std::string> public_clients_;
  std::vector<std::string> registered_;
  std::map<std::string, Code> codes_;
  std::string refresh_token_;
  int issued_ = 0;
  std::optional<int> expires_in_ = 3600;
  std::optional<std::string> response_issuer_;
  std::string token_type_ = "Bearer";
};

// The pairs of a form body or query; the last of a name wins.
std::map<std::string, std::string> form_pairs(std::string_view text);

}  // namespace kelo::test
