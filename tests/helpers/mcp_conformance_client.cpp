// The client the MCP conformance suite drives: started once per scenario with
// the scenario's server address as its last argument (and the scenario's name
// and context in MCP_CONFORMANCE_SCENARIO / MCP_CONFORMANCE_CONTEXT), it
// connects to that server exactly as a user's provider is connected: the
// server becomes a remote provider of the user's catalogue file, the
// connection commands connect it (a server that asks for authorization is
// authorized through OAuthFlow and the loopback redirect listener, the
// browser's step done by fetching the authorization address and following its
// redirect), and each registered tool is called through the handler the
// agent's dispatch calls. Exit status 0 when the
// server was connected and every tool call succeeded.
#include "core/http_client.hpp"
#include "core/logging.hpp"
#include "fakes/test_runtime.hpp"
#include "mcp/connection_commands.hpp"
#include "mcp/oauth_commands.hpp"
#include "mcp/oauth_flow.hpp"
#include "mcp/oauth_redirect_listener.hpp"
#include "mcp/provider_registry.hpp"
#include "mcp/provider_tools.hpp"
#include "mcp/token_refresh.hpp"
#include "mcp/token_vault.hpp"
#include "safety/sentinel.hpp"
#include "skills/registry.hpp"
#include "fakes/fake_gateway.hpp"
#include "vault/vault_fixture.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

using nlohmann::json;
using namespace kelo;

constexpr const char* kProvider = "conformance";

// Arguments a tool's schema asks for: a value of each required property's type.
json arguments_for(const json& schema) {
  json args = json::object();
  if (!schema.is_object()) return args;
  auto props = schema.value("properties", json::object());
  for (const auto& name : schema.value("required", json::array())) {
    if (!name.is_string()) continue;
    std::string type = props.value(name.get<std::string>(), json::object()).value("type", "string");
    json value = "test";
    if (type == "number" || type == "integer") value = 1;
    else if (type == "boolean") value = true;
    else if (type == "object") value = json::object();
    else if (type == "array") value = json::array();
    args[name.get<std::string>()] = value;
  }
  return args;
}

void print_log(const std::filesystem::path& dir) {
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(f.path());
    std::cerr << in.rdbuf();
  }
}

http::ClientOptions browser_options() {
  http::ClientOptions o;
  o.timeout = std::chrono::seconds(20);
  return o;
}

// The authorization server the MCP server's protected-resource metadata
// names, as the user who registered a client there knows it.
std::optional<std::string> registered_with(const std::string& server_url) {
  asio::thread_pool pool(1);
  http::HttpClient client(pool, browser_options());
  for (const auto& address : mcp::resource_metadata_candidates(server_url, std::nullopt)) {
    http::Request get;
    get.url = address;
    auto got = client.send_blocking(get);
    if (!got || !got->success()) continue;
    if (auto metadata = mcp::read_resource_metadata(got->body)) return metadata->authorization_servers.front();
  }
  return std::nullopt;
}

struct Client {
  test::VaultFolder folder;
  test::TestRuntime rt;
  std::shared_ptr<Clock> clock = make_system_clock(rt.rt.executor());
  std::shared_ptr<VaultCell> cell;
  std::shared_ptr<TokenVault> tokens;
  std::shared_ptr<mcp::ProviderRegistry> registry;
  std::shared_ptr<mcp::ToolSetContext> context = std::make_shared<mcp::ToolSetContext>();
  std::shared_ptr<mcp::ToolGateway> gateway = std::make_shared<mcp::ToolGateway>();
  std::shared_ptr<mcp::OAuthFlow> flow;
  std::shared_ptr<mcp::OAuthRedirectListener> listener;
  std::shared_ptr<http::HttpClient> browser;
  std::uint16_t port;
  std::promise<Result<std::string>> completed;
  std::atomic<bool> completed_once{false};

  Client(const std::string& server_url, const json& scenario_context) : port(test::free_port()) {
    auto v = open_vault_at_startup(folder.options());
    if (!v) throw std::runtime_error(v.error());
    cell = std::make_shared<VaultCell>(std::move(*v));
    tokens = new_token_vault(cell);

    // The server as the user adds a remote provider of their own.
    json auth{{"authType", "oauth2"}, {"scopes", json::array()}};
    if (scenario_context.contains("client_id")) auth["clientId"] = scenario_context["client_id"];
    if (scenario_context.contains("client_secret")) auth["clientSecret"] = scenario_context["client_secret"];
    // A client the user registered themselves, with Kelo's loopback address,
    // at the authorization server they registered it with (the one the
    // scenario's server names).
    if (scenario_context.contains("client_id")) {
      auth["redirectUri"] = "http://localhost:" + std::to_string(port) + "/oauth/callback";
      if (auto issuer = registered_with(server_url)) auth["issuer"] = *issuer;
    }
    json entry{{"providerId", kProvider},   {"displayName", "Conformance"}, {"description", "conformance server"},
               {"category", "dev"},          {"iconSlug", kProvider},       {"auth", auth},
               {"transport", "remote_http"}, {"mcpUrl", server_url}};
    const auto user_file = folder.home / std::string(mcp::kUserProviderFile);
    std::ofstream(user_file) << json::array({entry}).dump();
    registry = std::make_shared<mcp::ProviderRegistry>("[]", user_file);
    registry->load();

    context->clock = clock;
    context->mcp_http = std::make_shared<http::HttpClient>(rt.rt.blocking_pool());
    context->token_http = std::make_shared<http::HttpClient>(rt.rt.blocking_pool());
    context->compiled_catalogue = "[]";
    context->provider_file = user_file;
    gateway->providers = registry;
    gateway->token_vault = tokens;
    gateway->vault = cell;
    gateway->workers = std::make_shared<mcp::WorkerManager>();
    gateway->skills = std::make_shared<skills::SkillRegistryCell>();
    gateway->sentinel = std::make_shared<safety::SentinelCell>(safety::Sentinel(safety::PolicyConfig{}, clock));
    gateway->context = context;

    mcp::OAuthSettings settings;
    settings.listener_port = port;
    flow = std::make_shared<mcp::OAuthFlow>(registry, tokens, clock, rt.rt.blocking_pool(), settings);
    mcp::RedirectListenerOptions lo;
    lo.executor = rt.rt.executor();
    lo.clock = clock;
    lo.port = port;
    listener = std::make_shared<mcp::OAuthRedirectListener>(lo);
    flow->set_redirect_listener(listener);
    mcp::attach_redirect_listener(*listener, handles());
    context->refresh_remote_token = [r = mcp::new_token_refresher(registry, tokens, clock, rt.rt.blocking_pool())](
                                        std::string id, std::string rejected) {
      return mcp::fresh_access_token(r, std::move(id), std::move(rejected));
    };
    context->wider_scope_requested = [f = std::weak_ptr<mcp::OAuthFlow>(flow)](const std::string& id,
                                                                            const std::string& scope) {
      if (auto held = f.lock()) held->request_wider_scope(id, scope);
    };
    browser = std::make_shared<http::HttpClient>(rt.rt.blocking_pool(), browser_options());
  }
  ~Client() { listener->set_in_use(false); }

