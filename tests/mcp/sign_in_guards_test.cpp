// The provider sign-in against authorization servers that act as a hostile
// or careless provider would: a token goes only to the resource it was
// issued for, every sign-in address is HTTPS or loopback, the metadata and
// the authorization response come from the issuer that was asked, the code
// returns to Kelo's own redirect, internal addresses are reached only where
// the MCP server itself is, a refresh token is asked for and kept for good,
// and nothing of a token reaches kelo.log.
#include "core/logging.hpp"
#include "mcp/provider_checks.hpp"
#include "oauth_fixture.hpp"
#include "safety/browser_guard.hpp"
#include "safety/firewall_gate.hpp"
#include "support/raw_http.hpp"
#include "safety/firewall.hpp"
#include "support/subprocess.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kelo::test {
namespace {

std::string guarded_query_value(const std::string& url, const std::string& key) {
  auto q = url.find('?');
  return form_pairs(q == std::string::npos ? "" : url.substr(q + 1))[key];
}

// A non-loopback IPv4 address of this machine, for a server that is not on
// loopback; empty when there is none (a namespace with loopback alone).
std::string outside_loopback_address() {
  for (const auto& a : safety::own_addresses()) {
    if (a.is_v4() && !a.is_loopback()) return a.to_string();
  }
  return {};
}

// The browser's return to the redirect listener: the Location the provider
// sent it to, requested on the listener's port. The page's text.
std::string return_to_listener(std::uint16_t port, const std::string& location) {
  auto path = location.substr(location.find("/oauth/callback"));
  return raw_exchange(port, "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
}

TEST(TokenAudience, AChangedAddressGetsNoTokenAndCausesNoRefresh) {
  RemoteRig f;
  f.connect();
  const auto token_requests = f.provider.token_requests().size();
  // Another server now stands at the provider's address (the user's file
  // or a catalogue update changed it). It would answer any token with 401.
  ProviderServer other;
  const std::string moved = other.mcp->url(other.server);
  f.set_catalogue(json::array({oauth_provider_entry("remote", json{{"authType", "oauth2"}, {"scopes", json::array()}},
                                                    moved, "remote_http")}));
  const std::string why = "The address of remote changed from " + f.mcp_url + " to " + moved +
                          " since it was connected: its token is not sent there. Connect it again";

  auto registered = f.rt.run(mcp::register_provider_tools_strict("remote", *f.gateway));
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error(), why);
  // The Connections page's test says why, and sends nothing either.
  auto context = std::make_shared<mcp::ToolSetContext>(*f.gateway->context);
  context->blocking = &f.rt.rt.blocking_pool();
  f.gateway->context = context;
  auto tested = f.rt.run(mcp::run_mcp_live_test(*f.gateway, nullptr));
  ASSERT_TRUE(tested) << tested.error();
  json result;
  for (const auto& r : (*tested)["results"]) {
    if (r["provider_id"] == "remote") result = r;
  }
  EXPECT_EQ(result["status"], "fail");
  EXPECT_EQ(result["detail"], why) << result.dump();

  EXPECT_TRUE(other.server.requests().empty());
  EXPECT_EQ(f.provider.token_requests().size(), token_requests);
  EXPECT_TRUE(f.stored("remote")->is_active);
}

TEST(SecureAddresses, PlainHttpOffLoopbackIsRefusedBeforeAnyRequest) {
  const std::string address = outside_loopback_address();
  if (address.empty()) GTEST_SKIP() << "no address of this machine but loopback";
  struct Case {
    const char* name;
    const char* what;  // as the refusal names it
    // Points the sign-in at the outside server `as`; answers the service to start.
    std::function<std::string(RemoteRig&, ProviderServer& as)> arrange;
  };
  auto metadata_with = [](RemoteRig& f, const std::string& key, const std::string& value) {
    json doc{{"issuer", f.provider.base_url()},
             {"authorization_endpoint", f.provider.authorize_url()},
             {"token_endpoint", f.provider.token_url()},
             {"registration_endpoint", f.provider.base_url() + "/register"}};
    doc[key] = value;
    f.provider.set_metadata(doc);
  };
  const Case cases[] = {
      {"the authorization server", "authorization server",
       [](RemoteRig& f, ProviderServer& as) {
         f.provider.set_resource_metadata(json{{"resource", f.mcp_url}, {"authorization_servers", {as.base_url()}}});
         return std::string("remote");
       }},
      {"its token endpoint", "token endpoint",
       [&](RemoteRig& f, ProviderServer& as) {
         metadata_with(f, "token_endpoint", as.token_url());
         return std::string("remote");
       }},
      {"its registration endpoint", "registration endpoint",
       [&](RemoteRig& f, ProviderServer& as) {
         metadata_with(f, "registration_endpoint", as.base_url() + "/register");
         return std::string("remote");
       }},
      {"its authorization endpoint", "authorization endpoint",
       [&](RemoteRig& f, ProviderServer& as) {
         metadata_with(f, "authorization_endpoint", as.authorize_url());
         return std::string("remote");
       }},
      {"the catalogue's authorization endpoint", "authorization endpoint",
       [](RemoteRig& f, ProviderServer& as) {
         f.set_catalogue(json::array({oauth_provider_entry("acme", f.catalogue_auth(as.authorize_url()))}));
         return std::string("acme");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteRig f;
    ProviderServer as(address);
    ASSERT_EQ(as.base_url().rfind("http://" + address + ":", 0), 0u);
    const std::string service = c.arrange(f, as);
    auto got = f.start(service);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().find(std::string("Kelo does not use the ") + c.what + " http://" + address), std::string::npos)
        << got.error();
    EXPECT_NE(got.error().find("must be HTTPS"), std::string::npos) << got.error();
    EXPECT_TRUE(as.server.requests().empty());
    EXPECT_TRUE(f.provider.requests_to("/register").empty());
    EXPECT_EQ(f.pending(), 0u);
    EXPECT_FALSE(f.listener->is_open());
  }

  // A stored connection whose token endpoint is such an address is not
  // refreshed there either.
  RemoteRig f;
  f.connect();
  ProviderServer as(address);
  auto connection = *f.stored("remote");
  connection.token_url = as.token_url();
  ASSERT_TRUE(f.rt.run(f.tokens->save_connection(connection)));
  auto outcome = f.rt.run(mcp::refresh_provider_token(*f.refresher, "remote", connection.access_token_bytes));
  EXPECT_EQ(outcome.kind, mcp::RefreshOutcome::Kind::Failed);
  EXPECT_NE(outcome.error.find("Kelo does not use the token endpoint http://" + address), std::string::npos)
      << outcome.error;
  EXPECT_TRUE(as.server.requests().empty());
}

TEST(IssuerChecks, MetadataOfAnotherIssuerIsNotUsed) {
  struct Case {
    const char* name;
    std::optional<std::string> issuer;  // the metadata's; none: left out
    bool used;
  };
  const Case cases[] = {
      {"the issuer asked for", "{base}", true},
      {"the same with a trailing slash", "{base}/", true},
      {"another issuer", "https://issuer.elsewhere.test", false},
      {"no issuer", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteRig f;
    json doc{{"authorization_endpoint", f.provider.authorize_url()},
             {"token_endpoint", f.provider.token_url()},
             {"registration_endpoint", f.provider.base_url() + "/register"}};
    std::string issuer;
    if (c.issuer) {
      issuer = *c.issuer;
      if (auto at = issuer.find("{base}"); at != std::string::npos) issuer.replace(at, 6, f.provider.base_url());
      doc["issuer"] = issuer;
    }
    f.provider.set_metadata(doc);
    auto got = f.start("remote");
    if (c.used) {
      EXPECT_TRUE(got) << got.error();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "The authorization server's metadata names " + (c.issuer ? issuer : "no issuer") +
                               " as its issuer, not " + f.provider.base_url() +
                               " it was fetched for: Kelo does not sign in there");
    EXPECT_TRUE(f.provider.requests_to("/register").empty());
    EXPECT_EQ(f.pending(), 0u);
    EXPECT_FALSE(f.listener->is_open());
  }
}

TEST(IssuerChecks, TheAuthorizationResponseNamesTheIssuerAskedFor) {
  struct Case {
    const char* name;
    bool advertised;                    // authorization_response_iss_parameter_supported
    std::optional<std::string> iss;     // what the response carries; "{base}" for the issuer
    bool connects;
  };
  const Case cases[] = {
      {"advertised and named", true, "{base}", true},
      {"advertised, another issuer", true, "https://attacker.test", false},
      {"advertised, not named", true, std::nullopt, false},
      {"not advertised, not named", false, std::nullopt, true},
      {"not advertised, another issuer", false, "https://attacker.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteRig f;
    f.provider.mcp->accept_token("access-1");
    json doc{{"issuer", f.provider.base_url()},
             {"authorization_endpoint", f.provider.authorize_url()},
             {"token_endpoint", f.provider.token_url()},
             {"registration_endpoint", f.provider.base_url() + "/register"}};
    if (c.advertised) doc["authorization_response_iss_parameter_supported"] = true;
    f.provider.set_metadata(doc);
    if (c.iss) f.provider.set_response_issuer(*c.iss == "{base}" ? f.provider.base_url() : *c.iss);
    auto started = f.start("remote");
    ASSERT_TRUE(started) << started.error();
    auto back = f.authorize((*started)["auth_url"]);
    // The browser returns to the listener with what the provider sent.
    std::string page = return_to_listener(f.listener_port, back.location);
    auto stored = f.stored("remote");
    EXPECT_EQ(stored.has_value(), c.connects) << page;
    if (!c.connects) {
      EXPECT_NE(page.find("the sign-in was started at"), std::string::npos) << page;
      EXPECT_TRUE(f.provider.token_requests().empty());
    }
  }
}

TEST(RefreshForGood, OfflineAccessIsAskedForWhereTheServerOffersIt) {
  struct Case {
    json server_scopes;  // the authorization server's scopes_supported
    std::string scope;   // asked for
  };
  const Case cases[] = {
      {json{"mcp:basic", "offline_access"}, "mcp:basic offline_access"},
      {json{"mcp:basic", "mcp:read"}, "mcp:basic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    RemoteRig f;
    f.provider.set_resource_metadata(json{{"resource", f.mcp_url},
                                          {"authorization_servers", {f.provider.base_url()}},
                                          {"scopes_supported", {"mcp:basic"}}});
    f.provider.set_scopes_supported(c.server_scopes);
    auto started = f.start("remote");
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(guarded_query_value((*started)["auth_url"], "scope"), c.scope);
  }
}

TEST(RefreshForGood, AnAnswerWithoutExpiryIsNotRefreshedOnEveryPass) {
  RemoteRig f;
  f.connect();
  f.provider.set_expires_in(std::nullopt);
  f.clock->advance(std::chrono::seconds(3600 - 599));
  ASSERT_TRUE(f.rt.run(mcp::run_refresh_tick(f.refresher)));
  ASSERT_EQ(f.provider.token_requests().size(), 2u);
  EXPECT_EQ(text_of(f.stored("remote")->access_token_bytes), "access-2");
  // Its lifetime is unknown: the next passes leave it to its server's 401.
  EXPECT_FALSE(f.stored("remote")->expires_at);
  for (int pass = 0; pass < 3; ++pass) {
    f.clock->advance(mcp::kRefreshPause);
    ASSERT_TRUE(f.rt.run(mcp::run_refresh_tick(f.refresher)));
  }
  EXPECT_EQ(f.provider.token_requests().size(), 2u);
}

TEST(SignInGate, InternalAddressesOnlyWhereTheMcpServerIs) {
  struct Case {
    const char* name;
    std::string metadata_address;  // the 401 challenge's resource_metadata
    std::string refusal;           // a piece of the error
  };
  const Case cases[] = {
      {"a private address", "https://10.0.0.1/.well-known/oauth-protected-resource",
       "Kelo does not send sign-in requests to 10.0.0.1: it is a private address, and the MCP server is not there"},
      {"a link-local address (cloud metadata)", "https://169.254.169.254/latest/meta-data",
       "Kelo does not send sign-in requests to 169.254.169.254: it is a link-local address"},
      {"a private IPv6 address", "https://[fd00::1]/prm",
       "Kelo does not send sign-in requests to fd00::1: it is a private (unique local) address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteRig f;
    f.provider.mcp->set_challenge("Bearer resource_metadata=\"" + c.metadata_address + "\"");
    auto got = f.start("remote");
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().find(c.refusal), std::string::npos) << got.error();
    EXPECT_EQ(f.pending(), 0u);
  }
  // The MCP server's own address is where its sign-in lives: that passes.
  RemoteRig f;
  f.provider.mcp->set_challenge("Bearer resource_metadata=\"" + f.provider.base_url() +
                                "/.well-known/oauth-protected-resource/mcp\"");
  auto got = f.start("remote");
  EXPECT_TRUE(got) << got.error();
}

TEST(SignInGate, WhichInternalAddressesAnMcpServerLetsItsSignInReach) {
  struct Case {
    const char* mcp_host;
    const char* host;
    bool passes;
  };
  const Case cases[] = {
      {"mcp.example.com", "auth.example.com", true},
      {"mcp.example.com", "127.0.0.1", false},
      {"mcp.example.com", "localhost", false},
      {"mcp.example.com", "::1", false},
      {"mcp.example.com", "192.168.1.10", false},
      {"mcp.example.com", "::ffff:10.0.0.1", false},
      {"127.0.0.1", "localhost", true},
      {"localhost", "[::1]", true},
      {"127.0.0.1", "10.0.0.1", false},
      {"10.0.0.5", "10.0.0.5", true},
      {"10.0.0.5", "10.0.0.6", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mcp_host) + " -> " + c.host);
    EXPECT_EQ(static_cast<bool>(mcp::sign_in_gate({}, c.mcp_host)(c.host)), c.passes);
  }
}

TEST(SignInGate, TheDomainFirewallIsAskedBeforeEveryRequest) {
  RemoteRig f;
  // The user's firewall blocks the provider's host.
  models::FirewallConfig rules;
  rules.default_action = "allow";
  rules.rules.push_back({"r1", "127.0.0.1", "block", "2026-01-01T00:00:00Z"});
  ASSERT_TRUE(safety::save_firewall_config(f.folder.home, rules));
  mcp::OAuthSettings settings = f.flow->settings();
  settings.gate = safety::agent_request_gate(f.folder.home);
  auto flow = std::make_shared<mcp::OAuthFlow>(f.registry, f.tokens, f.clock, f.rt.rt.blocking_pool(), settings);
  auto got = f.rt.run(flow->discover_and_register_client("remote", f.mcp_url));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("127.0.0.1"), std::string::npos) << got.error();
  EXPECT_TRUE(f.provider.server.requests().empty());
}

TEST(SignInLog, NoTokenOfATokenEndpointAnswerReachesTheLogFile) {
  TempDir logs;
  auto filter = log::Filter::parse("trace");
  ASSERT_TRUE(filter);
  auto guard = log::init(logs.path(), *filter);
  ASSERT_TRUE(guard) << guard.error();
  const std::vector<std::string> secrets = {"rt-LEAK-json", "rt-LEAK-form", "at-LEAK-bearer",
                                            "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1c2VyIn0.c2lnbmF0dXJl"};
  const std::string body = json{{"error", "invalid_request"},
                                {"refresh_token", secrets[0]},
                                {"error_description", "refresh_token=" + secrets[1] + "&grant_type=refresh_token "
                                                      "(Authorization: Bearer " + secrets[2] + ", id " + secrets[3] +
                                                      ")"}}
                               .dump();
  {
    RemoteRig f;
    f.connect();
    // The refresh is answered with the error body (by the token endpoint:
    // the session's own requests may still be in flight).
    f.provider.server.enqueue_for("/token", Reply::text(400, body));
    f.clock->advance(std::chrono::seconds(3600 - 599));
    ASSERT_TRUE(f.rt.run(mcp::run_refresh_tick(f.refresher)));
    // And so is a code exchange.
    auto started = f.start("remote");
    ASSERT_TRUE(started) << started.error();
    auto back = f.authorize((*started)["auth_url"]);
    f.provider.server.enqueue_for("/token", Reply::text(400, body));
    EXPECT_FALSE(f.callback(back.state, back.code));
  }
  guard->release();
  std::string text;
  for (const auto& file : std::filesystem::directory_iterator(logs.path())) {
    std::ifstream in(file.path());
    std::stringstream all;
    all << in.rdbuf();
    text += all.str();
  }
  EXPECT_NE(text.find("Failed to refresh token for remote"), std::string::npos);
  EXPECT_NE(text.find("[OAuth] Token exchange failed (400 Bad Request)"), std::string::npos);
  for (const auto& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << s;
}

TEST(CatalogueRoad, ALoopbackRedirectOpensTheListenerAndSendsTheResource) {
  OAuthFixture f;
  f.serve_dyn_tools();
  const std::string mcp_url = f.provider.mcp->url(f.provider.server);
  json auth = f.catalogue_auth();
  auth["redirectUri"] = "http://localhost:" + std::to_string(f.listener_port) + "/oauth/callback";
  f.set_catalogue(json::array({oauth_provider_entry("cat", auth, mcp_url, "remote_http")}));

  auto started = f.start("cat");
  ASSERT_TRUE(started) << started.error();
  const std::string url = (*started)["auth_url"];
  EXPECT_EQ(guarded_query_value(url, "resource"), mcp_url);
  EXPECT_EQ(guarded_query_value(url, "redirect_uri"), auth["redirectUri"]);
  EXPECT_TRUE(f.listener->is_open());
  auto back = f.authorize(url);
  std::string page = return_to_listener(f.listener_port, back.location);
  auto stored = f.stored("cat");
  ASSERT_TRUE(stored) << page;
  EXPECT_EQ(stored->resource, mcp_url);
  EXPECT_EQ(form_pairs(f.provider.token_requests().back().body)["resource"], mcp_url);
  EXPECT_TRUE(f.gateway->skills->registry.has_tool("cat.search"));
}

}  // namespace
}  // namespace kelo::test
