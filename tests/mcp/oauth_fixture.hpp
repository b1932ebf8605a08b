/*
 * Assembles the OAuth flow in one process for the tests: OAuthFixture builds the vault, catalogue,
 * flow, listener and tool gateway, and its helpers run the coroutines to completion on the test
 * runtime. A typical sign-in is start, then authorize with the returned auth_url, then callback or
 * poll with the state and code that came back. The flow and the gateway share one registry and
 * token vault, and the flow and the listener one manual clock, so a change to the catalogue or the
 * time reaches both. RemoteRig builds on this for a provider whose tools sit behind an MCP server.
 */
#pragma once
// The OAuth flow over a real vault file, a small catalogue whose providers
// point at the loopback provider fake, the manual clock, the redirect
// listener on a free port, recorded events and a stand-in for the agent
// runner's resumption.
#include "core/http_client.hpp"
#include "fakes/fake_gateway.hpp"
#include "fakes/provider_server.hpp"
#include "fakes/test_runtime.hpp"
#include "mcp/oauth_commands.hpp"
#include "mcp/oauth_flow.hpp"
#include "mcp/oauth_redirect_listener.hpp"
#include "mcp/provider_catalog_data.hpp"
#include "mcp/provider_registry.hpp"
#include "mcp/provider_tools.hpp"
#include "mcp/token_refresh.hpp"
#include "mcp/token_vault.hpp"
#include "safety/sentinel.hpp"
#include "skills/registry.hpp"
#include "support/recording_sink.hpp"
#include "vault/vault_fixture.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace kelo::test {

using nlohmann::json;

// One catalogue entry with every field the reader needs.
inline json oauth_provider_entry(std::string id, json auth, std::optional<std::string> mcp_url = std::nullopt,
                           std::string transport = "stdio") {
  json e{{"providerId", id},     {"displayName", id + " display"}, {"description", "d"}, {"category", "dev"},
         {"iconSlug", id},       {"auth", std::move(auth)},        {"transport", transport}};
  if (mcp_url) e["mcpUrl"] = *mcp_url;
  return e;
}

// The tasks each provider's connection would resume, as the runner answers.
struct FakeResumption {
  std::mutex m;
  std::map<std::string, std::vector<std::string>> waiting;
  std::vector<std::string> asked;

  // The returned callable holds a pointer to this object, which therefore has to outlive the
  // handles made from it.
  mcp::ResumeWaiting seam() {
    return [this](std::string provider_id, mcp::AnnounceResumed announce) -> Task<void> {
      std::vector<std::string> resumed;
      {
        std::lock_guard lk(m);
        asked.push_back(provider_id);
        // Taking the list leaves an empty one behind, so a second connection of the same provider
        // resumes nothing. The lock ends with this block, before announce runs code from outside.
        if (auto it = waiting.find(provider_id); it != waiting.end()) resumed = std::exchange(it->second, {});
      }
      announce(resumed);
      co_return;
    };
  }
};

inline std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Members are destroyed in reverse order, so the fixture lets go of the gateway, listener and flow
// before the runtime, vault cell and folder they use.
struct OAuthFixture {
  VaultFolder folder;
  std::shared_ptr<VaultCell> cell;
  std::shared_ptr<TokenVault> tokens;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  TestRuntime rt;
  ProviderServer provider;
  std::string catalogue_text;
  std::shared_ptr<mcp::ProviderRegistry> registry;
  std::shared_ptr<mcp::OAuthFlow> flow;
  std::shared_ptr<mcp::OAuthRedirectListener> listener;
  std::shared_ptr<mcp::ToolGateway> gateway = std::make_shared<mcp::ToolGateway>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  FakeResumption resumption;
  std::uint16_t listener_port = free_port();

