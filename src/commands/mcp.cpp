// The connection screen's commands besides the OAuth road: the catalogue and
// registry listings, the stored connections, the tools, the health summary
// and the live test, the key and Plaid credentials, and disconnecting.
#include "commands/registry.hpp"
#include "llm/gateway_restart.hpp"
#include "mcp/connection_commands.hpp"
#include "mcp/local_servers.hpp"
#include "mcp/provider_checks.hpp"
#include "mcp/provider_registry.hpp"
#include "mcp/provider_tools.hpp"
#include "mcp/task_resumer.hpp"
#include "mcp/token_vault.hpp"
#include "platform/event_sink.hpp"

namespace kelo::commands {

namespace mcp_commands_detail {

using Gateway = std::shared_ptr<mcp::ToolGateway>;
using Sink = std::optional<std::shared_ptr<EventSink>>;
using Resumer = std::optional<std::shared_ptr<mcp::TaskResumer>>;
using Restart = std::optional<std::shared_ptr<llm::ConfigRestart>>;

// The agent's tools changed: the gateway lets the node's new command list
// through, and the node announces it, after one restart of the gateways.
void tools_changed(const Restart& restart) {
  // Two things can be missing: the optional itself, or the pointer inside it. In either case no
  // restart is requested, and the command that called this keeps its answer.
  if (restart && *restart) (*restart)->schedule();
}

// Turns an unset optional and an empty pointer into the same null. The raw pointer owns nothing;
// it stays valid because the handler keeps its `app` parameter in its frame while the call is
// awaited.
EventSink* sink_of(const Sink& app) { return app ? app->get() : nullptr; }
mcp::TaskResumer* resumer_of(const Resumer& r) { return r ? r->get() : nullptr; }

// Taking the gateway as a shared pointer by value keeps it alive across the suspension, so the
// reference handed to the awaited call stays valid. The other gateway handlers rely on the same
// rule.
Task<Result<json>> test_tool(Gateway gateway, std::string server_name, std::string tool_name, json args) {
  co_return co_await mcp::test_tool(*gateway, std::move(tool_name), std::move(args));
}

// The event sink is optional here, so the test can be started without one and then receives null.
Task<Result<json>> live_test(Gateway gateway, Sink app) {
  co_return co_await mcp::run_mcp_live_test(*gateway, sink_of(app));
}

Task<Result<json>> health_check(Gateway gateway) { co_return co_await mcp::mcp_health_summary(*gateway); }

Task<Result<json>> list_providers(Gateway gateway, std::optional<std::string> query,
                                  std::optional<std::string> category) {
  co_return co_await mcp::list_providers(*gateway, std::move(query), std::move(category));
}

// The lookup finishes without suspending, so passing `provider_id` by reference is enough.
Task<Result<json>> get_provider(std::shared_ptr<mcp::ProviderRegistry> providers, std::string provider_id) {
  co_return mcp::get_provider(*providers, provider_id);
}

// An absent exclude_official means false, so official entries are not left out by default. An
// absent limit or offset is passed on as absent, which leaves their defaults to
// mcp::list_registry.
Task<Result<json>> list_registry(std::shared_ptr<mcp::ProviderRegistry> providers, std::optional<std::string> query,
                                 std::optional<bool> exclude_official, std::optional<std::uint64_t> limit,
                                 std::optional<std::uint64_t> offset) {
  co_return mcp::list_registry(*providers, query, exclude_official.value_or(false), limit, offset);
}

// What of the user's provider list could not be read: the Connections page
// names it, so that no provider of the user's is dropped unsaid.
Task<Result<json>> registry_problems(std::shared_ptr<mcp::ProviderRegistry> providers) {
  co_return json{{"file", providers->user_file().string()}, {"problems", providers->user_file_problems()}};
}

Task<Result<json>> list_servers(std::shared_ptr<TokenVault> tokens) { co_return co_await mcp::list_servers(*tokens); }

// This and connections_status below are separate commands backed by separate functions, despite
// names that differ by one letter; both read from the token vault and need no gateway.
Task<Result<json>> connection_status(std::shared_ptr<TokenVault> tokens) {
  co_return co_await mcp::connection_status(*tokens);
}

Task<Result<json>> connections_status(std::shared_ptr<TokenVault> tokens) {
  co_return co_await mcp::connections_status(*tokens);
}

Task<Result<json>> save_plaid_credentials(Gateway gateway, Resumer resumer, Sink app, std::string client_id,
                                          std::string secret, std::string environment) {
  // The call takes the sink before the resumer, the reverse of this handler's own parameter order.
  co_return co_await mcp::save_plaid_credentials(*gateway, sink_of(app), resumer_of(resumer), std::move(client_id),
                                                 std::move(secret), std::move(environment));
}

Task<Result<json>> save_api_key(Gateway gateway, Resumer resumer, Sink app, std::string name, std::string api_key) {
  co_return co_await mcp::save_api_key(*gateway, sink_of(app), resumer_of(resumer), std::move(name),
                                       std::move(api_key));
}

// The provider id is accepted and narrows nothing.
Task<Result<json>> list_tools(Gateway gateway, std::optional<std::string> provider_id) {
  co_return co_await mcp::list_connected_tools(*gateway);
}

Task<Result<json>> disconnect(Gateway gateway, Restart restart, std::string name) {
  // The restart is requested only after the disconnect has finished and only if it succeeded. A
  // failed disconnect returns its error and leaves the gateways running as they are.
  auto answer = co_await mcp::disconnect_provider(*gateway, std::move(name));
  if (answer) tools_changed(restart);
  co_return answer;
}

// An absent `env` becomes an empty object, so the callee receives an object and not null. This
// handler only adds the server; approving its command is the separate approve_command below.
Task<Result<json>> add_local(Gateway gateway, std::string name, std::string command, std::vector<std::string> args,
                             std::optional<json> env) {
  co_return co_await mcp::add_local_server(*gateway->vault, std::move(name), std::move(command), std::move(args),
                                           env.value_or(json::object()));
}

// Works on the vault held by the gateway, the same one add_local hands its new server to, and
// finds the command by the server's name.
Task<Result<json>> approve_command(Gateway gateway, std::string name) {
  co_return co_await mcp::approve_local_command(*gateway->vault, std::move(name));
}

Task<Result<json>> connect_and_register(Gateway gateway, Restart restart, std::string name) {
  // The counterpart of disconnect: tools are registered first and the restart follows only on
  // success, so a failed connection does not interrupt the gateways.
  auto answer = co_await mcp::connect_and_register(*gateway, std::move(name));
  if (answer) tools_changed(restart);
  co_return answer;
}

Task<Result<json>> tools_detailed(Gateway gateway, std::string name) {
  co_return co_await mcp::tools_detailed(*gateway, std::move(name));
}

}  // namespace mcp_commands_detail

// Names are matched to handler parameters by position, and one "state" entry stands for each
// shared object. Optional ones such as the resumer and the restart are listed like the required
// ones.
void register_mcp_commands(Dispatcher& d) {
  namespace mcd = mcp_commands_detail;
  d.add("mcp_test_tool", {"state", "server_name", "tool_name", "args"}, mcd::test_tool);
  // The event sink is named "app_handle" for this command but "app" for the two credential
  // commands, although all three handlers take the same type.
  d.add("mcp_live_test", {"state", "app_handle"}, mcd::live_test);
  d.add("mcp_health_check", {"state"}, mcd::health_check);
  d.add("mcp_list_providers", {"state", "query", "category"}, mcd::list_providers);
  d.add("mcp_get_provider", {"state", "provider_id"}, mcd::get_provider);
  d.add("mcp_list_registry", {"state", "query", "exclude_official", "limit", "offset"}, mcd::list_registry);
  d.add("mcp_registry_problems", {"state"}, mcd::registry_problems);
  d.add("mcp_list", {"state"}, mcd::list_servers);
  d.add("mcp_connection_status", {"state"}, mcd::connection_status);
  d.add("connections_status", {"state"}, mcd::connections_status);
  // The two "state" entries are the gateway and then the resumer, followed by the sink as "app".
  d.add("mcp_save_plaid_credentials", {"state", "state", "app", "client_id", "secret", "environment"},
        mcd::save_plaid_credentials);
  d.add("mcp_save_api_key", {"state", "state", "app", "name", "api_key"}, mcd::save_api_key);
  d.add("mcp_list_tools", {"state", "provider_id"}, mcd::list_tools);
  // Here the second "state" is the restart and not the resumer, as it is for
  // mcp_connect_and_register; these are the two commands that change the agent's tools through
  // tools_changed.
  d.add("mcp_disconnect_and_unregister", {"state", "state", "name"}, mcd::disconnect);
  d.add("mcp_add_local", {"state", "name", "command", "args", "env"}, mcd::add_local);
  d.add("mcp_approve_command", {"state", "name"}, mcd::approve_command);
  d.add("mcp_connect_and_register", {"state", "state", "name"}, mcd::connect_and_register);
  d.add("mcp_get_tools_detailed", {"state", "name"}, mcd::tools_detailed);
}

}  // namespace kelo::commands
