/*
 * Supplies the stored Google connection and renews its access token through the token endpoint
 * when it is about to expire. The expiry is tested twice, first without a lock and again under the
 * provider's refresh lock on a freshly read connection. Only a call that still finds the token due
 * posts the refresh token, and it saves the changed connection before returning it.
 */
#include "mcp/google_token.hpp"

#include "core/http_client.hpp"
#include "core/logging.hpp"
#include "mcp/provider_registry.hpp"
#include "mcp/token_vault.hpp"
#include "core/text.hpp"

#include <limits>

namespace kelo::mcp {

namespace google_token_detail {

constexpr std::int64_t kRefreshMarginSecs = 120;

std::shared_ptr<spdlog::logger> gmail_log() { return log::get("kelo_lib::mcp::gateway"); }

models::UtcTime utc_now(const Clock& clock) { return models::utc_of(clock.wall_now()); }

// Strictly less than two minutes left (an expiry in the past included).
bool refresh_due(const models::UserConnection& c, const models::UtcTime& now) {
  // Without a known expiry the token is used as it stands and no refresh is tried.
  if (!c.expires_at) return false;
  const auto& e = *c.expires_at;
  // (e - now) < 120 s, compared without overflow on extreme values.
  if (e.secs - kRefreshMarginSecs > now.secs) return false;
  if (e.secs - kRefreshMarginSecs < now.secs) return true;
  // Equal seconds leave the decision to the nanoseconds. With now at 1000 s, an expiry at 1120 s
  // is due only if its nanoseconds are below now's; when they are equal, exactly 120 s remain and
  // it is not due.
  return e.nanos < now.nanos;
}

// A failed lookup is returned as an error and not taken for absence; "gmail" is asked only when no
// workspace connection is stored.
Task<Result<std::optional<models::UserConnection>>> find_google_connection(TokenVault& tokens) {
  auto workspace = co_await tokens.get_connection("google-workspace");
  if (!workspace || workspace->has_value()) co_return workspace;
  co_return co_await tokens.get_connection("gmail");
}

const char* const kNotConnected = "Gmail not connected — connect Google Workspace in Settings";

}  // namespace google_token_detail

namespace gtd = google_token_detail;

models::UtcTime add_seconds_saturating(const models::UtcTime& now, std::int64_t seconds) {
  // The range RFC 3339 text can carry: years 0001 to 9999.
  constexpr std::int64_t kLast = 253'402'300'799;     // 9999-12-31T23:59:59Z
  constexpr std::int64_t kFirst = -62'135'596'800;    // 0001-01-01T00:00:00Z
  // Comparing with the limit minus `seconds` avoids computing a sum that could overflow. With now
  // 10 s before the last second and 60 s to add, the test holds and the last second is returned.
  if (seconds > 0 && now.secs > kLast - seconds) return models::UtcTime{kLast, 0};
  if (seconds < 0 && now.secs < kFirst - seconds) return models::UtcTime{kFirst, 0};
  return models::UtcTime{now.secs + seconds, now.nanos};
}

Task<Result<models::UserConnection>> ensure_google_token(std::shared_ptr<TokenVault> tokens,
                                                          std::shared_ptr<const ToolSetContext> context) {
  auto found = co_await gtd::find_google_connection(*tokens);
  if (!found) co_return Error{found.error()};
  if (!found->has_value()) co_return Error{gtd::kNotConnected};
  // The usual way out: no lock is taken while the token has enough time left.
  if (!gtd::refresh_due(**found, gtd::utc_now(*context->clock))) co_return std::move(**found);

  // The id under which the connection was found, so the lock and the second read concern that same
  // connection.
  const std::string provider_id = (*found)->provider_id;
  auto lock = co_await tokens->refresh_lock(provider_id);
  // Held until the coroutine ends, so the request and the save both fall under it.
  auto guard = co_await lock->lock();
  // Another call may have refreshed (and rotated the refresh token) while
  // this one waited: work from what is stored now.
  auto current = co_await tokens->get_connection(provider_id);
  if (!current) co_return Error{current.error()};
  if (!current->has_value()) co_return Error{gtd::kNotConnected};
  models::UserConnection connection = std::move(**current);
  if (!gtd::refresh_due(connection, gtd::utc_now(*context->clock))) co_return connection;

  auto log = gtd::gmail_log();
  log->info("[Gmail] Token expired or expiring soon, refreshing inline...");
  if (!connection.access_refresh_bytes) {
    co_return Error{"No refresh token for " + provider_id + " — re-authenticate in Settings"};
  }
  std::string refresh_token(connection.access_refresh_bytes->begin(), connection.access_refresh_bytes->end());
  if (!text::is_valid_utf8(refresh_token)) co_return Error{"Invalid refresh token encoding"};

  // Loaded anew for each refresh, not shared with other calls.
  ProviderRegistry catalogue(context->compiled_catalogue, context->provider_file);
  catalogue.load();
  auto entry = catalogue.get(provider_id);
  // A connection whose own id has no catalogue entry uses the workspace entry's client.
  if (!entry) entry = catalogue.get("google-workspace");
  if (!entry) co_return Error{"Provider config not found for " + provider_id};
  if (!entry->auth.client_id) co_return Error{"client_id missing for " + provider_id};

  std::vector<std::pair<std::string, std::string>> form{
      {"grant_type", "refresh_token"}, {"refresh_token", refresh_token}, {"client_id", *entry->auth.client_id}};
  // Sent only when the entry has one; an OAuth client may be registered without a secret.
  if (entry->auth.client_secret) form.emplace_back("client_secret", *entry->auth.client_secret);
  http::Request request;
  request.method = "POST";
  request.url = context->addresses.google_token + "/token";
  request.form_body(form);
  request.timeout = context->request_timeout;
  auto reply = co_await context->token_http->send(std::move(request));
  if (!reply) co_return Error{reply.error()};
  if (!reply->success()) co_return Error{"Google token refresh failed: " + reply->body};
  auto body = reply->json();
  if (!body) co_return Error{body.error()};
  // On a value that is not an object, find gives end() and does not throw, so it may precede the
  // is_object test.
  auto access = body->find("access_token");
  if (!body->is_object() || access == body->end() || !access->is_string()) {
    co_return Error{"Missing access_token in refresh response"};
  }

  const auto now = gtd::utc_now(*context->clock);
  const auto& access_text = access->get_ref<const std::string&>();
  connection.access_token_bytes.assign(access_text.begin(), access_text.end());
  // A refresh reply may leave this out, and then the stored refresh token stays in use.
  if (auto r = body->find("refresh_token"); r != body->end() && r->is_string()) {
    const auto& t = r->get_ref<const std::string&>();
    connection.access_refresh_bytes = std::vector<std::uint8_t>(t.begin(), t.end());
  }
  // 3600 sets the expiry an hour after `now`. Without a usable number the old expiry stays, so the
  // next call refreshes again.
  if (auto e = body->find("expires_in"); e != body->end() && e->is_number_integer()) {
    // An unsigned value above the signed range doesn't fit and is not used.
    if (e->is_number_unsigned() && e->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    } else {
      connection.expires_at = add_seconds_saturating(now, e->get<std::int64_t>());
    }
  }
  connection.updated_at = now;
  // A failed save fails the call, because a rotated refresh token held only in memory would be
  // lost.
  if (auto saved = co_await tokens->save_connection(connection); !saved) co_return Error{saved.error()};
  log->info("[Gmail] Token refreshed successfully for {}", provider_id);
  co_return connection;
}

}  // namespace kelo::mcp