  // The default of 30 seconds keeps ordinary exchanges clear of the limit; a test of a stalled
  // endpoint passes a short one such as 300 ms.
  explicit OAuthFixture(std::chrono::milliseconds exchange_timeout = std::chrono::seconds(30)) {
    auto v = open_vault_at_startup(folder.options());
    // The ASSERT macros return from a void function and cannot be used in a constructor, hence
    // EXPECT.
    EXPECT_TRUE(v);
    cell = std::make_shared<VaultCell>(std::move(*v));
    tokens = new_token_vault(cell);
    // Creates the registry, so it has to run before the flow is built with it.
    set_catalogue(default_catalogue());
    mcp::OAuthSettings settings;
    settings.cloud_api_base = "https://cloud.test";
    // The flow writes this port into the redirect URI and the listener is opened on it, so both
    // must be given the same number.
    settings.listener_port = listener_port;
    settings.discovery_timeout = std::chrono::seconds(10);
    settings.exchange_timeout = exchange_timeout;
    flow = std::make_shared<mcp::OAuthFlow>(registry, tokens, clock, rt.rt.blocking_pool(), settings);
    mcp::RedirectListenerOptions lo;
    lo.executor = rt.rt.executor();
    lo.clock = clock;
    lo.port = listener_port;
    listener = std::make_shared<mcp::OAuthRedirectListener>(lo);
    flow->set_redirect_listener(listener);
    // The handles copy the gateway pointer, not its contents, so the fields filled in below are
    // still seen by the listener. Replacing the gateway pointer later would leave the listener
    // with the old one.
    mcp::attach_redirect_listener(*listener, handles());

    auto context = std::make_shared<mcp::ToolSetContext>();
    context->clock = clock;
    context->gmail_http = std::make_shared<http::HttpClient>(rt.rt.blocking_pool());
    context->plaid_http = std::make_shared<http::HttpClient>(rt.rt.blocking_pool());
    context->token_http = std::make_shared<http::HttpClient>(rt.rt.blocking_pool());
    context->compiled_catalogue = catalogue_text;
    context->provider_file = folder.home / "mcp_providers.json";
    gateway->providers = registry;
    gateway->token_vault = tokens;
    gateway->vault = cell;
    gateway->workers = std::make_shared<mcp::WorkerManager>();
    gateway->skills = std::make_shared<skills::SkillRegistryCell>();
    gateway->context = context;
  }
  // The listener's completion handles can call back into this fixture, so it is told that it is no
  // longer in use before any member is destroyed.
  ~OAuthFixture() { listener->set_in_use(false); }

  json catalogue_auth(std::optional<std::string> auth_url = std::nullopt) const {
    return json{{"authType", "oauth2"},
                {"authUrl", auth_url.value_or(provider.authorize_url())},
                {"tokenUrl", provider.token_url()},
                {"scopes", {"repo", "read:user"}},
                {"clientId", "catalogue-client"},
                {"clientSecret", "catalogue-secret"},
                {"extraAuthParams", {{"access_type", "offline"}}}};
  }

  json default_catalogue() const {
    json basic = catalogue_auth();
    basic["tokenAuthMethod"] = "client_secret_basic";
    json google = catalogue_auth();
    google["redirectUri"] = "https://app.test/back";
    json keyed{{"authType", "apiKey"}, {"scopes", json::array()}, {"clientId", "c"}};
    json dyn{{"authType", "none"}, {"scopes", {"cat-scope"}}, {"tokenAuthMethod", "client_secret_basic"}};
    json bare{{"authType", "oauth2"}, {"scopes", json::array()}};
    // Tests reach entries by position: 0 is acme and 4 is dyn. A new entry belongs at the end.
    return json::array({oauth_provider_entry("acme", catalogue_auth()), oauth_provider_entry("acme-basic", basic),
                        oauth_provider_entry("google-workspace", google), oauth_provider_entry("keyed", keyed),
                        oauth_provider_entry("dyn", dyn, provider.base_url() + "/mcp/v1?x=1", "remote_http"),
                        oauth_provider_entry("bare", bare)});
  }

  // Replaces the catalogue (the registry instance stays the one the flow holds).
  void set_catalogue(const json& entries) {
    // The temporary stream closes at the end of this statement, so the file is complete before
    // load reads it.
    std::ofstream(folder.home / "mcp_providers.json") << entries.dump();
    if (!registry) {
      catalogue_text = "[]";
      registry = std::make_shared<mcp::ProviderRegistry>(catalogue_text, folder.home / "mcp_providers.json");
    }
    registry->load();
  }

  // The "dyn" provider's tools served for real: its address is the fake's
  // MCP endpoint, which takes the first token the exchange issues.
  void serve_dyn_tools() {
    auto entries = default_catalogue();
    entries[4]["mcpUrl"] = provider.mcp->url(provider.server);
    set_catalogue(entries);
    // access-1 is the first token the fake issues, so this suits a fixture on which no exchange
    // has run yet.
    provider.mcp->accept_token("access-1");
    auto served = std::make_shared<mcp::ToolSetContext>(*gateway->context);
    served->mcp_http = std::make_shared<http::HttpClient>(rt.rt.blocking_pool());
    gateway->context = served;
    gateway->sentinel = std::make_shared<safety::SentinelCell>(safety::Sentinel(safety::PolicyConfig{}, clock));
  }

  mcp::CompletionHandles handles() {
    return mcp::CompletionHandles{flow, gateway, resumption.seam(), sink, [this] { ++tools_changes; }};
  }
  // How often a completion said the agent's tools changed.
  int tools_changes = 0;

