/*
 * Runs both ends of a provider sign-in as coroutines that return JSON or an error. The start
 * resolves the service in the registry, then has the flow use the catalogue's client or discover
 * one. The end gives the state and code back to the flow, which yields the provider id; tool
 * registration comes next, and the announcements and resumed tasks only after it. Both completion
 * commands share register_or_forget, which decides whether a connection whose tools fail to
 * register is kept, and the redirect listener is wired to the polling command.
 */
#include "mcp/oauth_commands.hpp"

#include "core/logging.hpp"
#include "core/text.hpp"
#include "mcp/oauth_flow.hpp"
#include "mcp/oauth_redirect_listener.hpp"
#include "mcp/provider_registry.hpp"
#include "mcp/provider_tools.hpp"
#include "mcp/token_vault.hpp"
#include "models/providers.hpp"
#include "platform/event_sink.hpp"

namespace kelo::mcp {

namespace oauth_commands_detail {

using nlohmann::json;

std::shared_ptr<spdlog::logger> commands_log() { return log::get("kelo_lib::commands::oauth"); }

// Without an event sink this does nothing, so callers need not test `app` themselves.
void emit(const CompletionHandles& h, std::string_view event, const json& payload) {
  if (h.app) h.app->emit(event, payload);
}

json success(const std::string& provider_id) { return json{{"provider_id", provider_id}, {"success", true}}; }

// The provider's tools registered. A remote provider whose server lists none
// (its discovery or listing failed) is not left connected: its session goes,
// and so does its connection, or the earlier one it replaced comes back.
// `forgotten` tells the two failures apart.
struct Registration {
  // A default Registration means success, which is why the strict path can return an empty one.
  Status status = ok();
  bool forgotten = false;
};
// Runs after the flow has finished the callback. Unknown and non-remote providers take the lenient
// path: a failure goes out in `status` with `forgotten` false and nothing is rolled back. A remote
// provider is registered strictly, and a failure there undoes the connection.
Task<Registration> register_or_forget(const CompletionHandles& h, const std::string& provider_id) {
  auto entry = h.gateway->providers->get(provider_id);
  if (!entry || entry->transport != models::Transport::RemoteHttp) {
    (void)h.flow->take_replaced(provider_id);
    // A named local, not a temporary in the co_await expression: g++ 12
    // destroys such temporaries twice.
    Status registered = co_await register_provider_tools(provider_id, *h.gateway);
    Registration out;
    out.status = std::move(registered);
    co_return out;
  }
  auto registered = co_await register_provider_tools_strict(provider_id, *h.gateway);
  // Taken before the outcome is looked at, so a successful registration also claims the earlier
  // connection and lets it go.
  auto earlier = h.flow->take_replaced(provider_id);
  if (registered) co_return Registration{};
  // The stop comes before the stored connection changes, so that what ran for the failed one is
  // not carried over to the one put back.
  co_await h.gateway->workers->stop(provider_id);
  if (earlier) {
    // A reconnect that fails leaves the connection that worked as it was.
    (void)co_await h.gateway->token_vault->save_connection(std::move(*earlier));
    // A failure here is only logged: the caller gets the error of the new connection, which is
    // what the user just tried.
    Status restored = co_await register_provider_tools(provider_id, *h.gateway);
    if (!restored) commands_log()->warn("[OAuth] The earlier connection of {} lists no tools: {}", provider_id, restored.error());
  } else {
    (void)co_await h.gateway->token_vault->delete_connection(provider_id);
  }
  Registration out;
  out.status = Error{registered.error()};
  // True for both rollbacks, also when the earlier connection came back: it says that the new one
  // was not kept.
  out.forgotten = true;
  co_return out;
}

}  // namespace oauth_commands_detail

namespace ocd = oauth_commands_detail;

// `service` may be an alias, so the flow is always given the entry's own provider_id; the later
// callback then answers with that id too.
Task<Result<nlohmann::json>> oauth_start(std::shared_ptr<OAuthFlow> flow, std::shared_ptr<ProviderRegistry> registry,
                                         std::string service) {
  auto log = ocd::commands_log();
  log->info("[OAuth] oauth_start called for service={}", service);
  auto entry = registry->get(service);
  if (!entry) co_return Error{"Provider " + service + " not found in registry"};
  Result<StartedAuthorization> started = Error{""};
  // A catalogue client is used when its authorization address is known, or when there is no MCP
  // address to discover from. So an entry with a client_id and an mcp_url but no auth_url goes to
  // discovery, and one with no client_id and no mcp_url ends in the error below.
  if (entry->auth.client_id && (entry->auth.auth_url || !entry->mcp_url)) {
    log->info("[OAuth] Using catalog credentials for {} (canonical: {})", service, entry->provider_id);
    started = co_await flow->start_oauth_flow(entry->provider_id);
  } else if (entry->mcp_url) {
    log->info("[OAuth] Using MCP discovery for {} ({})", service, *entry->mcp_url);
    started = co_await flow->discover_and_register_client(entry->provider_id, *entry->mcp_url);
  } else {
    started = Error{"Provider " + service + " (canonical: " + entry->provider_id + ") has no credentials and no MCP URL"};
  }
  if (!started) {
    log->error("[OAuth] OAuth flow failed for {}: {}", service, started.error());
    co_return Error{started.error()};
  }
  log->info("[OAuth] oauth_start success for {} (canonical: {})", service, entry->provider_id);
  co_return ocd::json{{"auth_url", started->auth_url},
                      {"provider_name", entry->display_name},
                      {"scopes", entry->auth.scopes},
                      {"state", started->state}};
}

// `h` is taken by reference and the announcer refers to both parameters, so the caller must keep
// `h` alive until this task ends. Awaiting the resume keeps `provider_id` in the coroutine frame
// for as long as the announcer can be called.
Task<void> emit_dependency_resolved(const CompletionHandles& h, std::string provider_id) {
  if (!h.resume) co_return;
  auto announce = [&h, &provider_id](const std::vector<std::string>& resumed) {
    for (const auto& task_id : resumed) {
      ocd::commands_log()->info("[dep-gate] Emitting task_dependency_resolved for task={}", task_id);
      ocd::emit(h, "task_dependency_resolved", ocd::json{{"resolved_by", provider_id}, {"task_id", task_id}});
    }
  };
  co_await h.resume(provider_id, announce);
}

// A failed registration ends this command only when the connection was rolled back. Otherwise the
// failure is logged, tools_changed is skipped, and the waiting tasks still resume with a success
// reply.
Task<Result<nlohmann::json>> mcp_oauth_callback(CompletionHandles h, std::string code, std::string state_param) {
  auto log = ocd::commands_log();
  // Only the first 8 characters of the state go to the log, enough to match entries without
  // writing the whole value.
  log->info("[OAuth] mcp_oauth_callback called: state={}", text::take_chars(state_param, 8));
  auto done = co_await h.flow->handle_callback(state_param, std::move(code));
  if (!done) {
    log->error("[OAuth] handle_callback failed: {}", done.error());
    co_return Error{done.error()};
  }
  const std::string provider_id = *done;
  log->info("[OAuth] Callback success for provider={}", provider_id);
  if (auto registered = co_await ocd::register_or_forget(h, provider_id); !registered.status) {
    log->error("[OAuth] Tool registration failed for {}: {}", provider_id, registered.status.error());
    if (registered.forgotten) co_return Error{"Tool registration failed: " + registered.status.error()};
  } else if (h.tools_changed) {
    h.tools_changed();
  }
  co_await emit_dependency_resolved(h, provider_id);
  co_return ocd::success(provider_id);
}

// Unlike the callback command, this one fails on every registration error, forgotten or not, so
// that no event claims a connection without tools and no task resumes for it.
Task<Result<nlohmann::json>> oauth_complete_from_poll(CompletionHandles h, std::string oauth_state,
                                                      std::string code, std::optional<std::string> iss) {
  auto log = ocd::commands_log();
  log->info("[OAuth] oauth_complete_from_poll: state={}...", text::take_chars(oauth_state, 8));
  auto done = co_await h.flow->handle_callback(oauth_state, std::move(code), std::move(iss));
  if (!done) {
    log->error("[OAuth] handle_callback (poll) failed: {}", done.error());
    co_return Error{done.error()};
  }
  const std::string provider_id = *done;
  log->info("[OAuth] Poll callback success for provider={}", provider_id);
  // Connected means its tools are there: announced only once they are.
  if (auto registered = co_await ocd::register_or_forget(h, provider_id); !registered.status) {
    log->error("Failed to register tools for {}: {}", provider_id, registered.status.error());
    co_return Error{"Tool registration failed: " + registered.status.error()};
  }
  log->info("[OAuth] Tools registered for {}", provider_id);
  ocd::emit(h, "oauth_connected", ocd::json{{"service", provider_id}});
  ocd::emit(h, "mcp_auto_provisioned", ocd::json{{"server", provider_id}});
  ocd::emit(h, "mcp_connection_status_changed", ocd::json{{"provider_id", provider_id}, {"status", "connected"}});
  if (h.tools_changed) h.tools_changed();
  co_await emit_dependency_resolved(h, provider_id);
  co_return ocd::success(provider_id);
}

// The closures lock their weak pointers on each call, so a redirect arriving after the flow is
// gone is answered as unknown or "shutting down" instead of keeping the flow alive.
void attach_redirect_listener(OAuthRedirectListener& listener, CompletionHandles h) {
  std::weak_ptr<OAuthFlow> flow = h.flow;
  std::weak_ptr<ToolGateway> gateway = h.gateway;
  StateKnown known = [flow](std::string state) -> Task<bool> {
    auto f = flow.lock();
    if (!f) co_return false;
    co_return co_await f->has_pending(std::move(state));
  };
  CompleteAuthorization complete = [flow, gateway, resume = h.resume, app = h.app, changed = h.tools_changed](
                                       std::string state, std::string code,
                                       std::optional<std::string> iss) -> Task<Result<std::string>> {
    // The locked pointers move on into the completion's own parameter, which keeps flow and
    // gateway alive until the exchange and the registration are over.
    CompletionHandles held{flow.lock(), gateway.lock(), resume, app, changed};
    if (!held.flow || !held.gateway) co_return Error{"shutting down"};
    auto done = co_await oauth_complete_from_poll(std::move(held), std::move(state), std::move(code), std::move(iss));
    if (!done) co_return Error{done.error()};
    // A successful completion always carries provider_id as text, so this read cannot throw.
    co_return (*done)["provider_id"].get<std::string>();
  };
  listener.set_handlers(std::move(known), std::move(complete));
}

}  // namespace kelo::mcp
