// No OAuth client ids ship with the program: a provider of the compiled
// catalogue signs in with the user's own registration, placed in
// mcp_providers.json in the data folder.
#include "oauth_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace kelo::test {
namespace {

TEST(OwnOAuthClient, ARegistrationInTheDataFoldersProviderFileIsUsed) {
  OAuthFixture f;  // the vault, the clock and the loopback provider
  TempDir app_home;
  // The registry as the program builds it: the compiled catalogue, then the
  // data folder's file.
  auto registry = mcp::ProviderRegistry::for_home(app_home.path());
  registry->load();
  mcp::OAuthSettings settings;
  settings.cloud_api_base = "https://cloud.test";
  auto flow = std::make_shared<mcp::OAuthFlow>(registry, f.tokens, f.clock, f.rt.rt.blocking_pool(), settings);
  auto unregistered = f.rt.run(flow->start_oauth_flow("google-workspace"));
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error(), "Provider google-workspace missing client_id in config");

  // The catalogue's own entry with the user's registration added; the
  // provider's endpoints are the loopback stand-in's, which knows only this
  // client.
  json entry;
  for (const auto& e : json::parse(mcp::embedded_provider_catalog())) {
    if (e["providerId"] == "google-workspace") entry = e;
  }
  ASSERT_TRUE(entry.is_object());
  ASSERT_FALSE(entry["auth"].contains("clientId"));
  entry["auth"]["clientId"] = "my-own-client.apps.example";
  entry["auth"]["clientSecret"] = "my-own-secret";
  entry["auth"]["authUrl"] = f.provider.authorize_url();
  entry["auth"]["tokenUrl"] = f.provider.token_url();
  f.provider.set_catalogue_client("my-own-client.apps.example", "my-own-secret", false);
  std::ofstream(app_home.path() / mcp::kUserProviderFile) << json::array({entry}).dump(2);
  registry->load();

  // The mail tools' name for the provider reaches the same entry.
  ASSERT_TRUE(registry->get("gmail"));
  EXPECT_EQ(registry->get("gmail")->auth.client_id, "my-own-client.apps.example");
  auto started = f.rt.run(flow->start_oauth_flow("google-workspace"));
  ASSERT_TRUE(started) << started.error();
  auto query = ordered_query(started->auth_url);
  EXPECT_NE(std::find(query.begin(), query.end(), std::pair<std::string, std::string>{"client_id", "my-own-client.apps.example"}),
            query.end())
      << started->auth_url;
  auto back = f.authorize(started->auth_url);
  ASSERT_EQ(back.state, started->state) << back.location;
  auto done = f.rt.run(flow->handle_callback(back.state, back.code));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, "google-workspace");
  auto form = form_pairs(f.provider.token_requests().at(0).body);
  EXPECT_EQ(form["client_id"], "my-own-client.apps.example");
  EXPECT_EQ(form["client_secret"], "my-own-secret");
}

}  // namespace
}  // namespace kelo::test