  mcp::CompletionHandles handles() { return mcp::CompletionHandles{flow, gateway, {}, nullptr, {}}; }

  // The browser: the authorization address answers with a redirect (the
  // suite's server signs in at once), whose target is the loopback listener.
  Status authorize(const std::string& auth_url) {
    http::Request get;
    get.url = auth_url;
    auto answered = rt.run(browser->send(std::move(get)));
    if (!answered) return Error{"authorization request failed: " + answered.error()};
    auto location = answered->header("location");
    if (!location) return Error{"authorization answered " + http::status_line(answered->status) + " without a redirect"};
    http::Request back;
    back.url = *location;
    auto page = rt.run(browser->send(std::move(back)));
    if (!page) return Error{"redirect target unreachable: " + page.error()};
    if (!page->success()) return Error{"redirect target answered " + http::status_line(page->status) + ": " + page->body};
    return ok();
  }

  // The connect: a connection without credentials first, as the Connections
  // page does for a server that asks for none; a server that asks for
  // authorization is authorized through the OAuth road.
  Status connect() {
    auto tried = rt.run(mcp::save_api_key(*gateway, nullptr, nullptr, kProvider, ""));
    if (!tried) return Error{tried.error()};
    if (rt.run(gateway->workers->session(kProvider))) return ok();
    (void)rt.run(tokens->delete_connection(kProvider));
    auto started = rt.run(mcp::oauth_start(flow, registry, kProvider));
    if (!started) return Error{"oauth_start: " + started.error()};
    if (Status s = authorize((*started)["auth_url"].get<std::string>()); !s) return s;
    if (!rt.run(gateway->workers->session(kProvider))) return Error{"no session after authorization"};
    return ok();
  }

  Status authorize_again() {
    auto started = rt.run(mcp::oauth_start(flow, registry, kProvider));
    if (!started) return Error{"oauth_start: " + started.error()};
    return authorize((*started)["auth_url"].get<std::string>());
  }

  int run() {
    if (Status connected = connect(); !connected) {
      std::cerr << "connect failed: " << connected.error() << "\n";
      return 1;
    }
    int failures = 0;
    for (const auto& name : gateway->skills->registry.tool_names()) {
      auto schema = gateway->skills->registry.tool_parameters(name).value_or(json::object());
      auto result = rt.run(skills::find_tool(*gateway->skills, name, arguments_for(schema)));
      if (!result && result.error().find("connect the provider again") != std::string::npos) {
        // The user connects again once, granting the wider permission.
        std::cerr << "tool " << name << ": " << result.error() << "\n";
        if (Status again = authorize_again(); !again) {
          std::cerr << "connect again failed: " << again.error() << "\n";
        } else {
          result = rt.run(skills::find_tool(*gateway->skills, name, arguments_for(schema)));
        }
      }
      if (!result) {
        std::cerr << "tool " << name << " failed: " << result.error() << "\n";
        ++failures;
        continue;
      }
      std::cout << "tool " << name << ": " << result->dump() << "\n";
    }
    (void)rt.run(mcp::disconnect_provider(*gateway, kProvider));
    return failures == 0 ? 0 : 1;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <server url>\n", argv[0]);
    return 2;
  }
  const std::string url = argv[argc - 1];
  const char* scenario = std::getenv("MCP_CONFORMANCE_SCENARIO");
  json context = json::object();
  if (const char* text = std::getenv("MCP_CONFORMANCE_CONTEXT")) {
    context = json::parse(text, nullptr, false);
    if (!context.is_object()) context = json::object();
  }
  std::cerr << "scenario " << (scenario ? scenario : "(none)") << " at " << url << "\n";
  test::TempDir logs;
  int rc = 1;
  {
    auto guard = log::init(logs.path(), *log::Filter::parse("debug"));
    try {
      Client client(url, context);
      rc = client.run();
    } catch (const std::exception& e) {
      std::cerr << "client failed: " << e.what() << "\n";
    }
  }
  print_log(logs.path());
  return rc;
}
