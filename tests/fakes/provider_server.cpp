/*
 * Plays an OAuth provider with metadata, client registration, authorization and token endpoints,
 * on the same server as its MCP endpoint. The MCP routes see each request first and the rest
 * reaches `answer`, which picks a handler by method and path. `authorization` stores a code with
 * its client, redirect and challenge; `token` identifies the client through `client_of`, redeems
 * the code or refresh token, and lets `tokens_reply` shape the result. `authorize` acts as the
 * browser and returns the redirect target. Handlers and setters share their state under `m_`.
 */
#include "fakes/provider_server.hpp"

#include "fakes/gmail_server.hpp"
#include "support/raw_http.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>

namespace kelo::test {

namespace {

using nlohmann::json;

// Turns a PKCE verifier into the form a client sends as its challenge, so `token` can compare the
// two. It encodes the 32 raw digest bytes, not their hex text.
std::string s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  // The length is passed explicitly because a digest may contain zero bytes, which would end a C
  // string early.
  return gmail_data(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The client id and secret of a Basic authorization, decoded as RFC 6749
// 2.3.1 says: base64, split at the first colon, each half form-decoded.
std::optional<std::pair<std::string, std::string>> basic_client(const std::string& header) {
  if (header.rfind("Basic ", 0) != 0) return std::nullopt;
  const std::string coded = header.substr(6);
  // Base64 comes in groups of four characters, so another length is malformed; the buffer below
  // relies on this, with three bytes for each group.
  if (coded.empty() || coded.size() % 4 != 0) return std::nullopt;
  std::string raw(coded.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                          reinterpret_cast<const unsigned char*>(coded.data()), static_cast<int>(coded.size()));
  if (n < 0) return std::nullopt;
  // `EVP_DecodeBlock` counts padding as decoded zero bytes, so they are taken off here. "YTo="
  // decodes to 3, less 1 for the padding, leaving "a:", which is client "a" with an empty secret.
  raw.resize(static_cast<std::size_t>(n) - (coded.ends_with("==") ? 2 : coded.ends_with("=") ? 1 : 0));
  auto colon = raw.find(':');
  if (colon == std::string::npos) return std::nullopt;
  // Decoding comes after the split, so an escaped colon inside the id is not mistaken for the
  // separator.
  return std::pair{form_decode(raw.substr(0, colon)), form_decode(raw.substr(colon + 1))};
}

Reply oauth_error(int status, const std::string& error) { return Reply::json(status, json{{"error", error}}); }

// Escapes everything but letters, digits and "-_.~", so a space becomes %20 and a plus %2B. The
// `unsigned char` loop variable keeps `isalnum` defined for bytes above 127.
std::string form_escape(const std::string& v) {
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace

// Pieces without "=" are dropped and a repeated name keeps its last value: "a=1&b&a=2" gives only
// a = "2". The split is at the first "=", so a value may contain more of them.
std::map<std::string, std::string> form_pairs(std::string_view text) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  // `<=` allows for text ending in "&": `start` then equals the size, the last piece is empty and
  // the loop ends.
  while (start <= text.size()) {
    auto amp = text.find('&', start);
    auto piece = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      out[form_decode(piece.substr(0, eq))] = form_decode(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

ProviderServer::ProviderServer() {
  // `answer` is the fallback for paths the MCP endpoint declines. The handler points to this
  // object, so it has to stay in place while requests are served.
  add_mcp_routes(server, mcp, [this](const RecordedRequest& r) { return answer(r); });
}

ProviderServer::ProviderServer(const std::string& address) : server(TlsOptions{}, address) {
  add_mcp_routes(server, mcp, [this](const RecordedRequest& r) { return answer(r); });
}

// Without a value, `expires_in` is left out of token replies altogether, in each reply shape.
void ProviderServer::set_expires_in(std::optional<int> seconds) {
  std::lock_guard lk(m_);
  expires_in_ = seconds;
}
// Shows only in the plain JSON shape; the form shape has a fixed "bearer" and the nested one has
// no type.
void ProviderServer::set_token_type(std::string type) {
  std::lock_guard lk(m_);
  token_type_ = std::move(type);
}
// Adds `iss` to successful authorization redirects; error redirects do not carry it.
void ProviderServer::set_response_issuer(std::optional<std::string> issuer) {
  std::lock_guard lk(m_);
  response_issuer_ = std::move(issuer);
}

// With a secret, `basic` decides whether it must come in the Authorization header or in the form.
// Without a secret and with `basic` false, the client is public and must not send one.
void ProviderServer::set_catalogue_client(std::string client_id, std::optional<std::string> secret, bool basic) {
  std::lock_guard lk(m_);
  client_id_ = std::move(client_id);
  secret_ = std::move(secret);
  basic_ = basic;
}
// Changes only whether the metadata lists the endpoint; `/register` answers either way.
void ProviderServer::set_registration(bool offered) {
  std::lock_guard lk(m_);
  registration_ = offered;
}
void ProviderServer::set_scopes_supported(std::optional<json> scopes) {
  std::lock_guard lk(m_);
  scopes_supported_ = std::move(scopes);
}
// Replaces the generated document whole, so the registration and scope settings no longer show in
// it.
void ProviderServer::set_metadata(json document) {
  std::lock_guard lk(m_);
  metadata_ = std::move(document);
}
void ProviderServer::set_registration_extras(json extras) {
  std::lock_guard lk(m_);
  registration_extras_ = std::move(extras);
}
void ProviderServer::set_resource_metadata(std::optional<json> document) {
  std::lock_guard lk(m_);
  resource_metadata_ = std::move(document);
}
void ProviderServer::set_reply_shape(ReplyShape shape) {
  std::lock_guard lk(m_);
  shape_ = shape;
}
// There is one valid refresh token at a time, so this replaces the one issued last.
void ProviderServer::issue_refresh_token(std::string token) {
  std::lock_guard lk(m_);
  refresh_token_ = std::move(token);
}

std::vector<RecordedRequest> ProviderServer::requests_to(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server.requests()) {
    if (r.path() == path) out.push_back(r);
  }
  return out;
}
std::vector<RecordedRequest> ProviderServer::token_requests() const { return requests_to("/token"); }
std::vector<std::string> ProviderServer::registered_clients() const {
  std::lock_guard lk(m_);
  return registered_;
}
std::string ProviderServer::current_refresh_token() const {
  std::lock_guard lk(m_);
  return refresh_token_;
}

// Holds no lock here, since each handler takes `m_` for itself.
Reply ProviderServer::answer(const RecordedRequest& r) {
  const std::string path = r.path();
  if (r.method == "GET" && path == "/.well-known/oauth-authorization-server") return metadata();
  // A prefix match, so the form with the resource path added, such as a "/mcp" ending, gets the
  // same document.
  if (r.method == "GET" && path.starts_with("/.well-known/oauth-protected-resource")) {
    std::lock_guard lk(m_);
    if (resource_metadata_) return Reply::json(200, *resource_metadata_);
    return Reply::text(404, "not found");
  }
  if (r.method == "POST" && path == "/register") return registration(r);
  if (r.method == "GET" && path == "/authorize") return authorization(r);
  if (r.method == "POST" && path == "/token") return token(r);
  return Reply::text(404, "not found");
}

Reply ProviderServer::metadata() const {
  std::lock_guard lk(m_);
  if (metadata_) return Reply::json(200, *metadata_);
  json doc{{"issuer", base_url()},
           {"authorization_endpoint", base_url() + "/authorize"},
           {"token_endpoint", base_url() + "/token"},
           {"code_challenge_methods_supported", {"S256"}}};
  if (registration_) doc["registration_endpoint"] = base_url() + "/register";
  if (scopes_supported_) doc["scopes_supported"] = *scopes_supported_;
  return Reply::json(200, doc);
}

Reply ProviderServer::registration(const RecordedRequest& r) {
  auto body = r.json();
  if (!body.is_object() || !body.contains("redirect_uris") || !body["redirect_uris"].is_array() ||
      body["redirect_uris"].empty()) {
    return Reply::json(400, json{{"error", "invalid_redirect_uri"}});
  }
  std::lock_guard lk(m_);
  // Ids count up from "registered-1"; entries are not removed from `registered_`, so an id is not
  // given twice.
  std::string id = "registered-" + std::to_string(registered_.size() + 1);
  registered_.push_back(id);
  json reply{{"client_id", id}, {"redirect_uris", body["redirect_uris"]}, {"token_endpoint_auth_method", "none"}};
  // The extras overwrite the defaults, so a test can change the authentication method. It is
  // therefore read only after this loop.
  for (auto& [k, v] : registration_extras_.items()) reply[k] = v;
  const std::string method = reply.value("token_endpoint_auth_method", "none");
  // A client counts as confidential only with both a secret and a method that uses it. A secret
  // next to the method "none" leaves it public, and `client_of` then goes by its id alone.
  if (reply.contains("client_secret") && (method == "client_secret_basic" || method == "client_secret_post")) {
    confidential_[id] = {reply["client_secret"].get<std::string>(), method == "client_secret_basic"};
  } else {
    public_clients_.insert(id);
  }
  return Reply::json(201, reply);
}

// Approves at once, with no login page: the reply is a redirect carrying either a code or an
// error.
Reply ProviderServer::authorization(const RecordedRequest& r) {
  auto q = form_pairs(r.query());
  auto redirect = q["redirect_uri"];
  // Without a redirect address there is nowhere to send an error, so this one is answered
  // directly.
  if (redirect.empty()) return Reply::text(400, "redirect_uri missing");
  // A redirect address that already has a query gets "&", so its own parameters survive.
  std::string sep = redirect.find('?') == std::string::npos ? "?" : "&";
  auto go = [&](const std::string& query) {
    Reply reply;
    reply.status = 302;
    reply.content_type = "text/plain";
    reply.headers.emplace_back("Location", redirect + sep + query);
    return reply;
  };
  std::lock_guard lk(m_);
  bool known = q["client_id"] == client_id_ || public_clients_.count(q["client_id"]) > 0 ||
               confidential_.count(q["client_id"]) > 0;
  if (!known || q["response_type"] != "code" || q["code_challenge_method"] != "S256" || q["code_challenge"].empty()) {
    // The error goes back with the caller's `state`, so the client can match it to its request; no
    // code is stored.
    return go("error=invalid_request&state=" + form_escape(q["state"]));
  }
  // The ending holds characters that need escaping: "code-1/x+y" travels as "code-1%2Fx%2By". The
  // map is keyed by the plain form, so a client must decode and encode it correctly for `token` to
  // find it.
  std::string code = "code-" + std::to_string(codes_.size() + 1) + "/x+y";
  codes_[code] = Code{q["client_id"], redirect, q["code_challenge"]};
  std::string iss = response_issuer_ ? "&iss=" + form_escape(*response_issuer_) : std::string();
  return go("code=" + form_escape(code) + "&state=" + form_escape(q["state"]) + iss);
}

// Names the client that a token request proves to be, or nothing. Registered confidential clients
// are tried first, then the catalogue client by header, then public clients, then the catalogue
// client by form. The caller holds `m_`.
std::optional<std::string> ProviderServer::client_of(const RecordedRequest& r,
                                                     const std::map<std::string, std::string>& form) const {
  auto auth = r.header("authorization");
  auto id = form.find("client_id");
  for (const auto& [client, registered] : confidential_) {
    const auto& [secret, basic] = registered;
    // A client registered for Basic must keep its id and secret out of the form; sending them both
    // ways does not match.
    if (basic && auth && basic_client(*auth) == std::pair{client, secret} && id == form.end() &&
        !form.count("client_secret")) {
      return client;
    }
    if (!basic && !auth && id != form.end() && id->second == client && form.count("client_secret") &&
        form.at("client_secret") == secret) {
      return client;
    }
  }
  // Once a header is present this block decides alone, so a bad header is never rescued by valid
  // form fields.
  if (auth) {
    if (!basic_ || !secret_ || id != form.end() || form.count("client_secret")) return std::nullopt;
    if (basic_client(*auth) != std::pair{client_id_, *secret_}) return std::nullopt;
    return client_id_;
  }
  if (id == form.end()) return std::nullopt;
  if (public_clients_.count(id->second)) return id->second;
  if (id->second != client_id_ || basic_) return std::nullopt;
  auto secret = form.find("client_secret");
  // With a secret set, the form must carry that same one; with none set, sending any is refused.
  if (secret_ ? (secret == form.end() || secret->second != *secret_) : secret != form.end()) return std::nullopt;
  return client_id_;
}

// Reads the reply settings without locking, so the caller must hold `m_`, as `token` does.
Reply ProviderServer::tokens_reply(const std::string& access, const std::string& refresh) const {
  switch (shape_) {
    case ReplyShape::Form: {
      // With a lifetime of 3600 the body ends in "&expires_in=3600&token_type=bearer"; without one
      // that field is missing.
      Reply reply = Reply::text(200, "access_token=" + form_escape(access) + "&refresh_token=" + form_escape(refresh) +
                                         (expires_in_ ? "&expires_in=" + std::to_string(*expires_in_) : "") +
                                         "&token_type=bearer");
      reply.content_type = "application/x-www-form-urlencoded";
      return reply;
    }
    case ReplyShape::AuthedUser: {
      json user{{"access_token", access}, {"refresh_token", refresh}};
      if (expires_in_) user["expires_in"] = *expires_in_;
      // Puts the tokens one level down, under `authed_user`, so a client that looks only at the
      // top level finds none.
      return Reply::json(200, json{{"ok", true}, {"authed_user", std::move(user)}});
    }
    case ReplyShape::Json: break;
  }
  json doc{{"access_token", access}, {"refresh_token", refresh}, {"token_type", token_type_}};
  if (expires_in_) doc["expires_in"] = *expires_in_;
  return Reply::json(200, doc);
}

Reply ProviderServer::token(const RecordedRequest& r) {
  auto form = form_pairs(r.body);
  std::lock_guard lk(m_);
  // The client is checked before the grant, so a request that fails here does not use up its code.
  auto client = client_of(r, form);
  if (!client) return oauth_error(401, "invalid_client");
  const std::string grant = form["grant_type"];
  if (grant == "authorization_code") {
    auto it = codes_.find(form["code"]);
    if (it == codes_.end()) return oauth_error(400, "invalid_grant");
    // Copied because erasing the entry invalidates the iterator, and the fields are still needed
    // below.
    Code code = it->second;
    // Erased before the checks, so a wrong verifier or redirect spends the code too, and a retry
    // gets `invalid_grant`.
    codes_.erase(it);
    if (code.client_id != *client || code.redirect_uri != form["redirect_uri"] ||
        s256(form["code_verifier"]) != code.challenge) {
      return oauth_error(400, "invalid_grant");
    }
  } else if (grant == "refresh_token") {
    // The empty test matters: a missing form field reads as "", which would otherwise equal a
    // refresh token not yet issued.
    if (refresh_token_.empty() || form["refresh_token"] != refresh_token_) return oauth_error(400, "invalid_grant");
  } else {
    return oauth_error(400, "unsupported_grant_type");
  }
  // Each success replaces the refresh token. When the count goes from 1 to 2 the reply holds
  // "access-2" and "refresh-2", and "refresh-1" is refused from then on.
  ++issued_;
  refresh_token_ = "refresh-" + std::to_string(issued_);
  return tokens_reply("access-" + std::to_string(issued_), refresh_token_);
}

// Returns the Location of the redirect, with its code or error, without following it. A foreign
// address, a status other than 302 or a missing header gives an empty string.
std::string ProviderServer::authorize(const std::string& auth_url) {
  // Only this provider's authorization endpoint is followed.
  if (auth_url.rfind(authorize_url(), 0) != 0) return {};
  std::string target = auth_url.substr(base_url().size());
  std::string got = raw_exchange(server.port(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  if (got.rfind("HTTP/1.1 302", 0) != 0) return {};
  auto head_end = got.find("\r\n\r\n");
  std::string head = got.substr(0, head_end);
  // Starting at the first line break skips the status line. Each pass reads the text between one
  // break and the next; the last header has no break after it, which ends the loop.
  for (std::size_t pos = head.find("\r\n"); pos != std::string::npos;) {
    auto next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // Header names are case-insensitive, so the name is lowered before the comparison.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The line was split at its first colon, so colons inside the address stay; only the spaces
      // before it are dropped.
      if (name == "location") return std::string(line.substr(line.find_first_not_of(' ', colon + 1)));
    }
    pos = next;
  }
  return {};
}

}  // namespace kelo::test
