// Discovery as the current MCP revisions describe it, against the provider
// fake: the 401's challenge, the protected-resource metadata and the
// authorization server it names, the resource parameter, the scopes chosen,
// and clients as the server registered them.
#include "mcp/oauth_discovery.hpp"
#include "oauth_fixture.hpp"
#include "safety/sentinel.hpp"
#include "support/log_capture.hpp"
#include "support/raw_http.hpp"

#include <gtest/gtest.h>

namespace kelo::test {
namespace {

// Gives the decoded value of one query parameter. An absent parameter and an empty one both read
// as an empty string; a test that must tell them apart also searches the URL text, as ScopesChosen
// does.
std::string query_of(const std::string& url, const std::string& name) {
  auto q = url.find('?');
  return form_pairs(q == std::string::npos ? "" : url.substr(q + 1))[name];
}

// The "remote" provider: its MCP address is the fake's MCP endpoint.
struct ResourceRig : OAuthFixture {
  // The initializer runs after the OAuthFixture base is built, so the provider fake can already
  // give its address.
  std::string mcp_url = provider.mcp->url(provider.server);

  // The entry has an MCP address but no client id, which sends oauth_start down the discovery
  // road. A test can replace the cat-scope default through the auth argument without building the
  // catalogue itself.
  explicit ResourceRig(json auth = json{{"authType", "oauth2"}, {"scopes", {"cat-scope"}}}) {
    set_catalogue(json::array({oauth_provider_entry("remote", std::move(auth), mcp_url, "remote_http")}));
    // Copies the context the base made, so its clock, HTTP clients and catalogue settings stay,
    // and adds the HTTP client for remote MCP calls.
    auto context = std::make_shared<mcp::ToolSetContext>(*gateway->context);
    context->mcp_http = std::make_shared<http::HttpClient>(rt.rt.blocking_pool());
    gateway->context = context;
    gateway->sentinel = std::make_shared<safety::SentinelCell>(safety::Sentinel(safety::PolicyConfig{}, clock));
  }
  // A null scopes argument leaves scopes_supported out, while an empty array publishes a list with
  // nothing in it; the flow treats the two differently. publish() therefore leads to the
  // catalogue's scope and publish(json::array()) to no scope at all.
  void publish(json scopes = nullptr, std::optional<std::string> resource = std::nullopt) {
    json doc{{"resource", resource.value_or(mcp_url)}, {"authorization_servers", {provider.base_url()}}};
    if (!scopes.is_null()) doc["scopes_supported"] = scopes;
    provider.set_resource_metadata(doc);
  }
  // The well-known segment goes between origin and path, so an MCP address ending in /mcp has its
  // metadata at /.well-known/oauth-protected-resource/mcp.
  std::string challenge_address() const {
    return provider.base_url() + "/.well-known/oauth-protected-resource/mcp";
  }
};

// Walks the whole road: the 401's challenge gives the metadata address, the metadata names the
// authorization server, and the resource parameter has to be the same MCP address in both the
// authorization URL and the token request.
TEST(ResourceDiscovery, ChallengeLeadsToTheAuthorizationServerAndTheTokenIsForTheResource) {
  ResourceRig f;
  f.publish(json{"prm-scope"});
  f.provider.mcp->set_challenge("Bearer error=\"invalid_token\", resource_metadata=\"" + f.challenge_address() + "\"");
  // A confidential client: the secret the registration answers comes back
  // at the token endpoint, by Basic as registered.
  f.provider.set_registration_extras(
      json{{"client_secret", "s3cr3t-value"}, {"token_endpoint_auth_method", "client_secret_basic"}});
  // Opened before start so that the registration, whose answer carries the secret, is captured as
  // well as the exchange.
  LogCapture log("kelo_lib::mcp::oauth_flow");
  auto started = f.start("remote");
  ASSERT_TRUE(started) << started.error();
  const std::string url = (*started)["auth_url"];
  // rfind with position 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(url.rfind(f.provider.authorize_url(), 0), 0u) << url;
  EXPECT_EQ(query_of(url, "resource"), f.mcp_url);
  EXPECT_EQ(query_of(url, "scope"), "prm-scope");
  // The challenge's address was the one read.
  auto looked = f.provider.requests_to("/.well-known/oauth-protected-resource/mcp");
  ASSERT_EQ(looked.size(), 1u);

  auto back = f.authorize(url);
  ASSERT_FALSE(back.code.empty()) << back.location;
  auto done = f.callback(back.state, back.code);
  ASSERT_TRUE(done) << done.error();
  const auto exchange = f.provider.token_requests().at(0);
  auto form = form_pairs(exchange.body);
  EXPECT_EQ(form["resource"], f.mcp_url);
  EXPECT_EQ(form.count("client_secret"), 0u);
  EXPECT_TRUE(exchange.header("authorization"));
  EXPECT_EQ(text_of(f.stored("remote")->access_token_bytes), "access-1");
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
}

// The sources are tried in order: the challenge's scope, the resource's scopes_supported, then the
// catalogue. An empty resource list counts as an answer and stops the search, so the catalogue's
// cat-scope is not used for it.
TEST(ResourceDiscovery, ScopesChosen) {
  struct Case {
    const char* name;
    std::optional<std::string> challenge_scope;
    json resource_scopes;  // null: not listed
    std::string scope;     // the authorization's; empty: none sent
  };
  const Case cases[] = {
      {"the challenge's first", "files:read files:write", json{"prm-scope"}, "files:read files:write"},
      {"else the resource's", std::nullopt, json{"prm-a", "prm-b"}, "prm-a prm-b"},
      {"the resource lists none: none", std::nullopt, json::array(), ""},
      {"else the catalogue's", std::nullopt, nullptr, "cat-scope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceRig f;
    f.publish(c.resource_scopes);
    std::string challenge = "Bearer resource_metadata=\"" + f.challenge_address() + "\"";
    if (c.challenge_scope) challenge += ", scope=\"" + *c.challenge_scope + "\"";
    f.provider.mcp->set_challenge(challenge);
    auto started = f.start("remote");
    ASSERT_TRUE(started) << started.error();
    const std::string url = (*started)["auth_url"];
    EXPECT_EQ(query_of(url, "scope"), c.scope);
    // An empty scope must mean the parameter is absent, not sent with no value.
    EXPECT_EQ(url.find("scope=") == std::string::npos, c.scope.empty()) << url;
  }
}

// The three names differ by host, by path, and by a path that merely begins with the same text:
// /mcp2 would pass a plain string prefix check against /mcp.
TEST(ResourceDiscovery, AnotherResourcesMetadataIsRefused) {
  // Found at the well-known path without any challenge's address, too.
  for (const std::string resource : {"https://evil.test/mcp", "{base}/other", "{base}/mcp2"}) {
    SCOPED_TRACE(resource);
    ResourceRig f;
    std::string named = resource;
    // 6 is the length of {base}; the fake's address is known only at run time.
    if (named.starts_with("{base}")) named.replace(0, 6, f.provider.base_url());
    f.publish(nullptr, named);
    auto started = f.start("remote");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "The MCP server's metadata names another resource (" + named + ") than " + f.mcp_url +
                                   ": Kelo does not sign in there");
    // Nothing was asked of any authorization server.
    EXPECT_TRUE(f.provider.requests_to("/.well-known/oauth-authorization-server").empty());
    EXPECT_TRUE(f.provider.requests_to("/register").empty());
    EXPECT_EQ(f.pending(), 0u);
  }
}

TEST(ResourceDiscovery, PreRegisteredClientUsesTheDiscoveredEndpoints) {
  // The user's own client for the server, without hand-written endpoints:
  // its entry names the authorization server it is registered with.
  ResourceRig f;
  // Replaces the constructor's entry; the flow sees it because set_catalogue reloads the registry
  // instance it already holds.
  f.set_catalogue(json::array({oauth_provider_entry("remote",
                                                    json{{"authType", "oauth2"},
                                                         {"scopes", json::array()},
                                                         {"clientId", "catalogue-client"},
                                                         {"clientSecret", "catalogue-secret"},
                                                         {"issuer", f.provider.base_url()}},
                                                    f.mcp_url, "remote_http")}));
  f.publish();
  auto started = f.start("remote");
  ASSERT_TRUE(started) << started.error();
  const std::string url = (*started)["auth_url"];
  EXPECT_EQ(url.rfind(f.provider.authorize_url(), 0), 0u) << url;
  EXPECT_EQ(query_of(url, "client_id"), "catalogue-client");
  EXPECT_TRUE(f.provider.requests_to("/register").empty());
  auto back = f.authorize(url);
  // The server lists no token endpoint methods: client_secret_basic.
  f.provider.set_catalogue_client("catalogue-client", "catalogue-secret", true);
  auto done = f.callback(back.state, back.code);
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(f.provider.token_requests().at(0).header("authorization"));
}

TEST(ResourceDiscovery, ConnectWhoseToolListingFailsIsNotConnected) {
  ResourceRig f;
  f.publish();
  f.provider.mcp->set_tools(json("not a list"));
  auto started = f.start("remote");
  ASSERT_TRUE(started) << started.error();
  auto back = f.authorize((*started)["auth_url"]);
  // The MCP server must accept the new token, or the listing would be turned away with a 401
  // before the malformed tool list is read.
  f.provider.mcp->accept_token("access-1");
  // The browser's return to the listener: the page says what failed.
  const std::string target = back.location.substr(back.location.find("/oauth/callback"));
  std::string page =
      raw_exchange(f.listener_port, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(page.rfind("HTTP/1.1 400", 0), 0u) << page;
  EXPECT_NE(page.find("Tool registration failed: MCP tools/list result has no tools array"), std::string::npos) << page;
  EXPECT_EQ(page.find("Connected"), std::string::npos);
  // Neither announced nor kept as connected, and no tool of it is there.
  EXPECT_TRUE(f.sink->names().empty());
  // The sign-in itself went through, yet no connection is kept. ToolRegistrationFailure in the
  // end-to-end tests differs: there the stored connection survives a failed registration.
  EXPECT_FALSE(f.stored("remote"));
  EXPECT_TRUE(f.gateway->skills->registry.tool_names().empty());
  EXPECT_EQ(f.tools_changes, 0);
}

// Scheme, host and port must agree, with host case ignored, and the resource's path must equal the
// MCP path or be a parent of it on a segment boundary. So /tenant covers /tenant/mcp, /mcp does
// not cover /mcp2, and the query x=1 plays no part.
TEST(ResourceDiscovery, ResourceCoverage) {
  struct Case {
    const char* resource;
    const char* mcp_url;
    bool covers;
  };
  const Case cases[] = {
      {"https://a.test/mcp", "https://a.test/mcp", true},
      {"https://A.test/mcp", "https://a.test/mcp?x=1", true},
      {"https://a.test", "https://a.test/mcp", true},
      {"https://a.test/", "https://a.test/mcp", true},
      {"https://a.test/tenant", "https://a.test/tenant/mcp", true},
      {"https://a.test/mcp", "https://a.test/mcp2", false},
      {"https://a.test/mcp/deeper", "https://a.test/mcp", false},
      {"https://evil.test/mcp", "https://a.test/mcp", false},
      {"https://a.test:8443/mcp", "https://a.test/mcp", false},
      {"http://a.test/mcp", "https://a.test/mcp", false},
      {"not a url", "https://a.test/mcp", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mcp::resource_covers(c.resource, c.mcp_url), c.covers) << c.resource << " for " << c.mcp_url;
  }
}

TEST(ResourceDiscovery, ChallengesAndMetadataAddresses) {
  // One header may hold several challenges; the Basic one comes first here and must be skipped.
  auto read = mcp::read_bearer_challenge(
      R"(Basic realm="x", Bearer error="insufficient_scope", scope="a b", resource_metadata="https://r.test/m")");
  EXPECT_EQ(read.error, "insufficient_scope");
  EXPECT_EQ(read.scope, "a b");
  EXPECT_EQ(read.resource_metadata, "https://r.test/m");
  // Another scheme's parameters are not the Bearer challenge's.
  EXPECT_FALSE(mcp::read_bearer_challenge(R"(Basic scope="a")").scope);
  EXPECT_EQ(mcp::read_bearer_challenge("Bearer error=invalid_token").error, "invalid_token");

  // The path-specific address comes before the root one, and the query x=1 is dropped.
  EXPECT_EQ(mcp::resource_metadata_candidates("https://a.test/tenant/mcp?x=1", std::nullopt),
            (std::vector<std::string>{"https://a.test/.well-known/oauth-protected-resource/tenant/mcp",
                                      "https://a.test/.well-known/oauth-protected-resource"}));
  // An issuer with a path gets three candidates, since the OpenID document may have its well-known
  // part before or after the path; without a path, as below, those two coincide and two candidates
  // remain.
  EXPECT_EQ(mcp::authorization_metadata_candidates("https://as.test/tenant1"),
            (std::vector<std::string>{"https://as.test/.well-known/oauth-authorization-server/tenant1",
                                      "https://as.test/.well-known/openid-configuration/tenant1",
                                      "https://as.test/tenant1/.well-known/openid-configuration"}));
  EXPECT_EQ(mcp::authorization_metadata_candidates("https://as.test"),
            (std::vector<std::string>{"https://as.test/.well-known/oauth-authorization-server",
                                      "https://as.test/.well-known/openid-configuration"}));
}

}  // namespace
}  // namespace kelo::test
