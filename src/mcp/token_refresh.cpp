/*
 * Exchanges stored refresh tokens for new access tokens, either ahead of expiry in a periodic pass
 * or on demand after a server rejected a token. Both ways go through refresh_provider_token, which
 * holds the provider's refresh lock from reading the connection to storing the result, so that
 * concurrent callers don't spend the same refresh token twice. Its RefreshOutcome tells them what
 * to do next: log, announce a revocation to the app, or end the pass. A connection is made
 * inactive only when the token endpoint answers with invalid_grant.
 */
#include "mcp/token_refresh.hpp"

#include "core/http_client.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "mcp/google_token.hpp"
#include "mcp/oauth_discovery.hpp"
#include "mcp/provider_registry.hpp"
#include "mcp/token_reply.hpp"
#include "mcp/token_vault.hpp"
#include "platform/event_sink.hpp"

#include <fmt/format.h>

namespace kelo::mcp {

namespace token_refresh_detail {

using Kind = RefreshOutcome::Kind;

std::shared_ptr<spdlog::logger> refresh_log() { return log::get("kelo_lib::mcp::token_refresh"); }

models::UtcTime utc_now(const Clock& clock) { return models::utc_of(clock.wall_now()); }

// expires_at - now < 600 s, without overflow on extreme values.
bool due(const models::UserConnection& c, const models::UtcTime& now) {
  // Without a known expiry a connection is never due by time; only a rejected access token gets it
  // refreshed.
  if (!c.expires_at) return false;
  const auto& e = *c.expires_at;
  const std::int64_t window = kRefreshWindow.count();
  // With now at 1000 s, an expiry at 1599 s is due (999 < 1000) and one at 1601 s is not (1001 >
  // 1000). At 1600 s the nanoseconds decide, so exactly 600 s left is not yet due.
  if (e.secs - window > now.secs) return false;
  if (e.secs - window < now.secs) return true;
  return e.nanos < now.nanos;
}

// RFC 6749 5.2: the provider no longer honours the grant. Only a client
// error that names `invalid_grant` counts; anything else may pass.
bool rejects_grant(long status, const std::string& body) {
  // A server error counts as passing even when its body mentions invalid_grant, since the verdict
  // makes the user sign in again.
  if (status != 400 && status != 401) return false;
  // The non-throwing parse gives a discarded value for a body that isn't JSON; text_member finds
  // nothing in it, and the plain search below still looks through the text.
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (auto error = text_member(value, "error"); error && *error == "invalid_grant") return true;
  return body.find("invalid_grant") != std::string::npos;
}

RefreshOutcome failed(std::string text) { return RefreshOutcome{Kind::Failed, std::move(text), {}}; }

// Under the refresh lock: marks the connection inactive while it still holds
// the rejected refresh token.
Task<RefreshOutcome> revoke(TokenRefresher& r, const std::string& provider_id,
                            const std::vector<std::uint8_t>& rejected, std::string error) {
  // Read again, because the refresh lock doesn't keep out other writers: save_connection takes
  // only the vault's mutex, so a new sign-in may have been stored while the request ran.
  auto current = co_await r.token_vault->get_connection(provider_id);
  if (!current) co_return RefreshOutcome{Kind::RevokeFailed, std::move(error), current.error()};
  // The connection was deleted meanwhile: nothing is left to mark, but the outcome is still
  // Revoked, so the callers announce it.
  if (!current->has_value()) co_return RefreshOutcome{Kind::Revoked, std::move(error), {}};
  auto connection = std::move(**current);
  // Another refresh token, or none, is stored by now. The rejection says nothing about that one,
  // so the connection stays active and this counts as an ordinary failure.
  if (connection.access_refresh_bytes != rejected) co_return failed(std::move(error));
  connection.is_active = false;
  connection.updated_at = utc_now(*r.clock);
  if (auto saved = co_await r.token_vault->save_connection(std::move(connection)); !saved) {
    co_return RefreshOutcome{Kind::RevokeFailed, std::move(error), saved.error()};
  }
  co_return RefreshOutcome{Kind::Revoked, std::move(error), {}};
}

// Holds the sink's mutex while emitting, so `app` is read and used under one lock; with no app
// set, nothing is sent.
Task<void> announce_revoked(TokenRefresher& r, const std::string& provider_id) {
  auto guard = co_await r.events->mutex.lock();
  if (r.events->app) r.events->app->emit("mcp_connection_revoked", nlohmann::json{{"provider_id", provider_id}});
}

}  // namespace token_refresh_detail

namespace trd = token_refresh_detail;

// Supplies the vault with an address lookup that answers only for remote providers with an MCP
// URL; other connections without a recorded resource stay without an address. The registry is
// borrowed until the task ends.
Task<Result<int>> fill_earlier_connection_addresses(TokenVault& tokens, const ProviderRegistry& registry) {
  co_return co_await tokens.fill_connection_addresses([&registry](const std::string& id) -> std::optional<std::string> {
    auto entry = registry.get(id);
    if (!entry || entry->transport != models::Transport::RemoteHttp || !entry->mcp_url) return std::nullopt;
    return canonical_resource(*entry->mcp_url);
  });
}

std::string sign_in_ended(const std::string& provider_id) {
  return fmt::format("The sign-in to {} has ended (the provider no longer honours it): connect it again", provider_id);
}

// Keeps the pool as a plain pointer, so the pool must outlive the refresher. The event sink starts
// without an app and the gate starts empty; the owner sets them afterwards if wanted.
std::shared_ptr<TokenRefresher> new_token_refresher(std::shared_ptr<ProviderRegistry> registry,
                                                    std::shared_ptr<TokenVault> token_vault,
                                                    std::shared_ptr<Clock> clock, asio::thread_pool& pool) {
  auto r = std::make_shared<TokenRefresher>();
  r->registry = std::move(registry);
  r->token_vault = std::move(token_vault);
  r->clock = std::move(clock);
  r->pool = &pool;
  return r;
}

Task<RefreshOutcome> refresh_provider_token(TokenRefresher& r, std::string provider_id,
                                            std::optional<std::vector<std::uint8_t>> rejected_access) {
  using trd::failed;
  // Held until this coroutine returns, the token request included. A second caller waits here and
  // then reads what the first one stored.
  auto lock = co_await r.token_vault->refresh_lock(provider_id);
  auto guard = co_await lock->lock();
  auto entry = r.registry->get(provider_id);
  if (!entry) co_return failed("Provider config missing for " + provider_id);
  auto stored = co_await r.token_vault->get_connection(provider_id);
  if (!stored) co_return failed(stored.error());
  if (!stored->has_value()) co_return failed("Connection missing for " + provider_id);
  models::UserConnection connection = std::move(**stored);
  // An inactive connection is NotDue rather than an error; fresh_access_token therefore checks
  // is_active itself afterwards.
  if (!connection.is_active) co_return RefreshOutcome{RefreshOutcome::Kind::NotDue, {}, {}};
  // If two calls were both rejected with token A, the first stores B; the second then finds B
  // instead of A and returns without another request.
  if (rejected_access) {
    // Refreshed by someone else since the server rejected its token.
    if (connection.access_token_bytes != *rejected_access) co_return RefreshOutcome{RefreshOutcome::Kind::NotDue, {}, {}};
  } else if (!trd::due(connection, trd::utc_now(*r.clock))) {
    // Refreshed (or disconnected) by someone else while this waited.
    co_return RefreshOutcome{RefreshOutcome::Kind::NotDue, {}, {}};
  }
  if (!connection.access_refresh_bytes) co_return failed("No refresh token for " + provider_id);
  // A remote provider's discovered authorization, else the catalogue's.
  const bool discovered = connection.token_url && connection.client_id;
  const auto& auth = entry->auth;
  // All four values come from the same source. A discovered client without a secret must not be
  // sent with the catalogue's secret, which belongs to another client.
  const std::optional<std::string> token_url = discovered ? connection.token_url : auth.token_url;
  const std::optional<std::string> client_id = discovered ? connection.client_id : auth.client_id;
  const std::optional<std::string> client_secret = discovered ? connection.client_secret : auth.client_secret;
  const std::optional<std::string> method = discovered ? connection.client_auth : auth.token_auth_method;
  if (!token_url) co_return failed("Token URL missing for " + provider_id);
  // The refresh token is about to be sent to this address, so one that the check turns down ends
  // the refresh before any request is made.
  if (Status secure = require_secure_address(*token_url, "token endpoint"); !secure) co_return failed(secure.error());
  std::string refresh_token(connection.access_refresh_bytes->begin(), connection.access_refresh_bytes->end());
  // The vault keeps the token as bytes, while the form carries text.
  if (!text::is_valid_utf8(refresh_token)) co_return failed("Invalid refresh token encoding");
  if (!client_id) co_return failed("client_id missing for " + provider_id);

  std::vector<std::pair<std::string, std::string>> form{{"grant_type", "refresh_token"},
                                                        {"refresh_token", refresh_token}};
  if (connection.resource) form.emplace_back("resource", *connection.resource);
  http::Request request;
  request.method = "POST";
  request.url = *token_url;
  // Comes before the form is encoded into the request, so that fields added to the form here are
  // sent too.
  if (Status added = add_client_auth(request, form, method, *client_id, client_secret); !added) {
    co_return failed(added.error());
  }
  request.form_body(form);
  http::ClientOptions options;
  options.timeout = r.request_timeout;
  // A discovered token endpoint is where a remote server pointed: no
  // internal address but its MCP server's own.
  options.gate = r.gate;
  if (discovered) {
    // The address the connection is bound to goes before the catalogue's, which may have changed
    // since the sign-in.
    const std::string mcp_address = bound_address(connection).value_or(entry->mcp_url.value_or(""));
    options.gate = sign_in_gate(r.gate, host_of(mcp_address));
    options.pin = sign_in_pin(host_of(mcp_address));
  }
  http::HttpClient client(*r.pool, options);
  auto reply = co_await client.send(std::move(request));
  // No answer, a timeout included, leaves the stored connection as it was, still active, so a
  // later pass tries again.
  if (!reply) co_return failed(reply.error());
  if (!reply->success()) {
    if (trd::rejects_grant(reply->status, reply->body)) {
      // Passes on the very refresh token that was sent, so revoke can tell whether the stored one
      // is still the same.
      co_return co_await trd::revoke(r, provider_id, *connection.access_refresh_bytes,
                                     "Refresh failed (invalid_grant): " + reply->body);
    }
    co_return failed(fmt::format("Refresh failed ({}): {}", http::status_line(reply->status), reply->body));
  }
  auto body = reply->json();
  if (!body) co_return failed(body.error());
  auto access = text_member(*body, "access_token");
  if (!access) co_return failed("Missing access_token in response");
  // Only a remote provider's token type is checked; for the others the member is ignored.
  if (auto problem = entry->transport == models::Transport::RemoteHttp
                         ? token_type_problem(text_member(*body, "token_type"))
                         : std::nullopt) {
    co_return failed(*problem);
  }
  // From here on only the local copy changes. Nothing reaches the vault before save_connection, so
  // a failure up to then leaves the old tokens in place.
  connection.access_token_bytes.assign(access->begin(), access->end());
  // A server may leave out the refresh token when the old one stays valid; the old one is then
  // kept.
  if (auto refresh = text_member(*body, "refresh_token")) {
    connection.access_refresh_bytes = std::vector<std::uint8_t>(refresh->begin(), refresh->end());
  }
  const auto now = trd::utc_now(*r.clock);
  // Without `expires_in` the new token's lifetime is unknown: the old
  // expiry no longer holds, and the token is refreshed on its server's 401.
  connection.expires_at.reset();
  if (body->is_object()) {
    // With 3600 the expiry is an hour from now, and the token is due again once just over 3000 s
    // have passed. A lifetime given as text, such as "3600", is no integer and leaves the expiry
    // unknown.
    if (auto it = body->find("expires_in"); it != body->end()) {
      if (auto secs = int64_value(*it)) connection.expires_at = add_seconds_saturating(now, *secs);
    }
  }
  connection.updated_at = now;
  // The outcome is Refreshed only once the new tokens are stored, because fresh_access_token reads
  // its answer back from the vault.
  if (auto saved = co_await r.token_vault->save_connection(std::move(connection)); !saved) {
    co_return failed(saved.error());
  }
  co_return RefreshOutcome{};
}

Task<Result<std::string>> fresh_access_token(std::shared_ptr<TokenRefresher> r, std::string provider_id,
                                             std::string rejected_access) {
  auto log = trd::refresh_log();
  log->info("Refreshing token for provider {} after its server rejected it", provider_id);
  auto outcome = co_await refresh_provider_token(
      *r, provider_id, std::vector<std::uint8_t>(rejected_access.begin(), rejected_access.end()));
  using Kind = RefreshOutcome::Kind;
  // Handled apart from the other failures: the app is told, and the caller gets the request to
  // connect again instead of the server's raw reply.
  if (outcome.kind == Kind::Revoked) {
    co_await trd::announce_revoked(*r, provider_id);
    log->error("Failed to refresh token for {}: {}", provider_id, outcome.error);
    co_return Error{sign_in_ended(provider_id)};
  }
  // NotDue goes on as well, since it usually means that another call has already replaced the
  // rejected token.
  if (outcome.kind != Kind::Refreshed && outcome.kind != Kind::NotDue) {
    log->error("Failed to refresh token for {}: {}", provider_id, outcome.error);
    co_return Error{outcome.error};
  }
  // Reads the token back, whichever call stored it. The refresh lock is free again by now, so the
  // connection may be gone or inactive and both are checked.
  auto stored = co_await r->token_vault->get_connection(provider_id);
  if (!stored) co_return Error{stored.error()};
  if (!stored->has_value()) co_return Error{"Not connected: " + provider_id};
  if (!(*stored)->is_active) co_return Error{sign_in_ended(provider_id)};
  co_return std::string((*stored)->access_token_bytes.begin(), (*stored)->access_token_bytes.end());
}

Task<Status> run_refresh_tick(std::shared_ptr<TokenRefresher> r) {
  auto log = trd::refresh_log();
  // A snapshot that serves only to pick candidates; refresh_provider_token reads each connection
  // anew under its lock before acting.
  auto listed = co_await r->token_vault->list_connections();
  if (!listed) co_return Error{listed.error()};
  const auto start = trd::utc_now(*r->clock);
  for (const auto& connection : *listed) {
    if (!connection.is_active) continue;
    // A remote provider is refreshed by the authorization its connection
    // discovered, or by the catalogue's token endpoint when it names one.
    if (auto entry = r->registry->get(connection.provider_id);
        entry && entry->transport == models::Transport::RemoteHttp && !connection.token_url && !entry->auth.token_url) {
      continue;
    }
    if (!trd::due(connection, start)) continue;
    const std::string& id = connection.provider_id;
    log->info("Refreshing token for provider: {}", id);
    auto outcome = co_await refresh_provider_token(*r, id);
    using Kind = RefreshOutcome::Kind;
    if (outcome.kind == Kind::Refreshed || outcome.kind == Kind::NotDue) continue;
    log->error("Failed to refresh token for {}: {}", id, outcome.error);
    // Ends the pass at once, leaving the remaining connections to the next one. A plain failure is
    // only logged and the pass moves on to the next connection.
    if (outcome.kind == Kind::RevokeFailed) co_return Error{outcome.revoke_error};
    if (outcome.kind == Kind::Revoked) co_await trd::announce_revoked(*r, id);
  }
  co_return ok();
}

Task<void> run_token_refresh_loop(std::shared_ptr<TokenRefresher> r) {
  auto log = trd::refresh_log();
  log->info("Starting MCP token refresh background loop...");
  for (;;) {
    // A failed pass is logged and the loop carries on.
    if (auto ticked = co_await run_refresh_tick(r); !ticked) {
      log->error("Error in MCP token refresh loop: {}", ticked.error());
    }
    // The pause is half the refresh window, so expiring tokens are normally caught in time: one
    // with 850 s left is passed over now and, at 550 s, refreshed in the next pass.
    co_await r->clock->sleep_for(kRefreshPause);
  }
}

}  // namespace kelo::mcp
