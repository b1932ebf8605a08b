#pragma once
// The bodies of the front-end's OAuth commands. The start looks the provider
// up and takes the catalogue's client or discovery. The end of a provider
// authorization: the code exchanged and the connection
// stored (OAuthFlow::handle_callback), the provider's tools registered, the
// tasks that waited for the provider resumed and announced. Two ways in: the
// front-end's callback command, and its polling one (which the local redirect
// listener takes too), the latter also announcing the connection itself.
#include "core/result.hpp"
#include "core/runtime.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelo {
class EventSink;
}

namespace kelo::mcp {

class OAuthFlow;
class OAuthRedirectListener;
class ProviderRegistry;
struct ToolGateway;

// Resumes the tasks waiting for a provider and hands their ids to the
// announcer, under the runner's lock the whole time.
using AnnounceResumed = std::function<void(const std::vector<std::string>& resumed)>;
using ResumeWaiting = std::function<Task<void>(std::string provider_id, AnnounceResumed announce)>;

struct CompletionHandles {
  std::shared_ptr<OAuthFlow> flow;
  std::shared_ptr<ToolGateway> gateway;
  ResumeWaiting resume;
  std::shared_ptr<EventSink> app;
  // Called once a completed connection registered its tools, so that the
  // agent's gateway takes the new command list; may be empty.
  std::function<void()> tools_changed;
};

// {"auth_url", "provider_name", "scopes", "state"}; `service` is an id or an
// alias.
Task<Result<nlohmann::json>> oauth_start(std::shared_ptr<OAuthFlow> flow, std::shared_ptr<ProviderRegistry> registry,
                                         std::string service);

// One `task_dependency_resolved` per resumed task.
Task<void> emit_dependency_resolved(const CompletionHandles& h, std::string provider_id);

// {"provider_id", "success": true}, or the failure's message.
Task<Result<nlohmann::json>> mcp_oauth_callback(CompletionHandles h, std::string code, std::string state_param);
Task<Result<nlohmann::json>> oauth_complete_from_poll(CompletionHandles h, std::string oauth_state,
                                                      std::string code, std::optional<std::string> iss = std::nullopt);

// The listener completes what it receives as the polling command does; it
// holds the flow and the gateway weakly (the flow holds the listener).
void attach_redirect_listener(OAuthRedirectListener& listener, CompletionHandles h);

}  // namespace kelo::mcp
