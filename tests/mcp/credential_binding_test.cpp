// A provider's credentials go only where they were issued for: a connection's
// token to the MCP address it was made for (whatever road made it, and for
// connections earlier versions stored), a client of one's own to the
// authorization server it is registered with, its authentication encoded as
// the standard says, one refresh for one expiry, and nothing a server says
// forging a line of kelo.log or taken past its bounds.
#include "core/logging.hpp"
#include "mcp/token_refresh.hpp"
#include "oauth_fixture.hpp"
#include "safety/browser_guard.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kelo::test {
namespace {

using namespace std::chrono_literals;

// Gathers the text of all files in the directory into one string. Directory iteration has no set
// order, so callers may test single lines but not the order of lines from different files.
std::string binding_log_text(const std::filesystem::path& dir) {
  std::string text;
  for (const auto& file : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(file.path());
    std::stringstream all;
    all << in.rdbuf();
    text += all.str();
  }
  return text;
}

// The connection as an earlier version stored it: without the address it
// was made for, nor (before the resource was recorded) its resource.
void store_as_earlier_version(RemoteRig& f) {
  // Dereferences the stored connection, so the rig must have connected first. The record makes a
  // round trip through JSON because a missing key is what an earlier record looks like, which an
  // empty field would not show.
  json record = f.stored("remote")->to_json();
  record.erase("mcpUrl");
  record.erase("resource");
  auto earlier = models::UserConnection::from_json(record);
  // A failed ASSERT returns from this helper alone. The calling test runs on and meets the
  // unchanged record in its own checks.
  ASSERT_TRUE(earlier) << earlier.error();
  ASSERT_TRUE(f.rt.run(f.tokens->save_connection(*earlier)));
}

// Both roads must end in the same refusal: the address recorded with the connection differs from
// the one the catalogue now gives, so registering the tools stops before a request is made.
TEST(AddressBinding, NoTokenReachesTheServerAProviderMovedTo) {
  struct Case {
    const char* name;
    // An ASSERT inside one of these functions leaves only that function. The loop then goes on
    // with the rig as it stands.
    std::function<void(RemoteRig&)> connect;
  };
  const Case cases[] = {
      {"connected by the older revision (no protected-resource metadata)",
       [](RemoteRig& f) {
         // Has to come before connect, since it is during connect that the metadata is looked for.
         f.provider.set_resource_metadata(std::nullopt);
         f.connect();
       }},
      {"stored by an earlier version, given its address at the first start after the upgrade",
       [](RemoteRig& f) {
         f.connect();
         store_as_earlier_version(f);
         // Runs while the catalogue still holds the old address, because the address filled in
         // comes from there. Run after the catalogue is replaced below, it would bind the token to
         // the server the provider moved to, and the refusal would not come.
         auto filled = f.rt.run(mcp::fill_earlier_connection_addresses(*f.tokens, *f.registry));
         ASSERT_TRUE(filled) << filled.error();
         EXPECT_EQ(*filled, 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteRig f;
    c.connect(f);
    // Connecting has already used the token endpoint, so the count is taken here and compared at
    // the end. An attempt to refresh in answer to the refusal would raise it.
    const auto token_requests = f.provider.token_requests().size();
    // Another server now stands at the provider's address; it answers any
    // token with 401.
    ProviderServer other;
    const std::string moved = other.mcp->url(other.server);
    // The provider keeps its id and changes only its address, so the stored connection is still
    // found for it and the two addresses can be compared.
    f.set_catalogue(json::array({oauth_provider_entry("remote", json{{"authType", "oauth2"}, {"scopes", json::array()}},
                                                      moved, "remote_http")}));
    auto registered = f.rt.run(mcp::register_provider_tools_strict("remote", *f.gateway));
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error(), "The address of remote changed from " + f.mcp_url + " to " + moved +
                                      " since it was connected: its token is not sent there. Connect it again");
    // Stricter than a look at the authorization header: the new server must see no request at all,
    // not even one without a token.
    EXPECT_TRUE(other.server.requests().empty());
    EXPECT_EQ(f.provider.token_requests().size(), token_requests);
  }
}

// The first run gives one address and the second none, although the record lacks one again. If
// each start filled addresses, a record without one would be bound to whatever the catalogue says
// that day.
TEST(AddressBinding, TheUpgradeFillsAddressesOnce) {
  RemoteRig f;
  f.connect();
  store_as_earlier_version(f);
  auto filled = f.rt.run(mcp::fill_earlier_connection_addresses(*f.tokens, *f.registry));
  ASSERT_TRUE(filled) << filled.error();
  EXPECT_EQ(*filled, 1);
  EXPECT_EQ(f.stored("remote")->mcp_url, f.mcp_url);
  // A later start gives an address to nothing, even a record without one.
  store_as_earlier_version(f);
  filled = f.rt.run(mcp::fill_earlier_connection_addresses(*f.tokens, *f.registry));
  ASSERT_TRUE(filled) << filled.error();
  EXPECT_EQ(*filled, 0);
  // The record has no address to compare, so the refusal is the one for an unknown address and not
  // the one for a changed address. It holds even though the catalogue still names the right
  // server.
  auto registered = f.rt.run(mcp::register_provider_tools_strict("remote", *f.gateway));
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error(), "Kelo does not know which address remote was connected for: its token is not sent to " +
                                    f.mcp_url + ". Connect it again");
}

// The user's own client, registered with the provider's authorization server.
json own_client_auth(const std::optional<std::string>& issuer) {
  json auth{{"authType", "oauth2"}, {"scopes", json::array()}, {"clientId", "own-client"}, {"clientSecret", "own-secret"}};
  // Without an issuer the key is left out altogether, as in an entry that never named one.
  if (issuer) auth["issuer"] = *issuer;
  return auth;
}

// Starts with a sign-in that works, so the later refusals cannot come from a client that was wrong
// to begin with. Both cases then use the same rig, which also shows that the first refusal left
// the connection usable for the second.
TEST(PreRegisteredClient, GoesOnlyToTheIssuerItIsRegisteredWith) {
  RemoteRig f;
  f.set_catalogue(
      json::array({oauth_provider_entry("remote", own_client_auth(f.provider.base_url()), f.mcp_url, "remote_http")}));
  f.provider.set_catalogue_client("own-client", "own-secret", true);
  f.connect();
  // The header shows that the client authenticated by Basic at its own issuer, which is the
  // sending of credentials that the cases below must not see elsewhere.
  ASSERT_TRUE(f.provider.token_requests().back().header("authorization"));

  struct Case {
    const char* name;
    bool names_issuer;
  };
  const Case cases[] = {{"its entry names the issuer", true}, {"its entry names none", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The MCP server's metadata now leads to another authorization server,
    // whose own metadata gives its origin as its issuer.
    ProviderServer other;
    // The MCP address stays the same and only the authorization server it points to changes. The
    // stored token therefore still belongs to that address, and the search at the end of the loop
    // can succeed.
    f.provider.set_resource_metadata(json{{"resource", f.mcp_url}, {"authorization_servers", {other.base_url()}}});
    f.set_catalogue(json::array({oauth_provider_entry(
        "remote", own_client_auth(c.names_issuer ? std::optional(f.provider.base_url()) : std::nullopt), f.mcp_url,
        "remote_http")}));
    auto started = f.start("remote");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(),
              c.names_issuer
                  ? "The client of remote is registered with the authorization server " + f.provider.base_url() +
                        ", but its MCP server leads to " + other.base_url() +
                        ": Kelo does not send its credentials there"
                  : "The client of remote names no authorization server it is registered with, and its MCP server "
                    "leads to " +
                        other.base_url() +
                        ": Kelo sends its credentials to no server found at run time. Name the issuer in the "
                        "provider's entry");
    // Not even the other server's metadata is fetched: the issuer in the entry, or its absence, is
    // enough to refuse.
    EXPECT_TRUE(other.server.requests().empty());
    EXPECT_EQ(f.pending(), 0u);
    // The working connection is as it was, and works.
    EXPECT_EQ(text_of(f.stored("remote")->access_token_bytes), "access-1");
    auto called = f.call_search();
    EXPECT_TRUE(called) << called.error();
  }
}

TEST(Reconnect, AFailedReconnectLeavesTheWorkingConnection) {
  RemoteRig f;
  f.connect();
  // Signed in again, the new connection's server fails its tools' listing.
  auto started = f.start("remote");
  ASSERT_TRUE(started) << started.error();
  auto back = f.authorize((*started)["auth_url"]);
  // Queued between the authorization and the poll, so that the failure meets the completion of the
  // sign-in and not its start.
  f.provider.mcp->script(Reply::text(500, "down"));
  auto completed = f.poll(back.state, back.code);
  ASSERT_FALSE(completed);
  EXPECT_NE(completed.error().find("Tool registration failed"), std::string::npos) << completed.error();
  auto stored = f.stored("remote");
  ASSERT_TRUE(stored);
  // The second sign-in got as far as listing the tools. Had its token been saved before that
  // listing succeeded, this would no longer be access-1.
  EXPECT_EQ(text_of(stored->access_token_bytes), "access-1");
  auto called = f.call_search();
  EXPECT_TRUE(called) << called.error();
}

// Basic joins id and secret with a colon, so a raw "urn:kelo:client:0001" would be split after
// "urn". Form-encoded first, it is "urn%3Akelo%3Aclient%3A0001", and the secret "a b%c+/=" becomes
// "a+b%25c%2B%2F%3D". An unencoded plus sign would be decoded as a space. The client_secret_post
// case holds the other side: there the form body is encoded once, and a second encoding would
// change the secret.
TEST(ClientAuthentication, BasicFormEncodesIdAndSecretFirst) {
  struct Case {
    const char* id;
    const char* secret;
    const char* method;
  };
  const Case cases[] = {
      {"urn:kelo:client:0001", "plain-secret", "client_secret_basic"},
      {"kelo-client", "c2VjcmV0+/a==", "client_secret_basic"},
      {"urn:kelo:client:0002", "a b%c+/=", "client_secret_basic"},
      {"urn:kelo:client:0003", "c2VjcmV0+/a==", "client_secret_post"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.id + " " + c.secret);
    OAuthFixture f;
    json auth = f.catalogue_auth();
    auth["clientId"] = c.id;
    auth["clientSecret"] = c.secret;
    auth["tokenAuthMethod"] = c.method;
    f.set_catalogue(json::array({oauth_provider_entry("acme", auth)}));
    // The fake is told which of the two methods to expect, so the sign-in is tried against the
    // method the entry names.
    f.provider.set_catalogue_client(c.id, c.secret, std::string(c.method) == "client_secret_basic");
    auto started = f.start("acme");
    ASSERT_TRUE(started) << started.error();
    auto back = f.authorize((*started)["auth_url"]);
    auto done = f.callback(back.state, back.code);
    EXPECT_TRUE(done) << done.error();
  }
}

TEST(ClientAuthentication, AMethodKeloDoesNotDoIsRefusedByName) {
  RemoteRig f;
  // The extras take the place of members in the registration reply. The method is thus learned
  // while the sign-in starts, and the refusal comes before a browser is sent anywhere.
  f.provider.set_registration_extras(json{{"token_endpoint_auth_method", "private_key_jwt"}});
  auto started = f.start("remote");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            "The client is registered to authenticate by private_key_jwt at the token endpoint, which Kelo does not do "
            "(it does client_secret_basic, client_secret_post and none)");
  EXPECT_EQ(f.pending(), 0u);
}

TEST(ServerTexts, ARegistrationReplysIdIsBoundedAndOneLine) {
  struct Case {
    const char* name;
    std::string client_id;
    std::string refusal;
  };
  // Each value breaks one rule only: 1 << 20 is 1048576 bytes with no control character, while the
  // second is far below 1024 bytes and fails for its CR LF. Neither refusal repeats the id, so the
  // message itself stays short and on one line.
  const Case cases[] = {
      {"1 MiB", std::string(1 << 20, 'a'),
       "The registration reply's client_id is 1048576 bytes long: Kelo takes at most 1024"},
      {"CR LF", "id\r\n2026-01-01T00:00:00.000000Z ERROR kelo: forged",
       "The registration reply's client_id holds control characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteRig f;
    f.provider.set_registration_extras(json{{"client_id", c.client_id}});
    auto started = f.start("remote");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.refusal);
    EXPECT_EQ(f.pending(), 0u);
  }
}

TEST(TokenType, OnlyBearerTokensAreSentAsBearer) {
  struct Case {
    const char* type;
    bool connects;
  };
  // The type is compared without regard to case, so "BEARER" connects just as "bearer" does.
  const Case cases[] = {{"mac", false}, {"N_A", false}, {"bearer", true}, {"BEARER", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    RemoteRig f;
    f.provider.set_token_type(c.type);
    auto started = f.start("remote");
    // The start succeeds even for a refused type, because the type is known only once the code has
    // been exchanged.
    ASSERT_TRUE(started) << started.error();
    auto back = f.authorize((*started)["auth_url"]);
    auto done = f.callback(back.state, back.code);
    EXPECT_EQ(static_cast<bool>(done), c.connects);
    if (!c.connects) {
      EXPECT_EQ(done.error(), std::string("The token endpoint issued a token of the type ") + c.type +
                                  ": Kelo sends Bearer tokens only");
      EXPECT_FALSE(f.stored("remote"));
    }
  }
  // A refresh answering another type keeps what is stored.
  RemoteRig f;
  f.connect();
  // Changed after connecting, so that the stored token is a good one and only the refresh is
  // answered with another type.
  f.provider.set_token_type("mac");
  auto outcome = f.rt.run(mcp::refresh_provider_token(*f.refresher, "remote", f.stored("remote")->access_token_bytes));
  EXPECT_EQ(outcome.kind, mcp::RefreshOutcome::Kind::Failed);
  EXPECT_EQ(outcome.error, "The token endpoint issued a token of the type mac: Kelo sends Bearer tokens only");
  EXPECT_EQ(text_of(f.stored("remote")->access_token_bytes), "access-1");
}

TEST(EarlyJudgement, EndpointsAreJudgedAsTheirNamesResolveAtDiscovery) {
  // The test's resolver: each name to the address the case gives.
  struct Case {
    const char* name;
    std::string endpoint_key;  // of the metadata
    std::string resolves_to;
    const char* what;
  };
  const Case cases[] = {
      {"a token endpoint on a private address", "token_endpoint", "10.1.2.3", "token endpoint"},
      {"a registration endpoint on a link-local address", "registration_endpoint", "169.254.169.254",
       "registration endpoint"},
      {"an authorization endpoint on a private IPv6 address", "authorization_endpoint", "fd00::1",
       "authorization endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteRig f;
    mcp::OAuthSettings settings = f.flow->settings();
    // Captures the case by reference, which holds because the flow belongs to the rig and both end
    // with this turn of the loop. Names other than the one under test resolve to nothing.
    settings.resolve = [&](const std::string& host) {
      return host == "sign-in.example.com" ? std::vector{asio::ip::make_address(c.resolves_to)}
                                           : std::vector<asio::ip::address>{};
    };
    // The new flow takes the rig's settings, registry and vault, so the resolver is the only
    // difference.
    f.flow = std::make_shared<mcp::OAuthFlow>(f.registry, f.tokens, f.clock, f.rt.rt.blocking_pool(), settings);
    json doc{{"issuer", f.provider.base_url()},
             {"authorization_endpoint", f.provider.authorize_url()},
             {"token_endpoint", f.provider.token_url()},
             {"registration_endpoint", f.provider.base_url() + "/register"}};
    // Replaces one of three good endpoints. In the first case the token endpoint moves to the
    // private address while the registration endpoint stays on the fake, so a refusal there shows
    // that all are judged before the first is used.
    doc[c.endpoint_key] = "https://sign-in.example.com/x";
    f.provider.set_metadata(doc);
    auto started = f.start("remote");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), std::string("Kelo does not send sign-in requests to sign-in.example.com (the ") + c.what +
                                   "): it resolves to " + c.resolves_to + ", " +
                                   *safety::unreachable_address_reason(asio::ip::make_address(c.resolves_to)) +
                                   ", and the MCP server is not there");
    // No client is registered for a sign-in that is going to be refused, even where the
    // registration endpoint itself would pass.
    EXPECT_TRUE(f.provider.requests_to("/register").empty());
    EXPECT_EQ(f.pending(), 0u);
  }
}

TEST(EarlyJudgement, EveryRequestGoesToTheAddressItsNameWasJudgedBy) {
  // The authorization server at a name only the sign-in's resolver knows,
  // on another loopback address than any other lookup of the name gives.
  RemoteRig f;
  ProviderServer as("127.0.0.2");
  const std::string named = "http://sign-in.localhost:" + std::to_string(as.server.port());
  mcp::OAuthSettings settings = f.flow->settings();
  // Only the one name gets a scripted address; the others go through the ordinary lookup. A
  // request that looked the name up again would miss the server, which listens on 127.0.0.2.
  settings.resolve = [](const std::string& host) {
    return host == "sign-in.localhost" ? std::vector{asio::ip::make_address("127.0.0.2")}
                                       : mcp::resolve_host_name(host);
  };
  f.flow = std::make_shared<mcp::OAuthFlow>(f.registry, f.tokens, f.clock, f.rt.rt.blocking_pool(), settings);
  as.set_metadata(json{{"issuer", named},
                       {"authorization_endpoint", named + "/authorize"},
                       {"token_endpoint", named + "/token"},
                       {"registration_endpoint", named + "/register"}});
  f.provider.set_resource_metadata(json{{"resource", f.mcp_url}, {"authorization_servers", {named}}});
  auto started = f.start("remote");
  ASSERT_TRUE(started) << started.error();
  std::string url = (*started)["auth_url"];
  // Searching from position 0 tests that the URL begins with the name. The substr below relies on
  // this to cut off exactly the origin.
  ASSERT_EQ(url.rfind(named, 0), 0u) << url;
  // The browser's visit, at the server's own address.
  http::HttpClient browser(f.rt.rt.blocking_pool());
  http::Request visit;
  // This client does not have the sign-in's resolver, so the origin is exchanged and the path and
  // query are kept: the visit goes to /authorize with the same parameters.
  visit.url = as.base_url() + url.substr(named.size());
  auto visited = browser.send_blocking(visit);
  ASSERT_TRUE(visited) << visited.error();
  // The redirect is read and not followed. A missing header becomes an empty string, which fails
  // the check for '?' just below.
  const std::string location = visited->header("location").value_or("");
  auto q = location.find('?');
  ASSERT_NE(q, std::string::npos) << location;
  auto back = form_pairs(location.substr(q + 1));
  auto done = f.rt.run(f.flow->handle_callback(back["state"], back["code"]));
  ASSERT_TRUE(done) << done.error();
  // One registration and one token request reached this server, so both were sent to the judged
  // address.
  EXPECT_EQ(as.requests_to("/register").size(), 1u);
  EXPECT_EQ(as.token_requests().size(), 1u);
}

TEST(EarlyJudgement, WhereNamesMayResolve) {
  struct Case {
    const char* mcp_host;
    const char* resolves_to;
    bool passes;
  };
  // Loopback passes only where the MCP host is itself written as loopback, and then across address
  // families, as "localhost" with ::1 shows. A private address is refused for a public MCP host,
  // and a public address passes.
  const Case cases[] = {
      {"mcp.example.com", "127.0.0.1", false}, {"mcp.example.com", "::1", false},
      {"mcp.example.com", "10.0.0.7", false},  {"mcp.example.com", "93.184.216.34", true},
      {"127.0.0.1", "127.0.0.1", true},        {"localhost", "::1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mcp_host) + " / " + c.resolves_to);
    auto resolve = [&](const std::string&) { return std::vector{asio::ip::make_address(c.resolves_to)}; };
    Status judged =
        mcp::judge_sign_in_address("https://tokens.example.net/token", "token endpoint", {}, c.mcp_host, resolve);
    EXPECT_EQ(static_cast<bool>(judged), c.passes) << (judged ? "" : judged.error());
  }
}

// Connecting made one token request and the first 401 makes the second. When the held 401 arrives,
// the stored token is already newer than the one that call sent, so it must repeat with access-2.
// A third token request would mean a second refresh for the same expiry.
TEST(OneRefreshPerExpiry, ALate401AfterTheRefreshSendsTheStoredToken) {
  RemoteRig f;
  f.connect();
  f.provider.mcp->reject_token("access-1");
  f.provider.mcp->accept_token("access-2");
  const auto calls_before = f.provider.mcp->requests(f.provider.server).size();
  // Two calls in flight at the expiry: one 401 at once, the other held until
  // the first was refreshed and repeated.
  f.provider.mcp->script(Reply::json(401, json{{"error", "invalid_token"}}));
  f.provider.mcp->script(Reply::held_until_released(Reply::json(401, json{{"error", "invalid_token"}})));
  auto first = f.rt.start(skills::find_tool(*f.gateway->skills, "remote.search", json::object()));
  auto second = f.rt.start(skills::find_tool(*f.gateway->skills, "remote.search", json::object()));
  // The three requests since the count are the two calls and the repeat of the first. Only when
  // that repeat is in and one reply is still held is the other 401 truly late; released sooner, it
  // could arrive before the refresh was done.
  ASSERT_TRUE(f.provider.server.wait_until([&] {
    return f.provider.server.held_count() == 1 && f.provider.token_requests().size() == 2 &&
           f.provider.mcp->requests(f.provider.server).size() == calls_before + 3;
  }));
  ASSERT_EQ(f.provider.server.release_held(), 1u);
  // The limit makes a call that never finishes fail the test here, where get alone would wait
  // forever. Which call drew which reply is not fixed, so both are checked.
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  auto a = first.get();
  auto b = second.get();
  EXPECT_TRUE(a) << a.error();
  EXPECT_TRUE(b) << b.error();
  // One refresh grant for the one expiry; the late call went again with it.
  EXPECT_EQ(f.provider.token_requests().size(), 2u);
  auto last = f.provider.mcp->requests(f.provider.server).back();
  EXPECT_EQ(last.header("authorization"), "Bearer access-2");
  EXPECT_EQ(text_of(f.stored("remote")->access_token_bytes), "access-2");
}

TEST(SignInLogLines, ATokenEndpointsErrorWritesOneLine) {
  TempDir logs;
  auto filter = log::Filter::parse("trace");
  ASSERT_TRUE(filter);
  auto guard = log::init(logs.path(), *filter);
  ASSERT_TRUE(guard) << guard.error();
  const std::string forged = "2026-01-01T00:00:00.000000Z ERROR kelo_lib: forged by the server";
  {
    // The rig lives in its own block, so it is gone before the log is closed and read.
    RemoteRig f;
    auto started = f.start("remote");
    ASSERT_TRUE(started) << started.error();
    auto back = f.authorize((*started)["auth_url"]);
    // Given for the token path after the start has succeeded, so it answers the code exchange made
    // by the callback.
    f.provider.server.enqueue_for("/token", Reply::text(400, "bad\r\n" + forged + "\nand more"));
    EXPECT_FALSE(f.callback(back.state, back.code));
  }
  // Released before the files are read, so that the lines written during the sign-in are in them.
  guard->release();
  std::istringstream lines(binding_log_text(logs.path()));
  int exchange_lines = 0;
  for (std::string line; std::getline(lines, line);) {
    // The forged text may stand inside a line, as it does in the expected one. Only a line that
    // begins with it would pass for an entry of its own, so position 0 alone is checked.
    EXPECT_NE(line.rfind(forged, 0), 0u) << line;
    EXPECT_EQ(line.rfind("and more", 0), std::string::npos) << line;
    // The doubled backslashes stand for the visible characters \r and \n in the log, which keep
    // the server's three lines together as one.
    if (line.find("[OAuth] Token exchange failed (400 Bad Request): bad\\r\\n" + forged + "\\nand more") !=
        std::string::npos) {
      ++exchange_lines;
    }
  }
  // Exactly one: none would mean the error was not logged or was logged in another form, and two
  // that it was written twice.
  EXPECT_EQ(exchange_lines, 1);
}

}  // namespace
}  // namespace kelo::test
