/*
 * Signs a user in to a provider by OAuth 2 with PKCE, from the authorization address to tokens
 * saved in the vault. A sign-in starts in start_oauth_flow, which uses the endpoints of the
 * registry entry, or in discover_and_register_client, which finds them from the MCP server's
 * address. Both store a PendingOAuth record under a random state and return the address to send
 * the user to. handle_callback later takes that record by its state, exchanges the code and saves
 * the connection. The pending table and the listener's address and hold count are shared under
 * pending_lock_, while wider scopes and replaced connections have mutexes of their own.
 */
#include "mcp/oauth_flow.hpp"

#include "core/absolute_url.hpp"
#include "core/http_client.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "mcp/google_token.hpp"
#include "mcp/oauth_discovery.hpp"
#include "mcp/provider_registry.hpp"
#include "mcp/token_reply.hpp"
#include "mcp/token_vault.hpp"
#include "models/debug_text.hpp"
#include "core/crypto.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <type_traits>

namespace kelo::mcp {

namespace oauth_flow_detail {

using nlohmann::json;
using Params = std::vector<std::pair<std::string, std::string>>;

std::shared_ptr<spdlog::logger> oauth_log() { return log::get("kelo_lib::mcp::oauth_flow"); }

// Cuts states and client ids down for the log, which shows enough to match two lines but not the
// whole value.
std::string head8(std::string_view text) { return text::take_chars(text, 8); }

const char* bool_text(bool b) { return b ? "true" : "false"; }

std::string_view auth_type_log_name(models::AuthType t) {
  switch (t) {
    case models::AuthType::OAuth2: return "OAuth2";
    case models::AuthType::ApiKey: return "ApiKey";
    case models::AuthType::BotToken: return "BotToken";
    case models::AuthType::InternalToken: return "InternalToken";
    case models::AuthType::None: return "None";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so the compiler
  // can still warn when a new AuthType lacks a case.
  return "None";
}

// Keeps an unset value apart from an empty one: the first logs as None, the second as Some around
// an empty quoted text.
std::string debug_optional(const std::optional<std::string>& v) {
  return v ? "Some(" + models::debug_quoted(*v) + ")" : std::string("None");
}

// The fixed authorization parameters, in the order servers see them.
Params authorization_params(const std::string& client_id, const std::string& redirect_uri, const PkceParams& pkce,
                            const std::vector<std::string>& scopes) {
  // The challenge goes out here, not the verifier: the address passes through the browser, and the
  // verifier stays in the pending record until the token exchange.
  Params p{{"client_id", client_id},
           {"response_type", "code"},
           {"redirect_uri", redirect_uri},
           {"state", pkce.state},
           {"code_challenge", pkce.code_challenge},
           {"code_challenge_method", "S256"}};
  // Scopes travel as one text, so {"read", "write"} becomes "read write". An empty list joins to
  // an empty text, and the parameter is then left out instead of being sent blank.
  std::string scope = fmt::format("{}", fmt::join(scopes, " "));
  if (!scope.empty()) p.emplace_back("scope", std::move(scope));
  return p;
}

// The body as text: invalid UTF-8 reads as U+FFFD.
std::string body_text(std::string_view bytes) { return text::utf8_lossy(bytes); }

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// What a server may name: an id or a method of a few hundred bytes, a
// secret of a few kilobytes.
constexpr std::size_t kMaxClientIdBytes = 1024;
constexpr std::size_t kMaxClientSecretBytes = 8192;

// Why a text a server gave (stored with the connection, sent back in
// addresses) is not taken: too long, or holding control characters.
std::optional<std::string> server_text_problem(std::string_view name, std::string_view text, std::size_t limit) {
  // The limit counts bytes, not characters, and is itself allowed: with 1024, a text of 1024 bytes
  // passes and one of 1025 is refused.
  if (text.size() > limit) {
    return fmt::format("The registration reply's {} is {} bytes long: Kelo takes at most {}", name, text.size(), limit);
  }
  // The loop variable must be unsigned. With a signed char, the bytes of UTF-8 text above 0x7f
  // would be negative, fall below 0x20 and be refused as control characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return fmt::format("The registration reply's {} holds control characters", name);
  }
  return std::nullopt;
}

}  // namespace oauth_flow_detail

namespace ofd = oauth_flow_detail;

// The S256 method of PKCE. It hashes the verifier's text as it is sent later, not the random bytes
// that text encodes, because the server repeats the same hash on the text it receives.
std::string pkce_challenge(std::string_view code_verifier) {
  return crypto::base64url(crypto::sha256(code_verifier));
}

// Makes the secrets of one sign-in. The state is drawn apart from the verifier, since it is
// visible in the redirect and must tell nothing about the verifier.
PkceParams generate_pkce() {
  PkceParams p;
  // 32 bytes take 43 base64url digits, the shortest verifier PKCE permits, so fewer random bytes
  // here would break the exchange with servers that check the length.
  p.code_verifier = crypto::base64url(crypto::random_bytes(32));
  p.code_challenge = pkce_challenge(p.code_verifier);
  // This text is also the key of the pending record, so it must be unlikely to repeat among
  // waiting sign-ins.
  p.state = crypto::base64url(crypto::random_bytes(16));
  return p;
}

// The configured address. The listener may report another one when it opens, which hold_listener
// then returns in its place.
std::string OAuthSettings::local_redirect_uri() const {
  return fmt::format("http://localhost:{}/oauth/callback", listener_port);
}

// Fails only when the text is not JSON or one of the two endpoints a sign-in can't do without is
// missing. The other members are optional and stay at their defaults. Whether the addresses are
// acceptable is for the caller to judge.
Result<ServerMetadata> read_server_metadata(std::string_view body) {
  // The last argument turns exceptions off: bad JSON comes back as a discarded value, which has to
  // be tested before any member is read.
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return Error{"Failed to parse OAuth metadata JSON"};
  ServerMetadata out;
  auto auth = text_member(value, "authorization_endpoint");
  if (!auth) return Error{"Metadata missing authorization_endpoint"};
  auto token = text_member(value, "token_endpoint");
  if (!token) return Error{"Metadata missing token_endpoint"};
  out.issuer = text_member(value, "issuer");
  // Taken only when it is a real boolean. A text such as "true" leaves the default in place, so
  // the flag can't be switched by a value of the wrong type.
  if (auto it = value.find("authorization_response_iss_parameter_supported");
      it != value.end() && it->is_boolean()) {
    out.iss_parameter_supported = it->get<bool>();
  }
  out.authorization_endpoint = std::move(*auth);
  out.token_endpoint = std::move(*token);
  out.registration_endpoint = text_member(value, "registration_endpoint");
  out.revocation_endpoint = text_member(value, "revocation_endpoint");
  // An absent list leaves the vector empty, which the registration step reads as a server that
  // takes public clients. The scopes below stay optional instead, because there an absent list and
  // an empty one lead to different choices.
  if (auto methods = text_list_member(value, "token_endpoint_auth_methods_supported")) {
    out.token_endpoint_auth_methods_supported = std::move(*methods);
  }
  out.scopes_supported = text_list_member(value, "scopes_supported");
  return out;
}

// Reads what the server registered and checks the texts that will be stored and sent again. An id
// is required, while the secret, the method and the redirect URI may be missing, and the caller
// then falls back to what it asked for.
Result<RegisteredClient> read_registration_reply(std::string_view body) {
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return Error{"Failed to parse DCR response"};
  auto id = text_member(value, "client_id");
  if (!id) return Error{"DCR response missing client_id"};
  // An empty id is refused like a missing one, as it could name no client in the authorization
  // address.
  if (id->empty()) return Error{"DCR response missing client_id"};
  if (auto problem = ofd::server_text_problem("client_id", *id, ofd::kMaxClientIdBytes)) return Error{*problem};
  RegisteredClient out;
  out.client_id = std::move(*id);
  // Only the first entry is read, because the request registers a single address. A missing list,
  // an empty one or a first entry that is not text leaves the field unset, and the caller compares
  // the redirect only when it is set.
  if (auto it = value.find("redirect_uris"); it != value.end() && it->is_array() && !it->empty() &&
                                             it->front().is_string()) {
    out.redirect_uri = it->front().get<std::string>();
  }
  out.client_secret = text_member(value, "client_secret");
  out.token_endpoint_auth_method = text_member(value, "token_endpoint_auth_method");
  // The pointers lead into `out`, so the check runs on the very values returned. Pointers are used
  // because an initializer list would otherwise copy the secret.
  for (const auto& [name, text, limit] :
       {std::tuple<std::string_view, const std::optional<std::string>*, std::size_t>{
            "client_secret", &out.client_secret, ofd::kMaxClientSecretBytes},
        {"token_endpoint_auth_method", &out.token_endpoint_auth_method, ofd::kMaxClientIdBytes}}) {
    // The pointer itself is never null: this tests the optional behind it, and an unset text has
    // nothing to check.
    if (!*text) continue;
    if (auto problem = ofd::server_text_problem(name, **text, limit)) return Error{*problem};
  }
  return out;
}

// Builds the body of a dynamic client registration. The refresh_token grant is asked for along
// with the code grant, so that the client may renew its tokens. The method is a request only: the
// reply may name another, which then counts.
nlohmann::json registration_request(const std::string& redirect_uri, std::string_view auth_method) {
  return nlohmann::json{{"client_name", "Kelo AI Agent"},
                        {"grant_types", {"authorization_code", "refresh_token"}},
                        {"redirect_uris", {redirect_uri}},
                        {"response_types", {"code"}},
                        {"token_endpoint_auth_method", std::string(auth_method)}};
}

// The pool is kept by reference, as asio::thread_pool can't be copied, and must outlive this
// object and the sign-ins it runs.
OAuthFlow::OAuthFlow(std::shared_ptr<ProviderRegistry> registry, std::shared_ptr<TokenVault> token_vault,
                     std::shared_ptr<Clock> clock, asio::thread_pool& pool, OAuthSettings settings)
    : registry_(std::move(registry)),
      token_vault_(std::move(token_vault)),
      clock_(std::move(clock)),
      pool_(pool),
      settings_(std::move(settings)) {}

// Without a listener, sign-ins still start with the configured local address, but nothing is
// opened or told about its use.
void OAuthFlow::set_redirect_listener(std::shared_ptr<RedirectListener> listener) { listener_ = std::move(listener); }

// Works out afresh whether the listener is still needed: by a start in progress, counted in
// listener_holds_, or by a waiting record that returns to it. The caller must hold pending_lock_,
// since the table, the address and the count are read together.
void OAuthFlow::tell_listener() {
  // An empty address means the listener was never opened by hold_listener, so there is no use to
  // report.
  if (!listener_ || listener_uri_.empty()) return;
  bool used = listener_holds_ > 0;
  for (const auto& [state, record] : pending_) {
    // Both tests are needed. The address the listener opened may differ from the configured one,
    // and a client's own registration may spell the configured one in another way.
    used = used || record.redirect_uri == listener_uri_ || is_listener_uri(record.redirect_uri);
  }
  listener_->set_in_use(used);
}

// Stores the record and tells the listener under one lock, so the listener is not judged unused
// between the two.
Task<void> OAuthFlow::store_pending(std::string state, PendingOAuth record) {
  auto guard = co_await pending_lock_.write();
  pending_.insert_or_assign(std::move(state), std::move(record));
  tell_listener();
}

// Opens the listener and returns the address it answers at. `held` becomes true only when it
// opened, and the caller then owes one release_listener_hold. With no listener, or one that fails
// to open, `held` is left as it was and the configured address is returned.
Task<std::string> OAuthFlow::hold_listener(bool& held) {
  std::string local_uri = settings_.local_redirect_uri();
  if (!listener_) co_return local_uri;
  auto guard = co_await pending_lock_.write();
  // Opening and counting happen under the same lock. Otherwise another sign-in ending in between
  // could call tell_listener, find no use and report the listener free before this start has
  // counted itself.
  if (auto opened = listener_->open()) {
    local_uri = *opened;
    listener_uri_ = local_uri;
    ++listener_holds_;
    held = true;
  } else {
    // Not an error for the caller: the sign-in goes on with the configured address.
    ofd::oauth_log()->warn("[MCP OAuth] Redirect listener not started: {}", opened.error());
  }
  co_return local_uri;
}

bool OAuthFlow::is_listener_uri(std::string_view uri) const {
  if (uri == settings_.local_redirect_uri()) return true;
  auto parsed = url::parse_absolute(uri);
  if (!parsed || parsed->scheme != "http" || !is_loopback_host(parsed->host)) return false;
  if (parsed->port != std::to_string(settings_.listener_port)) return false;
  auto path = uri.substr(uri.find("://") + 3);
  // An address without a path has no slash, and find gives npos. The min turns that into the
  // text's length and so into an empty path, where substr with npos would throw.
  path = path.substr(std::min(path.size(), path.find('/')));
  return path.substr(0, path.find_first_of("?#")) == "/oauth/callback";
}

// Ends one hold counted by hold_listener. Call it once for each successful hold, and after
// store_pending when the start succeeded: the record then keeps the listener in use in place of
// the hold.
Task<void> OAuthFlow::release_listener_hold() {
  auto guard = co_await pending_lock_.write();
  --listener_holds_;
  tell_listener();
}

// An expired record counts as absent even while it is still in the table. The boundary agrees with
// prune: a record exactly kPendingLifetime old is expired in both.
Task<bool> OAuthFlow::has_pending(std::string state) {
  auto guard = co_await pending_lock_.write();
  auto it = pending_.find(state);
  co_return it != pending_.end() && clock_->wall_now() - it->second.created_at < kPendingLifetime;
}

// Counts the table as it stands, including records that have expired but are not pruned yet.
Task<std::size_t> OAuthFlow::pending_count() {
  auto guard = co_await pending_lock_.write();
  co_return pending_.size();
}

// The caller must hold pending_lock_, and should call tell_listener afterwards, as the records
// removed may have been the last ones using the listener.
std::size_t OAuthFlow::prune(Clock::Wall::time_point now) {
  return std::erase_if(pending_, [now](const auto& item) { return now - item.second.created_at >= kPendingLifetime; });
}

// Starts a sign-in for a provider whose endpoints and client are in the registry. The record gets
// no token endpoint or client id, which is how handle_callback knows to read them from the
// registry again.
Task<Result<StartedAuthorization>> OAuthFlow::start_oauth_flow(std::string provider_id) {
  auto log = ofd::oauth_log();
  log->info("[OAuth] start_oauth_flow for {}", provider_id);
  auto entry = registry_->get(provider_id);
  if (!entry) co_return Error{"Provider not found: " + provider_id};
  const auto& auth = entry->auth;
  if (auth.auth_type != models::AuthType::OAuth2) {
    log->error("[OAuth] Provider {} auth_type={}, not OAuth2", provider_id, ofd::auth_type_log_name(auth.auth_type));
    co_return Error{"Provider does not support OAuth2"};
  }
  log->info("[OAuth] Provider {}: auth_url={}, client_id={}", provider_id, ofd::debug_optional(auth.auth_url),
            ofd::bool_text(auth.client_id.has_value()));
  // Both values are needed to build the address. They are tested before the dereferences further
  // down.
  if (!auth.auth_url) co_return Error{"Provider missing auth_url: " + provider_id};
  if (!auth.client_id) co_return Error{"Provider " + provider_id + " missing client_id in config"};
  // An unknown client authentication method is refused now, instead of after the user has signed
  // in and the code can't be exchanged.
  if (auth.token_auth_method && !client_auth_from_text(*auth.token_auth_method)) {
    co_return Error{unsupported_client_auth(*auth.token_auth_method)};
  }
  std::string redirect_uri = auth.redirect_uri.value_or(settings_.redirect_page());
  auto pkce = generate_pkce();
  // Every address is checked before anything is kept: a start that fails
  // leaves no authorization waiting.
  if (!url::parse_absolute(*auth.auth_url)) co_return Error{"Invalid auth_url"};
  if (Status secure = require_secure_address(*auth.auth_url, "authorization endpoint"); !secure) {
    co_return Error{secure.error()};
  }
  // The token endpoint may be absent at this point, as the authorization address does not need it.
  // handle_callback requires it.
  if (auth.token_url) {
    if (Status secure = require_secure_address(*auth.token_url, "token endpoint"); !secure) {
      co_return Error{secure.error()};
    }
  }
  // A remote provider's token is asked for its MCP server (RFC 8707), as
  // the discovery road asks.
  std::optional<std::string> resource;
  // Other providers get no resource parameter, and their record names no MCP address, which also
  // spares their token the bearer type check in handle_callback.
  if (entry->transport == models::Transport::RemoteHttp && entry->mcp_url) {
    if (Status secure = require_secure_address(*entry->mcp_url, "MCP server address"); !secure) {
      co_return Error{secure.error()};
    }
    resource = canonical_resource(*entry->mcp_url);
  }
  auto params = ofd::authorization_params(*auth.client_id, redirect_uri, pkce, auth.scopes);
  // The entry's extra parameters follow the fixed ones and come before the resource.
  for (const auto& [k, v] : auth.extra_auth_params) params.emplace_back(k, v);
  if (resource) params.emplace_back("resource", *resource);
  auto built = url::with_query_params(*auth.auth_url, params);
  if (!built) co_return Error{"Invalid auth_url"};

  // A client registered with Kelo's loopback address returns there: the
  // listener opens for it.
  bool held = false;
  // The returned address is dropped on purpose: the server expects the redirect URI exactly as the
  // client registered it. A listener that fails to open does not stop the start either.
  if (is_listener_uri(redirect_uri)) (void)co_await hold_listener(held);
  PendingOAuth record;
  record.provider_id = provider_id;
  record.code_verifier = pkce.code_verifier;
  record.redirect_uri = redirect_uri;
  record.resource = resource;
  // The same canonical address as the resource, unset for a provider that is not remote. When set,
  // it makes handle_callback insist on a bearer token.
  record.mcp_url = resource;
  record.created_at = clock_->wall_now();
  // The record is stored before the hold is let go. In the other order there would be a moment
  // with neither, and the listener could be told it is unused.
  co_await store_pending(pkce.state, std::move(record));
  if (held) co_await release_listener_hold();
  co_return StartedAuthorization{std::move(*built), pkce.state};
}

// Hands over the connection that the last sign-in replaced, once: the entry is removed, so a
// second call gets nothing.
std::optional<models::UserConnection> OAuthFlow::take_replaced(const std::string& provider_id) {
  std::lock_guard lk(replaced_mutex_);
  auto it = replaced_.find(provider_id);
  if (it == replaced_.end()) return std::nullopt;
  auto out = std::move(it->second);
  replaced_.erase(it);
  return out;
}

// Remembers the scope until the next discovery for this provider adds it to its request. A second
// call before then replaces the first text and does not join the two.
void OAuthFlow::request_wider_scope(const std::string& provider_id, const std::string& scope) {
  std::lock_guard lk(wider_mutex_);
  wider_scopes_.insert_or_assign(provider_id, scope);
}

namespace oauth_flow_detail {

// What an unauthenticated request to the MCP address says about its sign-in:
// the Bearer challenge of its 401, when it answers one.
Task<BearerChallenge> challenge_of(http::HttpClient& client, const std::string& mcp_url) {
  // An MCP initialize call sent without credentials, so that a server needing a sign-in answers
  // 401 with its challenge.
  http::Request probe;
  probe.method = "POST";
  probe.url = mcp_url;
  probe.header("Accept", "application/json, text/event-stream");
  probe.json_body(json{{"id", 1},
                       {"jsonrpc", "2.0"},
                       {"method", "initialize"},
                       {"params",
                        {{"capabilities", json::object()},
                         {"clientInfo", {{"name", "kelo"}, {"version", "1.0"}}},
                         {"protocolVersion", "2025-06-18"}}}});
  auto answered = co_await client.send(std::move(probe));
  // No answer, or any status but 401, gives an empty challenge. That is not a failure: discovery
  // goes on with addresses built from the MCP address.
  if (!answered || answered->status != 401) co_return BearerChallenge{};
  co_return read_bearer_challenge(answered->header("www-authenticate").value_or(""));
}

// The first candidate that answers 2xx with a body `read` accepts; a
// candidate the gate refuses ends the search with its reason in `refused`.
template <class Read>
Task<std::optional<typename std::invoke_result_t<Read, std::string_view>::value_type>> first_readable(
    http::HttpClient& client, const std::vector<std::string>& urls, Read read, std::string& refused) {
  // An empty result can mean that no candidate was readable or that the gate refused one. Callers
  // have to look at `refused` first to tell these apart.
  auto log = oauth_log();
  for (const auto& u : urls) {
    http::Request get;
    get.url = u;
    get.header("Accept", "application/json");
    auto fetched = co_await client.send(std::move(get));
    // A refusal is told from an ordinary network failure by the prefix of its error text. The
    // ordinary failure falls through to the next test and the search goes on.
    if (!fetched && fetched.error().starts_with(http::kRequestRefused)) {
      log->error("[MCP OAuth] Metadata at {} not fetched: {}", u, fetched.error());
      refused = fetched.error();
      co_return std::nullopt;
    }
    if (!fetched || !fetched->success()) {
      log->info("[MCP OAuth] No metadata at {} ({})", u,
                fetched ? http::status_line(fetched->status) : std::string("unreachable"));
      continue;
    }
    // The reader's error is only logged, because a later candidate may still hold usable metadata.
    auto value = read(fetched->body);
    if (!value) {
      log->warn("[MCP OAuth] Metadata at {} unreadable: {}", u, value.error());
      continue;
    }
    log->info("[MCP OAuth] Metadata found at {}", u);
    co_return std::move(*value);
  }
  co_return std::nullopt;
}

// Empty words are dropped, so repeated or trailing spaces do no harm: "a  b " gives "a" and "b".
// Only the space separates, as in OAuth scope texts.
std::vector<std::string> split_scopes(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto end = text.find(' ', i);
    if (end == std::string_view::npos) end = text.size();
    if (end > i) out.emplace_back(text.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// `base` with the words of `more` it lacks, in order.
std::vector<std::string> with_scopes(std::vector<std::string> base, std::string_view more) {
  // Adding "write read" to {"read"} gives {"read", "write"}. Words are compared with the list as
  // it grows, so a word repeated in `more` is added once.
  for (auto& s : split_scopes(more)) {
    if (std::find(base.begin(), base.end(), s) == base.end()) base.push_back(std::move(s));
  }
  return base;
}

// Why a client of one's own (the entry's id and secret) is not used with
// the authorization server `issuer` discovery led to: it is registered with
// another one, or its entry names none. Nothing for a client registered at
// run time, and for the issuer it names.
std::optional<std::string> foreign_issuer(const std::optional<models::ProviderConfig>& entry,
                                          const std::string& provider_id, const std::string& issuer) {
  if (!entry || !entry->auth.client_id) return std::nullopt;
  const auto& own = entry->auth.issuer;
  if (own && same_issuer(*own, issuer)) return std::nullopt;
  // The entry names an issuer and it is not this one: the user's id and secret belong to another
  // server.
  if (own) {
    return fmt::format(
        "The client of {} is registered with the authorization server {}, but its MCP server leads to {}: Kelo "
        "does not send its credentials there",
        provider_id, *own, issuer);
  }
  // Named by its token endpoint: judged once the metadata names one.
  if (entry->auth.token_url) return std::nullopt;
  return fmt::format(
      "The client of {} names no authorization server it is registered with, and its MCP server leads to {}: Kelo "
      "sends its credentials to no server found at run time. Name the issuer in the provider's entry",
      provider_id, issuer);
}

}  // namespace oauth_flow_detail

// Finds where an MCP server's users sign in, obtains a client there and starts the sign-in. It
// reads the metadata, checks issuer and endpoints, settles the scopes, then picks the client from
// the registry or by registration. The checks come before the registration so that no client or
// secret reaches a server that would be refused. Unlike start_oauth_flow, it puts all that the
// exchange needs into the record.
Task<Result<StartedAuthorization>> OAuthFlow::discover_and_register_client(std::string provider_id,
                                                                          std::string mcp_url) {
  auto log = ofd::oauth_log();
  auto parsed = url::parse_absolute(mcp_url);
  if (!parsed) co_return Error{"Invalid MCP URL"};
  if (Status secure = require_secure_address(mcp_url, "MCP server address"); !secure) co_return Error{secure.error()};
  const std::string mcp_host = host_of(mcp_url);
  // Every request goes where the firewall lets it, and to no internal
  // address but the MCP server's own.
  http::ClientOptions options;
  // One client with this gate and pin serves the probe, the metadata requests and the
  // registration, so they are all held to the same address rules.
  options.timeout = settings_.discovery_timeout;
  options.gate = sign_in_gate(settings_.gate, mcp_host);
  options.pin = sign_in_pin(mcp_host, settings_.resolve);
  http::HttpClient client(pool_, options);
  // The entry may be absent. A server the registry does not know can still be signed in to when it
  // offers registration.
  const auto entry = registry_->get(provider_id);

  // The current revisions: the server's protected-resource metadata names
  // its authorization server, wherever that lives.
  BearerChallenge challenge = co_await ofd::challenge_of(client, mcp_url);
  // The address comes from the server's own header, so it has to pass the same test as the MCP
  // address before it is fetched.
  if (challenge.resource_metadata) {
    if (Status secure = require_secure_address(*challenge.resource_metadata, "protected resource metadata address");
        !secure) {
      co_return Error{secure.error()};
    }
  }
  std::optional<ServerMetadata> metadata;
  std::optional<std::string> resource;
  // Stays empty on the older road. The later steps use that to tell which of the two roads was
  // taken.
  std::string issuer;
  std::vector<std::string> scopes;
  // Separates a server that named its scopes, even as an empty list, from one that said nothing.
  // Only the second falls back to the scopes of the entry.
  bool scopes_chosen = false;
  std::string refused;
  auto resource_metadata = co_await ofd::first_readable(
      client, resource_metadata_candidates(mcp_url, challenge.resource_metadata), read_resource_metadata, refused);
  // A refusal ends the sign-in here. Without this test it would look like missing metadata and
  // lead on to the older road.
  if (!refused.empty()) co_return Error{refused};
  if (resource_metadata) {
    // The token will be asked for this MCP address, so metadata describing some other resource
    // can't decide where the user signs in.
    if (!resource_covers(resource_metadata->resource, mcp_url)) {
      log->error("[MCP OAuth] Protected resource metadata names {} for {}: refused", resource_metadata->resource,
                 mcp_url);
      co_return Error{fmt::format(
          "The MCP server's metadata names another resource ({}) than {}: Kelo does not sign in there",
          resource_metadata->resource, mcp_url)};
    }
    // The first authorization server listed is used, and the others are not tried when it fails.
    issuer = resource_metadata->authorization_servers.front();
    log->info("[MCP OAuth] Authorization server of {}: {}", mcp_url, issuer);
    if (Status secure = require_secure_address(issuer, "authorization server"); !secure) co_return Error{secure.error()};
    // Asked before the server's metadata is fetched, so a client that belongs elsewhere stops the
    // sign-in with no request to that server.
    if (auto foreign = ofd::foreign_issuer(entry, provider_id, issuer)) {
      log->error("[MCP OAuth] {}", *foreign);
      co_return Error{*foreign};
    }
    metadata = co_await ofd::first_readable(client, authorization_metadata_candidates(issuer), read_server_metadata,
                                            refused);
    if (!refused.empty()) co_return Error{refused};
    if (!metadata) co_return Error{"OAuth metadata not available for the authorization server " + issuer};
    // Set on this road only. The older road sends no resource parameter, though its record still
    // gets the MCP address.
    resource = canonical_resource(mcp_url);
    // The challenge tells what this request needs, so it goes before the full list the resource
    // supports.
    if (challenge.scope) {
      scopes = ofd::split_scopes(*challenge.scope);
      scopes_chosen = true;
    } else if (resource_metadata->scopes_supported) {
      scopes = *resource_metadata->scopes_supported;
      scopes_chosen = true;
    }
  } else {
    // The 2025-03-26 revision: the metadata at the MCP host's root (its
    // address built from no issuer, so there is none to compare).
    std::string metadata_url = url::origin_of(*parsed) + "/.well-known/oauth-authorization-server";
    log->info("[MCP OAuth] Fetching metadata from {}", metadata_url);
    // There is a single address to try on this road, so a failed request or an unreadable body
    // ends the sign-in instead of moving on to another candidate.
    http::Request get;
    get.url = metadata_url;
    auto fetched = co_await client.send(std::move(get));
    if (!fetched) co_return Error{"Failed to fetch OAuth metadata"};
    if (!fetched->success()) {
      co_return Error{fmt::format("OAuth metadata not available at {} (status {})", metadata_url,
                                  http::status_line(fetched->status))};
    }
    auto read = read_server_metadata(fetched->body);
    if (!read) co_return Error{read.error()};
    metadata = std::move(*read);
    if (metadata->scopes_supported) {
      scopes = *metadata->scopes_supported;
      scopes_chosen = true;
    }
  }
  // RFC 8414 3.3: metadata that names another issuer than the one it was
  // fetched for must not be used.
  if (!issuer.empty() && (!metadata->issuer || !same_issuer(*metadata->issuer, issuer))) {
    log->error("[MCP OAuth] Metadata fetched for {} names the issuer {}: refused", issuer,
               metadata->issuer.value_or("(none)"));
    co_return Error{fmt::format(
        "The authorization server's metadata names {} as its issuer, not {} it was fetched for: Kelo does not sign "
        "in there",
        metadata->issuer ? *metadata->issuer : std::string("no issuer"), issuer)};
  }
  // The older revision names its issuer only in the metadata (the MCP
  // host's own when it names none).
  if (issuer.empty()) {
    const std::string named = metadata->issuer.value_or(url::origin_of(*parsed));
    if (auto foreign = ofd::foreign_issuer(entry, provider_id, named)) {
      log->error("[MCP OAuth] {}", *foreign);
      co_return Error{*foreign};
    }
  }
  // A client of one's own named by its token endpoint alone sends its
  // secret there and nowhere else.
  if (entry && entry->auth.client_id && !entry->auth.issuer && entry->auth.token_url &&
      *entry->auth.token_url != metadata->token_endpoint) {
    // The two addresses are compared as exact text, so even a difference in a trailing slash
    // counts as another endpoint. An entry that also names its issuer is judged by the issuer
    // instead and does not come here.
    co_return Error{fmt::format(
        "The client of {} is registered for the token endpoint {}, but its MCP server leads to {}: Kelo does not "
        "send its credentials there",
        provider_id, *entry->auth.token_url, metadata->token_endpoint)};
  }
  for (const auto& [what, address] : {std::pair<std::string_view, const std::string*>{"authorization endpoint",
                                                                                       &metadata->authorization_endpoint},
                                      {"token endpoint", &metadata->token_endpoint}}) {
    if (Status secure = require_secure_address(*address, what); !secure) co_return Error{secure.error()};
  }
  if (metadata->registration_endpoint) {
    if (Status secure = require_secure_address(*metadata->registration_endpoint, "registration endpoint"); !secure) {
      co_return Error{secure.error()};
    }
  }
  // Every endpoint judged now, as its name resolves: before a client is
  // registered there or the user is sent anywhere.
  {
    std::vector<std::pair<std::string_view, std::string>> endpoints{
        {"authorization endpoint", metadata->authorization_endpoint}, {"token endpoint", metadata->token_endpoint}};
    if (metadata->registration_endpoint) endpoints.emplace_back("registration endpoint", *metadata->registration_endpoint);
    if (metadata->revocation_endpoint) endpoints.emplace_back("revocation endpoint", *metadata->revocation_endpoint);
    // Judging an address may resolve its name, which can block, so it runs through the pool. The
    // lambda refers to locals of this coroutine, which stay alive because the result is awaited
    // right here.
    Status judged = co_await run_blocking(pool_, [&] {
      for (const auto& [what, address] : endpoints) {
        // The first address refused decides, and its reason becomes the error of the whole
        // sign-in.
        if (Status s = judge_sign_in_address(address, what, settings_.gate, mcp_host, settings_.resolve); !s) return s;
      }
      return ok();
    });
    if (!judged) {
      log->error("[MCP OAuth] {}", judged.error());
      co_return Error{judged.error()};
    }
  }
  log->info("[MCP OAuth] Discovered: auth={}, token={}, registration={}", metadata->authorization_endpoint,
            metadata->token_endpoint, metadata->registration_endpoint.value_or("none"));
  // The scopes of the entry are a fallback for a server that named none. With no entry either, the
  // list stays empty and no scope is sent.
  if (!scopes_chosen && entry) scopes = entry->auth.scopes;
  {
    // The block has no co_await, and must stay that way: a std::mutex has to be unlocked by the
    // thread that locked it, and a coroutine may resume on another.
    std::lock_guard lk(wider_mutex_);
    if (auto it = wider_scopes_.find(provider_id); it != wider_scopes_.end()) {
      scopes = ofd::with_scopes(std::move(scopes), it->second);
      log->info("[MCP OAuth] Asking {} for the wider scope it named: {}", provider_id, it->second);
      // The wider scope serves one start. A later sign-in asks for the usual scopes unless
      // request_wider_scope is called again.
      wider_scopes_.erase(it);
    }
  }
  // A refresh token is asked for where the server offers one by scope.
  if (!scopes.empty() && metadata->scopes_supported &&
      std::find(metadata->scopes_supported->begin(), metadata->scopes_supported->end(), "offline_access") !=
          metadata->scopes_supported->end()) {
    // Skipped when no scopes are asked for: the server then applies its own default, and
    // offline_access alone would replace that default with a request for nothing else. A list that
    // already has the word is left unchanged.
    scopes = ofd::with_scopes(std::move(scopes), "offline_access");
  }

  std::string client_id;
  std::optional<std::string> client_secret;
  ClientAuth client_auth = ClientAuth::None;
  std::string redirect_uri;
  // The listener stays open for a start between its opening and its record,
  // and is let go by every start that fails.
  bool held = false;
  // Every failure after the listener may have been opened goes through here. The exchange clears
  // `held` before the release, so a hold is let go at most once, and a start that holds nothing
  // releases nothing.
  auto fail = [this, &held](std::string why) -> Task<Result<StartedAuthorization>> {
    if (std::exchange(held, false)) co_await release_listener_hold();
    co_return Error{std::move(why)};
  };
  if (entry && entry->auth.client_id) {
    // A client registered beforehand (the catalogue's, or the user's file).
    client_id = *entry->auth.client_id;
    client_secret = entry->auth.client_secret;
    auto named = entry->auth.token_auth_method ? client_auth_from_text(*entry->auth.token_auth_method) : std::nullopt;
    if (entry->auth.token_auth_method && !named) {
      // A method the entry names but Kelo does not know is refused, since choosing another could
      // send the credentials in a way the client was not registered for.
      co_return co_await fail(unsupported_client_auth(*entry->auth.token_auth_method));
    }
    // The entry's method wins. Without one, the choice rests on whether there is a secret and on
    // what the server lists.
    client_auth = named ? *named
                        : choose_client_auth(client_secret.has_value(), metadata->token_endpoint_auth_methods_supported);
    redirect_uri = entry->auth.redirect_uri.value_or(settings_.redirect_page());
    // A client registered with Kelo's loopback address returns there.
    if (is_listener_uri(redirect_uri)) (void)co_await hold_listener(held);
    log->info("[MCP OAuth] Using the pre-registered client of {}", provider_id);
  } else if (metadata->registration_endpoint) {
    // The registered redirect URI is the local listener's, listening from now.
    std::string local_uri = co_await hold_listener(held);
    // A public client where the server takes one; else the secret method it lists.
    const auto& supported = metadata->token_endpoint_auth_methods_supported;
    // A server that lists no methods is taken to accept a public client. One that lists only
    // "client_secret_post" is not, and is asked for a client with a secret.
    const bool takes_public =
        supported.empty() || std::find(supported.begin(), supported.end(), "none") != supported.end();
    const ClientAuth asked = takes_public ? ClientAuth::None : choose_client_auth(true, supported);
    log->info("[MCP OAuth] Registering client at {}", *metadata->registration_endpoint);
    http::Request post;
    post.method = "POST";
    post.url = *metadata->registration_endpoint;
    post.json_body(registration_request(local_uri, client_auth_text(asked)));
    auto registered = co_await client.send(std::move(post));
    if (!registered) {
      // The gate's reason is passed on as it is, because it tells the user what was refused. Other
      // transport errors get one general text.
      if (registered.error().starts_with(http::kRequestRefused)) co_return co_await fail(registered.error());
      co_return co_await fail("DCR request failed");
    }
    // The server's own text is shown, made valid UTF-8 first, as it commonly says why the
    // registration was turned down.
    if (!registered->success()) co_return co_await fail("Dynamic Client Registration failed: " + ofd::body_text(registered->body));
    auto reply = read_registration_reply(registered->body);
    if (!reply) co_return co_await fail(reply.error());
    // The code comes back to Kelo's own listener only: a reply naming
    // another redirect would send it elsewhere.
    if (reply->redirect_uri && *reply->redirect_uri != local_uri) {
      log->error("[MCP OAuth] Registration reply names the redirect URI {}: refused", *reply->redirect_uri);
      co_return co_await fail(fmt::format(
          "The authorization server registered the redirect URI {} instead of Kelo's {}: Kelo does not sign in there",
          *reply->redirect_uri, local_uri));
    }
    client_id = std::move(reply->client_id);
    client_secret = std::move(reply->client_secret);
    // A reply that names no redirect is accepted, and the address asked for is used.
    redirect_uri = local_uri;
    // As registered: the method the reply names, else the one asked for (a
    // secret answered to a public request is used as the server lists).
    auto named = reply->token_endpoint_auth_method ? client_auth_from_text(*reply->token_endpoint_auth_method)
                                                   : std::nullopt;
    if (reply->token_endpoint_auth_method && !named) {
      log->error("[MCP OAuth] Registration reply names the method {}: refused",
                 text::log_safe(*reply->token_endpoint_auth_method));
      co_return co_await fail(unsupported_client_auth(*reply->token_endpoint_auth_method));
    }
    // If the server was asked for a public client and the reply brings a secret but no method, the
    // method is chosen from its list. If the reply names no method and brings no secret, the one
    // asked for stands.
    client_auth = named ? *named
                        : (client_secret && asked == ClientAuth::None
                               ? choose_client_auth(true, supported)
                               : asked);
    // Comes last so that it overrides even a method named in the reply: without a secret there is
    // nothing to authenticate with.
    if (!client_secret) client_auth = ClientAuth::None;
    log->info("[MCP OAuth] DCR success: client_id={}, auth={}", ofd::head8(client_id), client_auth_text(client_auth));
  } else {
    // Returns without `fail`, since this branch has not opened the listener and there is no hold
    // to let go.
    co_return Error{fmt::format(
        "{} requires OAuth app credentials to connect. Its MCP server doesn't support automatic registration. "
        "Add client_id and client_secret to the provider catalog, or register an app with {} and configure it "
        "in Settings.",
        provider_id, provider_id)};
  }

  // Made only now, when the client and the endpoints are settled, so no earlier failure leaves
  // secrets in use.
  auto pkce = generate_pkce();
  if (!url::parse_absolute(metadata->authorization_endpoint)) co_return co_await fail("Invalid authorization_endpoint");
  auto params = ofd::authorization_params(client_id, redirect_uri, pkce, scopes);
  if (resource) params.emplace_back("resource", *resource);
  auto built = url::with_query_params(metadata->authorization_endpoint, params);
  if (!built) co_return co_await fail("Invalid authorization_endpoint");

  // Carries all that the exchange needs, so handle_callback works with the endpoints and the
  // client of this start even if the registry changes while the user signs in.
  PendingOAuth record;
  record.provider_id = provider_id;
  record.code_verifier = pkce.code_verifier;
  record.redirect_uri = redirect_uri;
  record.scopes = scopes;
  record.token_url = metadata->token_endpoint;
  record.client_id = client_id;
  record.client_secret = client_secret;
  // Kept as text, in the form the exchange and the saved connection use.
  record.token_auth_method = std::string(client_auth_text(client_auth));
  record.resource = resource;
  // The issuer that discovery led to, or on the older road the one the metadata names, which may
  // be none. handle_callback compares the response with it.
  record.issuer = issuer.empty() ? metadata->issuer : std::optional<std::string>(issuer);
  record.iss_required = metadata->iss_parameter_supported;
  // Marks the record as discovered: the token exchange then goes through the same gate and pin as
  // the requests above.
  record.mcp_host = mcp_host;
  record.mcp_url = canonical_resource(mcp_url);
  record.created_at = clock_->wall_now();
  co_await store_pending(pkce.state, std::move(record));
  if (std::exchange(held, false)) co_await release_listener_hold();
  co_return StartedAuthorization{std::move(*built), pkce.state};
}

// Finishes the sign-in that the state belongs to and returns its provider id. `iss` is the issuer
// named in the redirect, if there was one. A state works once, so after any failure past the
// lookup the user has to start again.
Task<Result<std::string>> OAuthFlow::handle_callback(std::string state, std::string code,
                                                     std::optional<std::string> iss) {
  auto log = ofd::oauth_log();
  log->info("[OAuth] handle_callback: state={}...", ofd::head8(state));
  PendingOAuth record;
  {
    auto guard = co_await pending_lock_.write();
    // Pruning comes before the lookup, so an expired state is not found and gets the same answer
    // as an unknown one.
    std::size_t pruned = prune(clock_->wall_now());
    log->info("[OAuth] Pending requests: {} (pruned {})", pending_.size(), pruned);
    auto it = pending_.find(state);
    if (it == pending_.end()) {
      log->error("[OAuth] State not found in pending requests (expired or invalid)");
      // Needed although nothing was taken, because the pruning may have removed the last record
      // that used the listener.
      tell_listener();
      co_return Error{"Invalid or expired state parameter"};
    }
    // Taken out under the lock and before any check or request. Two callbacks with the same state
    // can't both go on to exchange the code.
    record = std::move(it->second);
    pending_.erase(it);
    tell_listener();
  }
  const std::string& provider_id = record.provider_id;
  // RFC 9207: the response names the issuer it came from, which must be the
  // one the authorization was started at (required where the server says
  // it names it).
  if ((iss && record.issuer && !same_issuer(*iss, *record.issuer)) || (record.iss_required && !iss)) {
    log->error("[OAuth] Authorization response for {} from issuer {}, expected {}: refused", provider_id,
               iss.value_or("(none)"), record.issuer.value_or("(none)"));
    co_return Error{fmt::format("The authorization response names the issuer {}, not {} the sign-in was started at",
                                iss ? *iss : std::string("none"), record.issuer.value_or("unknown"))};
  }
  log->info("[OAuth] Matched pending request: provider={}, has_discovered_token={}, has_discovered_cid={}, has_secret={}",
            provider_id, ofd::bool_text(record.token_url.has_value()), ofd::bool_text(record.client_id.has_value()),
            ofd::bool_text(record.client_secret.has_value()));

  std::string token_url;
  std::string client_id;
  std::optional<std::string> client_secret;
  std::vector<std::string> scopes;
  std::optional<std::string> method;
  // discover_and_register_client sets both values and start_oauth_flow sets neither, so this tells
  // the two kinds of sign-in apart.
  if (record.token_url && record.client_id) {
    token_url = *record.token_url;
    client_id = *record.client_id;
    client_secret = record.client_secret;
    scopes = record.scopes;
    method = record.token_auth_method;
  } else {
    // The entry is read again and not remembered from the start, so a provider removed or changed
    // in the meantime has to be caught here.
    auto entry = registry_->get(provider_id);
    if (!entry) co_return Error{"Provider registry entry missing: " + provider_id};
    if (!entry->auth.token_url) co_return Error{"Provider missing token_url: " + provider_id};
    if (!entry->auth.client_id) co_return Error{"Provider " + provider_id + " missing client_id"};
    token_url = *entry->auth.token_url;
    client_id = *entry->auth.client_id;
    client_secret = entry->auth.client_secret;
    scopes = entry->auth.scopes;
    method = entry->auth.token_auth_method;
  }
  // Tested for both kinds of sign-in, since an address read from the registry just now may not be
  // the one that was checked at the start.
  if (Status secure = require_secure_address(token_url, "token endpoint"); !secure) co_return Error{secure.error()};
  log->info("[OAuth] Token exchange: POST {} (client_id={}..., has_secret={}, basic_auth={}, redirect_uri={})",
            token_url, ofd::head8(client_id), ofd::bool_text(client_secret.has_value()),
            ofd::bool_text(method == "client_secret_basic"), record.redirect_uri);

  // The redirect URI must be the one sent in the authorization request, because the server
  // compares them. The verifier proves that the caller who started the sign-in is the one
  // redeeming the code.
  ofd::Params form{{"grant_type", "authorization_code"},
                   {"code", code},
                   {"redirect_uri", record.redirect_uri},
                   {"code_verifier", record.code_verifier}};
  if (record.resource) form.emplace_back("resource", *record.resource);
  http::Request request;
  request.method = "POST";
  request.url = token_url;
  request.header("Accept", "application/json");
  // Is given both the request and the form, so it has to run before the form is made into the body
  // below.
  if (Status added = add_client_auth(request, form, method, client_id, client_secret); !added) {
    co_return Error{added.error()};
  }
  request.form_body(form);
  http::ClientOptions options;
  options.timeout = settings_.exchange_timeout;
  // A discovered token endpoint is where a remote server pointed: no
  // internal address but the MCP server's own.
  options.gate = record.mcp_host ? sign_in_gate(settings_.gate, *record.mcp_host) : settings_.gate;
  // A sign-in from the registry has no MCP host in its record: it uses the configured gate as it
  // stands and no pin.
  if (record.mcp_host) options.pin = sign_in_pin(*record.mcp_host, settings_.resolve);
  http::HttpClient client(pool_, options);
  auto reply = co_await client.send(std::move(request));
  if (!reply) {
    if (reply.error().starts_with(http::kRequestRefused)) co_return Error{reply.error()};
    co_return Error{"Failed to exchange auth code"};
  }
  std::string status = http::status_line(reply->status);
  log->info("[OAuth] Token exchange response: status={}", status);
  // Read in the character set the reply names (UTF-8 when it names none).
  std::string body = reply->text();
  if (!reply->success()) {
    log->error("[OAuth] Token exchange failed ({}): {}", status, body);
    co_return Error{fmt::format("Token exchange failed ({}): {}", status, body)};
  }
  log->info("[OAuth] Token response body length: {} bytes", body.size());
  auto value = token_reply_value(body);
  auto tokens = read_token_reply(value);
  // A successful status alone is not enough, as the reply may still carry no token. Without this
  // test the dereference further down would read an empty optional.
  if (!tokens.access_token) {
    // Names the members without their values, which may hold secrets.
    log->error("[OAuth] Response missing access_token. Keys present: {}", member_names(value));
    co_return Error{"Response missing access_token"};
  }
  // A remote MCP server gets the token as a bearer token: another type of
  // token would be sent as what it is not.
  if (auto problem = record.mcp_url ? token_type_problem(tokens.token_type) : std::nullopt) {
    log->error("[OAuth] {}", *problem);
    co_return Error{*problem};
  }
  log->info("[OAuth] Got tokens for {} (refresh token: {}, expires_in: {})", provider_id,
            ofd::bool_text(tokens.refresh_token.has_value()),
            tokens.expires_in ? std::to_string(*tokens.expires_in) : std::string("none"));

  // One moment serves for the creation, update and expiry times, so they agree with each other.
  const auto now = models::utc_of(clock_->wall_now());
  models::UserConnection connection;
  connection.provider_id = provider_id;
  connection.access_token_bytes = ofd::bytes_of(*tokens.access_token);
  if (tokens.refresh_token) connection.access_refresh_bytes = ofd::bytes_of(*tokens.refresh_token);
  // At 12:00:00 with expires_in 3600, the expiry is 13:00:00. A reply without a lifetime leaves it
  // unset.
  if (tokens.expires_in) connection.expires_at = add_seconds_saturating(now, *tokens.expires_in);
  connection.scopes = std::move(scopes);
  // A connection from the registry road leaves these four unset.
  if (record.token_url && record.client_id) {
    // The discovered authorization, for refreshing the tokens later.
    connection.token_url = token_url;
    connection.client_id = client_id;
    connection.client_secret = client_secret;
    connection.client_auth = record.token_auth_method;
  }
  // The resource the token is for: it is sent there and nowhere else.
  connection.resource = record.resource;
  connection.mcp_url = record.mcp_url;
  connection.is_active = true;
  connection.created_at = now;
  connection.updated_at = now;
  // A working connection this one replaces stays at hand until the new one
  // is known to work.
  if (auto earlier = co_await token_vault_->get_connection(provider_id); earlier && earlier->has_value()) {
    // Done before the save below, while the vault still gives the earlier connection. The mutex is
    // taken after the co_await, so it is not held while the coroutine waits. A later sign-in
    // overwrites what an earlier one left here.
    std::lock_guard lk(replaced_mutex_);
    replaced_.insert_or_assign(provider_id, std::move(**earlier));
  }
  auto saved = co_await token_vault_->save_connection(std::move(connection));
  // The tokens are lost to the caller when the vault can't save them, and the state is already
  // used up, so the user has to sign in again.
  if (!saved) co_return Error{saved.error()};
  log->info("[OAuth] Connection saved to vault for {}", provider_id);
  co_return provider_id;
}

}  // namespace kelo::mcp
