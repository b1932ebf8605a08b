// The provider authorization commands: starting an OAuth connection, and the
// front-end's two ways of handing the code back.
#include "agent/dependency_gate.hpp"
#include "agent/runner.hpp"
#include "commands/registry.hpp"
#include "llm/gateway_restart.hpp"
#include "mcp/oauth_commands.hpp"
#include "mcp/oauth_flow.hpp"
#include "mcp/provider_registry.hpp"
#include "mcp/provider_tools.hpp"
#include "platform/event_sink.hpp"

namespace kelo::commands {

namespace oauth_commands_detail {

using nlohmann::json;
using Restart = std::optional<std::shared_ptr<llm::ConfigRestart>>;

// Bundles what either way of finishing an authorization needs, so callback and complete_from_poll
// hand over identical handles. The pointers are moved in, while restart is only borrowed for the
// duration of this call. With restart empty or holding a null pointer, tools_changed stays unset
// and no gateway restart is scheduled from here.
mcp::CompletionHandles completion(std::shared_ptr<mcp::OAuthFlow> flow, std::shared_ptr<mcp::ToolGateway> gateway,
                                  std::shared_ptr<agent::RunnerCell> runner, std::shared_ptr<EventSink> app,
                                  const Restart& restart) {
  mcp::CompletionHandles h;
  h.flow = std::move(flow);
  h.gateway = std::move(gateway);
  h.app = std::move(app);
  // The new tools reach the agent's gateway after one restart of the gateways.
  if (restart && *restart) h.tools_changed = [r = *restart] { r->schedule(); };
  // The closure owns its share of the runner cell, so the cell stays alive for as long as the
  // handles can still resume tasks waiting on the provider.
  h.resume = [runner = std::move(runner)](std::string provider_id, mcp::AnnounceResumed announce) {
    return agent::resume_and_announce(runner, std::move(provider_id), std::move(announce));
  };
  return h;
}

Task<Result<json>> start(std::shared_ptr<mcp::OAuthFlow> flow, std::shared_ptr<mcp::ProviderRegistry> registry,
                         std::string service) {
  co_return co_await mcp::oauth_start(std::move(flow), std::move(registry), std::move(service));
}

Task<Result<json>> callback(std::shared_ptr<mcp::OAuthFlow> flow, std::shared_ptr<mcp::ToolGateway> gateway,
                            std::shared_ptr<agent::RunnerCell> runner, Restart restart,
                            std::shared_ptr<EventSink> app, std::string code, std::string state_param) {
  // completion runs to its end before the awaited call begins, and restart lives in this
  // coroutine's frame, so passing it by reference is sound.
  co_return co_await mcp::mcp_oauth_callback(completion(std::move(flow), std::move(gateway), std::move(runner),
                                                        std::move(app), restart),
                                             std::move(code), std::move(state_param));
}

// The state comes before the code here, the reverse of callback. Both are plain strings, so a
// swapped pair would still compile.
Task<Result<json>> complete_from_poll(std::shared_ptr<mcp::OAuthFlow> flow, std::shared_ptr<mcp::ToolGateway> gateway,
                                      std::shared_ptr<agent::RunnerCell> runner, Restart restart,
                                      std::shared_ptr<EventSink> app, std::string oauth_state, std::string code) {
  co_return co_await mcp::oauth_complete_from_poll(
      completion(std::move(flow), std::move(gateway), std::move(runner), std::move(app), restart), std::move(oauth_state),
      std::move(code));
}

}  // namespace oauth_commands_detail

void register_oauth_commands(Dispatcher& d) {
  namespace ocd = oauth_commands_detail;
  // Each name list follows its handler's parameters by position, with "state" for a shared service
  // and "app" for the event sink. Both start commands run the same handler and differ only in what
  // they call the service argument.
  d.add("oauth_start", {"state", "state", "service"}, ocd::start);
  d.add("mcp_oauth_start", {"state", "state", "provider_id"}, ocd::start);
  d.add("mcp_oauth_callback", {"state", "state", "state", "state", "app", "code", "state_param"}, ocd::callback);
  d.add("oauth_complete_from_poll", {"state", "state", "state", "state", "app", "oauth_state", "code"},
        ocd::complete_from_poll);
}

}  // namespace kelo::commands
