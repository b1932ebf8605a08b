/*
 * Links a brokerage account through the SnapTrade portal in the user's browser.
 * start_snaptrade_connect gets the app credentials and the brokerage user, starts the loopback
 * listener, asks for a portal link that returns to it, and opens that link. It then answers
 * "connecting" at once, while the detached wait_for_broker_connection waits for the listener's one
 * id. The final outcome therefore reaches the window as a snaptrade_broker_connected event, not as
 * the return value. After a success the waiter also calls the resume function, if one was given,
 * and announces each resumed task.
 */
#include "snaptrade/connect_flow.hpp"

#include "core/http_client.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "mcp/token_vault.hpp"
#include "models/ids.hpp"
#include "platform/bridge.hpp"
#include "platform/event_sink.hpp"
#include "snaptrade/callback_server.hpp"
#include "snaptrade/client.hpp"

#include <fmt/format.h>

namespace kelo::snaptrade {

namespace connect_flow_detail {

std::shared_ptr<spdlog::logger> connect_log() { return log::get("kelo_lib::commands::snaptrade"); }

// Splits the time into whole seconds and the nanoseconds left over: 1,700,000,000,250,000,000 ns
// become 1,700,000,000 s and 250,000,000 ns. The unsigned second part relies on a time not before
// 1970.
models::UtcTime utc_now(const Clock& clock) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch()).count();
  return models::UtcTime{ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

void emit(EventSink* app, std::string_view event, const json& payload) { emit_to_window(app, event, payload); }

// The stored user, or a new one registered and stored, under one hold of
// the user lock so two connects never both register.
Task<Result<RegisteredUser>> load_or_register_user(Services& s, TokenVault& tokens, const AppCredentials& app) {
  auto guard = co_await s.user_mutex.lock();
  auto stored = co_await tokens.get_connection("snaptrade_user");
  if (stored && stored->has_value()) {
    auto value = read_connection_json((*stored)->access_token_bytes, "Invalid user data", "Malformed user data");
    if (!value) co_return Error{value.error()};
    co_return RegisteredUser{string_member(*value, "user_id").value_or(""),
                             string_member(*value, "user_secret").value_or("")};
  }
  auto http = build_snaptrade_http_client(s);
  auto user = co_await SnapTradeClient::register_user(s, app.client_id, app.consumer_key, http, new_brokerage_user_id());
  if (!user) co_return Error{user.error()};
  // These two key names are the ones the stored branch above reads back, so both places must
  // change together.
  json text = json{{"user_id", user->user_id}, {"user_secret", user->user_secret}};
  auto created = utc_now(*s.clock);
  auto updated = utc_now(*s.clock);
  auto saved = co_await tokens.save_connection(brokerage_connection("snaptrade_user", body_text(text), created, updated));
  // The new user is handed out only once it is saved; otherwise the next connect would find
  // nothing stored and register another.
  if (!saved) co_return Error{saved.error()};
  connect_log()->info("[SnapTrade] New user registered: {}", text::take_chars(user->user_id, 12));
  co_return std::move(*user);
}

}  // namespace connect_flow_detail

using namespace connect_flow_detail;

// A UUID without its dashes has 32 hex digits, of which the first 16 are kept, so an id is 21
// characters long. One of those digits is the fixed version 4, which leaves 60 random bits.
std::string new_brokerage_user_id() {
  std::string hex;
  for (char c : models::new_uuid_v4()) {
    if (c != '-') hex += c;
  }
  return "kelo-" + hex.substr(0, 16);
}

json portal_request_body(const std::string& broker_slug, const std::string& redirect_url,
                         const std::optional<std::string>& reconnect) {
  json body = json{{"connectionPortalVersion", "v4"},
                   {"connectionType", "trade"},
                   {"customRedirect", redirect_url},
                   {"immediateRedirect", true}};
  // An empty slug leaves the broker member out, so the request names no broker.
  if (!broker_slug.empty()) body["broker"] = broker_slug;
  if (reconnect) body["reconnect"] = *reconnect;
  return body;
}

Task<Result<json>> start_snaptrade_connect(std::shared_ptr<Services> services, std::shared_ptr<TokenVault> tokens,
                                           std::shared_ptr<EventSink> app, ResumeTasks resume,
                                           std::string broker_slug) {
  auto& s = *services;
  auto creds = co_await load_app_credentials(*tokens, "");
  if (!creds) co_return Error{creds.error()};
  auto user = co_await load_or_register_user(s, *tokens, *creds);
  if (!user) co_return Error{user.error()};

  // Must run before the link is requested, because the link's redirect address contains the port
  // and token that are known only once the listener is bound.
  auto listener = co_await start_snaptrade_callback_server(s);
  if (!listener) co_return Error{fmt::format("Failed to start callback server: {}", listener.error())};

  SnapTradeClient client(s, SnapTradeCredentials{creds->client_id, creds->consumer_key, user->user_id, user->user_secret},
                         build_snaptrade_http_client(s));
  std::optional<std::string> reconnect;
  if (!broker_slug.empty()) {
    // A failed listing does not stop the connect; it goes on without a reconnect id. The whole
    // slug must match apart from case: "DEMO" fits "demo" but not "demo-paper". The first match is
    // used.
    if (auto auths = co_await client.list_authorizations()) {
      for (const auto& a : *auths) {
        if (ascii_iequal(a.brokerage_slug, broker_slug)) {
          reconnect = a.id;
          break;
        }
      }
    }
  }
  auto link = co_await client.create_login_link(portal_request_body(broker_slug, listener->redirect_url, reconnect));
  if (!link) co_return Error{fmt::format("Failed to get SnapTrade portal URL: {}", link.error())};

  // This error stands when there is no opener, so that case leaves through the same check as a
  // failed open.
  Status opened = Error{"no browser available"};
  if (s.opener) {
    auto* opener = s.opener.get();
    const std::string& url = *link;
    // Opening runs on the pool so that a slow launch does not hold up this executor. The lambda
    // borrows the opener and the link, which stay alive because the coroutine waits for it here.
    opened = co_await run_blocking(*s.pool, [opener, &url] { return opener->open(url); });
  }
  if (!opened) co_return Error{fmt::format("Failed to open browser: {}", opened.error())};
  connect_log()->info("[SnapTrade] Opened broker portal for '{}', callback on port {}", broker_slug, listener->port);

  auto ex = co_await asio::this_coro::executor;
  // The waiter gets its own share of the services and takes over the receiver, because it goes on
  // running after this coroutine and its locals are gone.
  spawn_detached(ex, wait_for_broker_connection(services, std::move(app), std::move(resume), std::move(listener->ids)));
  co_return json{{"status", "connecting"}};
}

Task<void> wait_for_broker_connection(std::shared_ptr<Services> services, std::shared_ptr<EventSink> app,
                                      ResumeTasks resume, OneShotReceiver<std::string> ids) {
  auto lg = connect_log();
  bool timed_out = false;
  auto id = co_await ids.recv_for(*services->clock, services->connect_wait, &timed_out);
  if (!id) {
    // No id has two causes: the wait ran out, or the channel closed without a value. An empty id
    // is a third case, handled below, in which the portal did come back.
    if (timed_out) {
      lg->warn("[SnapTrade] Broker connection timed out (5 minutes)");
      emit(app.get(), "snaptrade_broker_connected",
           json{{"error", "Connection timed out. Please try again."}, {"success", false}});
    } else {
      lg->error("[SnapTrade] Callback server error (channel closed unexpectedly)");
      emit(app.get(), "snaptrade_broker_connected",
           json{{"error", "Callback server error. Please try again."}, {"success", false}});
    }
    co_return;
  }
  if (id->empty()) {
    // The portal came back without an authorization: nothing was linked.
    lg->warn("[SnapTrade] Broker connection returned no authorization");
    emit(app.get(), "snaptrade_broker_connected",
         json{{"error", "Connection was not completed. Please try again."}, {"success", false}});
    co_return;
  }
  // The id arrived in an HTTP request, so it passes through log_safe for the log line; the event
  // carries it unchanged.
  lg->info("[SnapTrade] Broker connected, authorizationId: {}", text::log_safe(*id));
  emit(app.get(), "snaptrade_broker_connected", json{{"authorization_id", *id}, {"success", true}});
  if (!resume) co_return;
  // Captures the logger and the window handle by value, so the callback stays usable even if it is
  // kept after this coroutine ends.
  auto announce = [lg, app](const std::vector<std::string>& resumed) {
    for (const auto& task : resumed) {
      lg->info("[dep-gate] task={} resumed after SnapTrade broker connect", task);
      emit(app.get(), "task_dependency_resolved", json{{"resolved_by", "snaptrade"}, {"task_id", task}});
    }
  };
  // Runs after the success event, so the window learns of the connection before it hears of any
  // resumed task.
  co_await resume("snaptrade", std::move(announce));
}

}  // namespace kelo::snaptrade