  Result<json> start(const std::string& service) { return rt.run(mcp::oauth_start(flow, registry, service)); }
  std::size_t pending() { return rt.run(flow->pending_count()); }
  Result<std::string> callback(const std::string& state, const std::string& code) {
    return rt.run(flow->handle_callback(state, code));
  }
  Result<json> poll(const std::string& state, const std::string& code) {
    return rt.run(mcp::oauth_complete_from_poll(handles(), state, code));
  }

  // The browser's round trip at the provider: the code and state the
  // redirect carries.
  struct Returned {
    std::string location;
    std::string code;
    std::string state;
  };
  // A redirect that lacks a code or state gives an empty string for it; callers that care assert
  // on it themselves.
  Returned authorize(const std::string& auth_url) {
    Returned r;
    r.location = provider.authorize(auth_url);
    auto q = r.location.find('?');
    auto pairs = form_pairs(q == std::string::npos ? "" : r.location.substr(q + 1));
    r.code = pairs["code"];
    r.state = pairs["state"];
    return r;
  }

  // Tells two outcomes apart: a failed vault read fails the test, while an absent connection is an
  // ordinary empty result.
  std::optional<models::UserConnection> stored(const std::string& id) {
    auto got = rt.run(tokens->get_connection(id));
    EXPECT_TRUE(got);
    return got ? *got : std::nullopt;
  }
  models::UtcTime now() { return models::utc_of(clock->wall_now()); }
};

// The query pairs of a URL, in order.
inline std::vector<std::pair<std::string, std::string>> ordered_query(const std::string& url) {
  // Values stay percent-encoded, and order and duplicates are kept, which a map would lose. The
  // query a=t%201&b gives (a, t%201) and (b, empty); a trailing & adds no pair, because rest is
  // then empty.
  std::vector<std::pair<std::string, std::string>> out;
  auto q = url.find('?');
  if (q == std::string::npos) return out;
  std::string_view rest(url);
  rest.remove_prefix(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto piece = rest.substr(0, amp);
    auto eq = piece.find('=');
    out.emplace_back(std::string(piece.substr(0, eq)), eq == std::string_view::npos ? "" : std::string(piece.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

// A remote provider ("remote") whose MCP server is the fake's, signed in by
// discovery, its calls refreshing a rejected token through the refresher.
struct RemoteRig : OAuthFixture {
  std::string mcp_url = provider.mcp->url(provider.server);
  std::shared_ptr<mcp::TokenRefresher> refresher;

  RemoteRig() {
    set_catalogue(json::array({oauth_provider_entry("remote", json{{"authType", "oauth2"}, {"scopes", json::array()}},
                                                    mcp_url, "remote_http")}));
    provider.set_resource_metadata(json{{"resource", mcp_url}, {"authorization_servers", {provider.base_url()}}});
    refresher = mcp::new_token_refresher(registry, tokens, clock, rt.rt.blocking_pool());
    auto context = std::make_shared<mcp::ToolSetContext>(*gateway->context);
    context->mcp_http = std::make_shared<http::HttpClient>(rt.rt.blocking_pool());
    // Captures the refresher by value, so the context shares ownership of it and does not depend
    // on this rig's member.
    context->refresh_remote_token = [r = refresher](std::string id, std::string rejected) {
      return mcp::fresh_access_token(r, std::move(id), std::move(rejected));
    };
    gateway->context = context;
    gateway->sentinel = std::make_shared<safety::SentinelCell>(safety::Sentinel(safety::PolicyConfig{}, clock));
  }

  // Connects through the discovery road and registers the server's tools.
  void connect() {
    // A failed ASSERT returns from connect alone and the calling test goes on, so a test cannot
    // take the connection for granted after a failure.
    auto started = start("remote");
    ASSERT_TRUE(started) << started.error();
    auto back = authorize((*started)["auth_url"]);
    provider.mcp->accept_token("access-1");
    auto done = callback(back.state, back.code);
    ASSERT_TRUE(done) << done.error();
    // The flow's handle_callback stores the token but registers no tools; the completion commands
    // do that, and they are not used here.
    ASSERT_TRUE(rt.run(mcp::register_provider_tools("remote", *gateway)));
    ASSERT_TRUE(gateway->skills->registry.has_tool("remote.search"));
  }
  Result<json> call_search() { return rt.run(skills::find_tool(*gateway->skills, "remote.search", json::object())); }
  // Needs at least one token request before it: back() on an empty list is undefined.
  std::map<std::string, std::string> last_token_form() { return form_pairs(provider.token_requests().back().body); }
};

}  // namespace kelo::test
