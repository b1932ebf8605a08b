/*
 * Exercises the sign-in step by step, mostly with tables whose rows get a fresh fixture: the PKCE
 * values, the life of a pending authorization, the authorization URL, discovery with client
 * registration, and the code exchange. Many failures are scripted by queuing replies on the
 * provider fake, which uses them in the order queued, so the number and order of the flow's
 * requests matter here. A callback consumes its pending record whether or not the exchange works,
 * and a failed start leaves none. Ages and expiry times come from the manual clock and compare
 * exactly.
 */
#include "oauth_fixture.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kelo::test {
namespace {

// The cast matters: isalnum on a negative char is undefined. Padding with = is refused, and an
// empty string passes.
bool base64url_only(const std::string& s) {
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

// Returns the first match, decoded. A missing key gives an empty string, the same as an empty
// value, so tests of absence search the URL text instead.
std::string query_value(const std::string& url, const std::string& key) {
  for (auto& [k, v] : ordered_query(url)) {
    if (k == key) return form_decode(v);
  }
  return {};
}

// Checks a fixed pair first, then that two generated sets are well formed and differ. The
// challenge has to be derived from its verifier, or a token endpoint would refuse the exchange.
TEST(Pkce, PublishedVectorAndFreshValues) {
  // RFC 7636, appendix B.
  EXPECT_EQ(mcp::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto a = mcp::generate_pkce();
  auto b = mcp::generate_pkce();
  for (const auto* p : {&a, &b}) {
    // Unpadded base64url carries 6 bits per character: 43 characters hold 32 bytes (256 / 6,
    // rounded up) and 22 hold 16 bytes (128 / 6, rounded up).
    EXPECT_EQ(p->code_verifier.size(), 43u);
    EXPECT_EQ(p->code_challenge.size(), 43u);
    EXPECT_EQ(p->state.size(), 22u);
    EXPECT_TRUE(base64url_only(p->code_verifier + p->code_challenge + p->state));
    EXPECT_EQ(p->code_challenge, mcp::pkce_challenge(p->code_verifier));
  }
  EXPECT_NE(a.code_verifier, b.code_verifier);
  EXPECT_NE(a.state, b.state);
}

// Pins the limit to the millisecond: a record aged 599,999 ms still completes, one aged exactly
// 600 s does not.
TEST(PendingAuthorizations, PrunedByTheNextCallbackAtSixHundredSeconds) {
  struct Case {
    std::chrono::milliseconds age;
    bool survives;
  };
  for (const auto& c : {Case{std::chrono::seconds(599), true}, Case{std::chrono::milliseconds(599'999), true},
                        Case{std::chrono::seconds(600), false}}) {
    SCOPED_TRACE(c.age.count());
    OAuthFixture f;
    auto started = f.start("acme");
    ASSERT_TRUE(started) << started.error();
    f.clock->advance(c.age);
    // The unknown state is refused in either case; the call is made for its side effect, since
    // expired records are cleared when a callback comes in.
    EXPECT_EQ(f.callback("another-state", "code").error(), "Invalid or expired state parameter");
    EXPECT_EQ(f.pending(), c.survives ? 1u : 0u);
    // The authorization itself completes only while it lives.
    auto back = f.authorize((*started)["auth_url"].get<std::string>());
    auto done = f.callback(back.state, back.code);
    EXPECT_EQ(done.has_value(), c.survives) << (done ? "" : done.error());
  }
}

// An entry with a client id and OAuth endpoints goes straight to its authorize address, one with
// an MCP address alone goes to discovery, and the other rows fail without leaving a record.
TEST(AuthorizationStart, PathChoice) {
  struct Case {
    const char* service;
    std::optional<std::string> error;
    std::size_t pending;
  };
  const Case cases[] = {
      {"acme", std::nullopt, 1},
      {"keyed", "Provider does not support OAuth2", 0},
      {"bare", "Provider bare (canonical: bare) has no credentials and no MCP URL", 0},
      {"unknown", "Provider unknown not found in registry", 0},
      {"dyn", std::nullopt, 1},  // no client id, an MCP address: discovery, whatever its auth type
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    OAuthFixture f;
    auto got = f.start(c.service);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ((*got)["provider_name"], std::string(c.service) + " display");
      EXPECT_EQ((*got)["state"].get<std::string>().size(), 22u);
    }
    EXPECT_EQ(f.pending(), c.pending);
  }
  // Discovery happened only for the entry without a client.
  OAuthFixture f;
  ASSERT_TRUE(f.start("acme"));
  EXPECT_TRUE(f.provider.requests_to("/.well-known/oauth-authorization-server").empty());
}

// Compares the parameter names in order, not as a set. For the tenant row the expected list is
// tenant, the six fixed names, then scope and access_type.
TEST(AuthorizationStart, UrlTable) {
  struct Case {
    const char* name;
    std::string service;
    std::optional<std::string> auth_url;  // the entry's, when not the fake's own
    json scopes;
    std::vector<std::string> keys;
    std::string scope_text;      // as written in the URL
    std::string redirect;
  };
  const std::vector<std::string> fixed{"client_id", "response_type", "redirect_uri", "state", "code_challenge",
                                       "code_challenge_method"};
  auto with = [&fixed](std::vector<std::string> before, std::vector<std::string> after) {
    before.insert(before.end(), fixed.begin(), fixed.end());
    before.insert(before.end(), after.begin(), after.end());
    return before;
  };
  const Case cases[] = {
      {"scopes joined by +, extras last", "acme", std::nullopt, {"repo", "read:user"},
       with({}, {"scope", "access_type"}), "repo+read%3Auser", "https://cloud.test/oauth/redirect"},
      {"an existing query is kept first", "acme", "/authorize?tenant=t%201", {"repo"},
       with({"tenant"}, {"scope", "access_type"}), "repo", "https://cloud.test/oauth/redirect"},
      {"no scopes, no scope parameter", "acme", std::nullopt, json::array(), with({}, {"access_type"}), "",
       "https://cloud.test/oauth/redirect"},
      {"an alias takes the canonical entry", "gmail", std::nullopt, {"a b"}, with({}, {"scope", "access_type"}),
       "a+b", "https://app.test/back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OAuthFixture f;
    auto entries = f.default_catalogue();
    for (auto& e : entries) {
      // All entries are changed, not just c.service, because gmail is an alias and has no entry
      // under that name.
      if (c.auth_url) e["auth"]["authUrl"] = f.provider.base_url() + *c.auth_url;
      e["auth"]["scopes"] = c.scopes;
    }
    f.set_catalogue(entries);
    auto got = f.start(c.service);
    ASSERT_TRUE(got) << got.error();
    const std::string url = (*got)["auth_url"];
    EXPECT_EQ(url.rfind(f.provider.authorize_url() + "?", 0), 0u) << url;
    std::vector<std::string> keys;
    for (auto& [k, v] : ordered_query(url)) keys.push_back(k);
    EXPECT_EQ(keys, c.keys) << url;
    auto pairs = ordered_query(url);
    for (auto& [k, v] : pairs) {
      // Checked undecoded: the space between scopes becomes + and the colon %3A, so repo and
      // read:user give repo+read%3Auser.
      if (k == "scope") EXPECT_EQ(v, c.scope_text);
      // The entry's own query must pass through untouched; decoding and encoding it again could
      // turn %20 into +.
      if (k == "tenant") EXPECT_EQ(v, "t%201");
    }
    EXPECT_EQ(query_value(url, "client_id"), "catalogue-client");
    EXPECT_EQ(query_value(url, "response_type"), "code");
    EXPECT_EQ(query_value(url, "code_challenge_method"), "S256");
    EXPECT_EQ(query_value(url, "redirect_uri"), c.redirect);
    EXPECT_EQ(query_value(url, "state"), (*got)["state"]);
    EXPECT_EQ(query_value(url, "code_challenge").size(), 43u);
    EXPECT_EQ((*got)["scopes"], c.scopes);
  }
}

TEST(AuthorizationStart, UnparsableAuthUrlLeavesNoRecord) {
  OAuthFixture f;
  auto entries = f.default_catalogue();
  entries[0]["auth"]["authUrl"] = "not a url";
  f.set_catalogue(entries);
  LogCapture log("kelo_lib::commands::oauth");
  auto got = f.start("acme");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Invalid auth_url");
  EXPECT_TRUE(log.contains("error [OAuth] OAuth flow failed for acme: Invalid auth_url"));
  EXPECT_EQ(f.pending(), 0u);
}

// The replies ahead of the root metadata when the server publishes no
// protected-resource metadata: the unauthenticated probe of the MCP address
// (401 without a challenge's address), then the path's and the root's
// well-known protected-resource addresses.
void no_resource_metadata(OAuthFixture& f) {
  // The three replies must match the three requests the flow sends first. One too few or too many
  // would shift the later scripted replies onto the wrong request.
  f.provider.server.enqueue(Reply::json(401, json{{"error", "invalid_token"}}));
  f.provider.server.enqueue(Reply::text(404, "not found"));
  f.provider.server.enqueue(Reply::text(404, "not found"));
}

// The metadata document the fake serves by default, for scripting.
json metadata_of(const OAuthFixture& f, bool registration = true) {
  // Leaving the endpoint out and setting it to null are separate inputs; MetadataTable passes
  // false here and then adds the null itself.
  json doc{{"authorization_endpoint", f.provider.authorize_url()}, {"token_endpoint", f.provider.token_url()}};
  if (registration) doc["registration_endpoint"] = f.provider.base_url() + "/register";
  return doc;
}

// Each row answers the authorization server metadata request with one faulty reply, and the start
// must end with that row's message.
TEST(Discovery, MetadataTable) {
  struct Case {
    const char* name;
    // A function rather than a ready Reply, because the addresses in it depend on the port of the
    // fixture made for the row.
    std::function<Reply(const OAuthFixture&)> reply;
    std::string error;  // with {url} for the metadata address
  };
  const Case cases[] = {
      {"not found", [](const OAuthFixture&) { return Reply::text(404, "no"); },
       "OAuth metadata not available at {url} (status 404 Not Found)"},
      {"not JSON", [](const OAuthFixture&) { return Reply::text(200, "<html>"); }, "Failed to parse OAuth metadata JSON"},
      {"no authorization endpoint",
       [](const OAuthFixture& f) { return Reply::json(200, json{{"token_endpoint", f.provider.token_url()}}); },
       "Metadata missing authorization_endpoint"},
      {"token endpoint not text",
       [](const OAuthFixture& f) {
         return Reply::json(200, json{{"authorization_endpoint", f.provider.authorize_url()}, {"token_endpoint", 7}});
       },
       "Metadata missing token_endpoint"},
      {"registration endpoint null, no catalogue client",
       [](const OAuthFixture& f) {
         auto doc = metadata_of(f, false);
         // A null endpoint counts as no endpoint. As dyn has no client id either, the user is told
         // to supply credentials.
         doc["registration_endpoint"] = nullptr;
         return Reply::json(200, doc);
       },
       "dyn requires OAuth app credentials to connect. Its MCP server doesn't support automatic registration. Add "
       "client_id and client_secret to the provider catalog, or register an app with dyn and configure it in "
       "Settings."},
      {"unparsable authorization endpoint",
       [](const OAuthFixture& f) {
         auto doc = metadata_of(f);
         // The expected message shows three colons: the two of this value and the one that follows
         // it in the text.
         doc["authorization_endpoint"] = "::";
         return Reply::json(200, doc);
       },
       "Kelo does not use the authorization endpoint ::: it is not an absolute address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OAuthFixture f;
    // Queued first, so that the row's own reply falls to the authorization server metadata
    // request.
    no_resource_metadata(f);
    f.provider.server.enqueue(c.reply(f));
    auto got = f.start("dyn");
    ASSERT_FALSE(got);
    std::string expected = c.error;
    if (auto at = expected.find("{url}"); at != std::string::npos) {
      expected.replace(at, 5, f.provider.base_url() + "/.well-known/oauth-authorization-server");
    }
    EXPECT_EQ(got.error(), expected);
    // No failure leaves a record, nor the listener open.
    EXPECT_EQ(f.pending(), 0u);
    EXPECT_FALSE(f.listener->is_open());
  }
}

TEST(Discovery, MetadataComesFromTheSameOriginPortIncluded) {
  OAuthFixture f;
  ASSERT_TRUE(f.start("dyn"));
  auto fetched = f.provider.requests_to("/.well-known/oauth-authorization-server");
  ASSERT_EQ(fetched.size(), 1u);
  // The address of dyn is the fake's base plus /mcp/v1?x=1; the path and the query are both
  // dropped and the port is kept.
  EXPECT_EQ(fetched[0].target, "/.well-known/oauth-authorization-server");
}

// A list that is present decides, even when empty; the catalogue's cat-scope is used when the
// field is absent or not an array. From b, 1, a, null the two strings remain in their order,
// giving "b a".
TEST(Discovery, ScopesRequested) {
  struct Case {
    const char* name;
    std::optional<json> supported;
    std::string scope;  // the URL's scope parameter, decoded; empty: none
  };
  const Case cases[] = {
      {"absent: the catalogue's", std::nullopt, "cat-scope"},
      {"empty array: none, catalogue or not", json::array(), ""},
      {"text items only, in order", json{"b", 1, "a", nullptr}, "b a"},
      {"not an array: the catalogue's", json("x"), "cat-scope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OAuthFixture f;
    f.provider.set_scopes_supported(c.supported);
    auto got = f.start("dyn");
    ASSERT_TRUE(got) << got.error();
    const std::string url = (*got)["auth_url"];
    EXPECT_EQ(query_value(url, "scope"), c.scope) << url;
    EXPECT_EQ(url.find("scope=") == std::string::npos, c.scope.empty());
    // The answer lists the catalogue's scopes whatever was requested.
    EXPECT_EQ((*got)["scopes"], json({"cat-scope"}));
  }
}

// Rows without a reply let the fake register the client and add the extras to its answer; rows
// with one script the registration's reply and the replies that come before it.
TEST(Discovery, RegistrationTable) {
  struct Case {
    const char* name;
    std::optional<Reply> reply;  // the registration's, scripted; else the fake's own
    json extras;
    std::optional<std::string> error;
    std::string redirect;  // "{local}" for the listener's address
  };
  const Case cases[] = {
      {"registered", std::nullopt, json::object(), std::nullopt, "{local}"},
      // The code would go to another address than Kelo's: refused.
      {"another redirect URI listed first", std::nullopt, json{{"redirect_uris", {"https://elsewhere.test/cb", 5}}},
       "The authorization server registered the redirect URI https://elsewhere.test/cb instead of Kelo's {local}: "
       "Kelo does not sign in there",
       ""},
      {"first redirect URI not text", std::nullopt, json{{"redirect_uris", {5, "https://x.test"}}}, std::nullopt,
       "{local}"},
      {"empty redirect URIs", std::nullopt, json{{"redirect_uris", json::array()}}, std::nullopt, "{local}"},
      {"a secret beside a public registration is not sent", std::nullopt, json{{"client_secret", "dyn-secret"}},
       std::nullopt, "{local}"},
      {"refused", Reply::text(400, "redirect not allowed"), json::object(),
       "Dynamic Client Registration failed: redirect not allowed", ""},
      {"not JSON", Reply::text(201, "ok"), json::object(), "Failed to parse DCR response", ""},
      {"no client id", Reply::json(201, json{{"client_id", 3}}), json::object(), "DCR response missing client_id", ""},
      {"dropped", Reply::dropped(), json::object(), "DCR request failed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OAuthFixture f;
    f.provider.set_registration_extras(c.extras);
    if (c.reply) {
      no_resource_metadata(f);
      // Three replies for the missing resource metadata and this fourth one put the row's reply on
      // the registration request, the fifth.
      f.provider.server.enqueue(Reply::json(200, metadata_of(f)));
      f.provider.server.enqueue(*c.reply);
      // A connection closed under a reused one is tried once more.
      if (c.reply->drop) f.provider.server.enqueue(*c.reply);
    }
    auto got = f.start("dyn");
    auto registrations = f.provider.requests_to("/register");
    ASSERT_FALSE(registrations.empty());
    const std::string local = "http://localhost:" + std::to_string(f.listener_port) + "/oauth/callback";
    // Compared as text: nlohmann::json writes object keys in sorted order, so the order in this
    // literal does not matter, but a field added to the request would fail the test.
    EXPECT_EQ(registrations[0].body,
              json({{"client_name", "Kelo AI Agent"},
                    {"grant_types", {"authorization_code", "refresh_token"}},
                    {"redirect_uris", {local}},
                    {"response_types", {"code"}},
                    {"token_endpoint_auth_method", "none"}})
                  .dump());
    if (c.error) {
      ASSERT_FALSE(got);
      std::string expected = *c.error;
      // 7 is the length of {local}; the port is chosen per fixture, so the table cannot hold it.
      if (auto at = expected.find("{local}"); at != std::string::npos) expected.replace(at, 7, local);
      EXPECT_EQ(got.error(), expected);
      EXPECT_EQ(f.pending(), 0u);
      EXPECT_FALSE(f.listener->is_open());
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    const std::string url = (*got)["auth_url"];
    std::string redirect = c.redirect == "{local}" ? local : c.redirect;
    EXPECT_EQ(query_value(url, "redirect_uri"), redirect);
    EXPECT_EQ(query_value(url, "client_id"), "registered-1");
    EXPECT_EQ(url.find("access_type"), std::string::npos);
    // The listener waits only for records that name it.
    EXPECT_EQ(f.listener->is_open(), redirect == local);
    // The exchange authenticates with the registered public client alone.
    auto back = f.authorize(url);
    ASSERT_FALSE(back.code.empty()) << back.location;
    auto done = f.callback(back.state, back.code);
    ASSERT_TRUE(done) << done.error();
    auto form = form_pairs(f.provider.token_requests().at(0).body);
    // The registration asked for the method none, so the client is identified by client_id in the
    // form, without a secret there or an Authorization header, even in the row whose answer
    // carries dyn-secret.
    EXPECT_EQ(form["client_id"], "registered-1");
    EXPECT_EQ(form.count("client_secret"), 0u);
    EXPECT_FALSE(f.provider.token_requests().at(0).header("authorization"));
    EXPECT_EQ(f.stored("dyn")->scopes, std::vector<std::string>{"cat-scope"});
  }
}

TEST(Discovery, CatalogueCredentialsWithoutRegistration) {
  OAuthFixture f;
  // Without a registration endpoint the flow has to use the entry's own client; compare the null
  // endpoint row in MetadataTable, where the entry has none and start fails.
  f.provider.set_registration(false);
  auto entries = f.default_catalogue();
  entries[4]["auth"]["clientId"] = "catalogue-client";
  entries[4]["auth"]["clientSecret"] = "catalogue-secret";
  // Registered with the server's own authorization server.
  entries[4]["auth"]["issuer"] = f.provider.base_url();
  f.set_catalogue(entries);
  // Started by discovery as though the entry had had no client at the start.
  auto got = f.rt.run(f.flow->discover_and_register_client("dyn", f.provider.base_url() + "/mcp"));
  ASSERT_TRUE(got) << got.error();
  // The client from the catalogue goes with the cloud redirect address, not the loopback one, so
  // the listener has nothing to wait for and stays closed.
  EXPECT_EQ(query_value(got->auth_url, "redirect_uri"), "https://cloud.test/oauth/redirect");
  EXPECT_FALSE(f.listener->is_open());
  auto back = f.authorize(got->auth_url);
  // The entry asks for Basic: the secret travels there, not in the form.
  f.provider.set_catalogue_client("catalogue-client", "catalogue-secret", true);
  ASSERT_TRUE(f.callback(back.state, back.code));
  const auto exchange = f.provider.token_requests().at(0);
  auto form = form_pairs(exchange.body);
  // With Basic both the id and the secret move to the header, so neither may remain in the form.
  EXPECT_EQ(form.count("client_id"), 0u);
  EXPECT_EQ(form.count("client_secret"), 0u);
  EXPECT_TRUE(exchange.header("authorization"));
}

// The two entries differ in tokenAuthMethod alone: acme names none and sends its credentials in
// the form, acme-basic asks for client_secret_basic.
TEST(CodeExchange, RequestTable) {
  struct Case {
    const char* service;
    bool basic;
  };
  for (const auto& c : {Case{"acme", false}, Case{"acme-basic", true}}) {
    SCOPED_TRACE(c.service);
    OAuthFixture f;
    f.provider.set_catalogue_client("catalogue-client", "catalogue-secret", c.basic);
    auto got = f.start(c.service);
    ASSERT_TRUE(got);
    auto back = f.authorize((*got)["auth_url"]);
    auto done = f.callback(back.state, back.code);
    ASSERT_TRUE(done) << done.error();
    // On success handle_callback returns the provider's id.
    EXPECT_EQ(*done, c.service);
    auto request = f.provider.token_requests().at(0);
    auto form = form_pairs(request.body);
    EXPECT_EQ(request.header("accept"), "application/json");
    EXPECT_EQ(request.header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(form["grant_type"], "authorization_code");
    EXPECT_EQ(form["code"], back.code);
    EXPECT_EQ(form["redirect_uri"], "https://cloud.test/oauth/redirect");
    EXPECT_EQ(form["code_verifier"].size(), 43u);
    // Credentials are sent one way or the other, not both: the form fields and the header swap
    // places with c.basic.
    EXPECT_EQ(form.count("client_id"), c.basic ? 0u : 1u);
    EXPECT_EQ(form.count("client_secret"), c.basic ? 0u : 1u);
    EXPECT_EQ(request.header("authorization").has_value(), c.basic);
  }
}

// Rows give the token endpoint's reply and what has to be stored. Each value is looked up
// separately at the top level and inside authed_user, so one row takes its access token from the
// former and its refresh token and lifetime of 60 from the latter.
TEST(CodeExchange, ReplyTable) {
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::string> error;
    std::string access;
    std::optional<std::string> refresh;
    std::optional<std::int64_t> lifetime;
  };
  // %2F decodes to a slash, while %zz is no valid escape and stays as written, giving gho/ab%zz.
  // The expires_in of a form reply is text, so like the quoted 3600 in a JSON reply it sets no
  // expiry.
  Reply form = Reply::text(200, "access_token=gho%2Fab%zz&scope=repo&token_type=bearer&expires_in=3600");
  form.content_type = "application/x-www-form-urlencoded";
  const Case cases[] = {
      {"top level", Reply::json(200, json{{"access_token", "tok-abc"}, {"refresh_token", "r"}, {"expires_in", 3600}}),
       std::nullopt, "tok-abc", "r", 3600},
      {"inside authed_user only",
       Reply::json(200, json{{"ok", true}, {"authed_user", {{"access_token", "xoxp"}, {"refresh_token", "xr"}}}}),
       std::nullopt, "xoxp", "xr", std::nullopt},
      {"each value on its own",
       Reply::json(200, json{{"access_token", "top"}, {"authed_user", {{"refresh_token", "inner"}, {"expires_in", 60}}}}),
       std::nullopt, "top", "inner", 60},
      {"form reply: escapes decoded, no lifetime", form, std::nullopt, "gho/ab%zz", std::nullopt, std::nullopt},
      {"expires_in as text counts for nothing", Reply::json(200, json{{"access_token", "tok-abc"}, {"expires_in", "3600"}}),
       std::nullopt, "tok-abc", std::nullopt, std::nullopt},
      {"expires_in fraction", Reply::json(200, json{{"access_token", "tok-abc"}, {"expires_in", 1.5}}), std::nullopt, "tok-abc",
       std::nullopt, std::nullopt},
      {"no access token", Reply::json(200, json{{"error_description", "x"}, {"error", "bad"}}),
       "Response missing access_token", "", std::nullopt, std::nullopt},
      {"refused", Reply::json(401, json{{"error", "invalid_grant"}}),
       "Token exchange failed (401 Unauthorized): {\"error\":\"invalid_grant\"}", "", std::nullopt, std::nullopt},
      {"dropped", Reply::dropped(), "Failed to exchange auth code", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OAuthFixture f;
    LogCapture log("kelo_lib::mcp::oauth_flow");
    auto got = f.start("acme");
    ASSERT_TRUE(got);
    auto back = f.authorize((*got)["auth_url"]);
    // Queued after start and authorize, so that the token request is the one that takes it.
    f.provider.server.enqueue(c.reply);
    auto done = f.callback(back.state, back.code);
    EXPECT_EQ(f.pending(), 0u);  // consumed whatever happened
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(back.code), std::string::npos) << line;
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), *c.error);
      EXPECT_FALSE(f.stored("acme"));
      // The log names the keys of the reply without their values, in sorted order although the row
      // lists error_description first.
      if (std::string(c.name) == "no access token") {
        EXPECT_TRUE(log.contains("[OAuth] Response missing access_token. Keys present: error, error_description"));
      }
      continue;
    }
    ASSERT_TRUE(done) << done.error();
    auto stored = f.stored("acme");
    ASSERT_TRUE(stored);
    EXPECT_EQ(text_of(stored->access_token_bytes), c.access);
    EXPECT_EQ(stored->access_refresh_bytes ? std::optional(text_of(*stored->access_refresh_bytes)) : std::nullopt,
              c.refresh);
    std::optional<models::UtcTime> expires;
    if (c.lifetime) expires = models::UtcTime{f.now().secs + *c.lifetime, f.now().nanos};
    EXPECT_EQ(stored->expires_at, expires);
    // These are the catalogue's scopes; the form row's reply says scope=repo and does not change
    // them.
    EXPECT_EQ(stored->scopes, (std::vector<std::string>{"repo", "read:user"}));
    EXPECT_TRUE(stored->is_active);
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(c.access), std::string::npos) << line;
  }
}

// The reply is read in the character set its Content-Type names; UTF-8 when
// it names none or one nobody knows, undecodable bytes as U+FFFD.
TEST(CodeExchange, RepliesAreReadInTheirCharacterSet) {
  const std::string token_json_head = "{\"access_token\": \"";
  // Splices the raw token bytes into the text instead of using json::dump, which by default throws
  // on bytes that are not UTF-8.
  auto token_reply = [&](std::string token_bytes, std::string content_type, int status = 200) {
    Reply r = Reply::text(status, token_json_head + token_bytes + "\"}");
    r.content_type = std::move(content_type);
    return r;
  };
  // ASCII text in UTF-16, little-endian.
  auto utf16le = [](std::string_view ascii) {
    std::string out;
    // Braces select the two-character string; parentheses would read c as a count. The ASCII byte
    // comes first and the zero second, so t becomes 74 00.
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
  };
  // U+00F6 is F6 00 in this order. The explicit length 2 keeps the zero byte, at which a plain C
  // string would end.
  Reply utf16 = Reply::text(200, utf16le("{\"access_token\": \"t") + std::string("\xF6\x00", 2) + utf16le("k\"}"));
  utf16.content_type = "application/json; charset=UTF-16LE";
  // FC is u with diaeresis in Latin-1 but not valid UTF-8 here, so the same bytes read correctly
  // in this reply and give U+FFFD for the unknown set below.
  Reply latin1_refusal = Reply::text(400, "Ung\xFCltiger Code");
  latin1_refusal.content_type = "text/plain; charset=iso-8859-1";
  Reply unknown_refusal = Reply::text(400, "Ung\xFCltiger Code");
  unknown_refusal.content_type = "text/plain; charset=x-no-such-set";

  struct Case {
    const char* name;
    Reply reply;
    std::string access;  // UTF-8
    std::string error;   // or the failure
  };
  // Byte 80 is the euro sign in windows-1252 but a control character in ISO 8859-1, which tells
  // the two apart. In Shift_JIS 81 opens a two-byte character and 20 cannot follow it: the 81
  // becomes U+FFFD and the space is kept.
  const Case cases[] = {
      {"Latin-1", token_reply("t\xF6k", "application/json; charset=ISO-8859-1"), "t\u00F6k", ""},
      {"an alias, quoted, among other parameters",
       token_reply("t\xF6k", "application/json;format=x; CHARSET=\"latin1\" ;q=1"), "t\u00F6k", ""},
      {"windows-1252 is not Latin-1", token_reply("t\x80k", "application/json; charset=windows-1252"), "t\u20ACk", ""},
      {"UTF-16", utf16, "t\u00F6k", ""},
      {"UTF-8 named", token_reply("t\u00F6k", "application/json; charset=utf-8"), "t\u00F6k", ""},
      {"none named: UTF-8", token_reply("t\u00F6k", "application/json"), "t\u00F6k", ""},
      {"none named, bytes that are not UTF-8", token_reply("t\xF6k", "application/json"), "t\uFFFDk", ""},
      {"an unknown set reads as UTF-8", token_reply("t\xF6k", "application/json; charset=x-no-such-set"), "t\uFFFDk", ""},
      {"an empty charset reads as UTF-8", token_reply("t\xF6k", "application/json; charset=\"\""), "t\uFFFDk", ""},
      {"undecodable in its set", token_reply("t\x81\x20k", "application/json; charset=Shift_JIS"), "t\uFFFD k", ""},
      {"a refusal in Latin-1", latin1_refusal, "", "Token exchange failed (400 Bad Request): Ung\u00FCltiger Code"},
      {"a refusal in an unknown set", unknown_refusal, "", "Token exchange failed (400 Bad Request): Ung\uFFFDltiger Code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OAuthFixture f;
    auto got = f.start("acme");
    ASSERT_TRUE(got);
    auto back = f.authorize((*got)["auth_url"]);
    f.provider.server.enqueue(c.reply);
    auto done = f.callback(back.state, back.code);
    if (!c.error.empty()) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), c.error);
      continue;
    }
    ASSERT_TRUE(done) << done.error();
    auto stored = f.stored("acme");
    ASSERT_TRUE(stored);
    EXPECT_EQ(text_of(stored->access_token_bytes), c.access);
  }
}

TEST(CodeExchange, AStalledEndpointFailsAtTheLimit) {
  // The limit runs in real time, not on the manual clock, so a short one keeps the test quick.
  OAuthFixture f(std::chrono::milliseconds(300));
  auto got = f.start("acme");
  ASSERT_TRUE(got);
  auto back = f.authorize((*got)["auth_url"]);
  f.provider.server.enqueue(Reply::hanging());
  auto done = f.callback(back.state, back.code);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Failed to exchange auth code");
  // Stops the fake while the fixture is still whole, since its last reply was left hanging.
  f.provider.server.stop();
}

}  // namespace
}  // namespace kelo::test
