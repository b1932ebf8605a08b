/*
 * Checks the one-token completion that proves a provider, model and key work together, and the
 * settings file it takes saved keys from. The fixture points the provider addresses at a local
 * model server, runs the check on a thread pool and then inspects the request the server received.
 * The error tests look for the key in messages, since those may be shown to a user. The last two
 * tests use the settings file functions directly, without a server.
 */
#include "fakes/model_server.hpp"
#include "llm/connection_test.hpp"
#include "llm/settings_file.hpp"
#include "support/async.hpp"
#include "support/subprocess.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <fstream>

namespace kelo::llm {
namespace {

using nlohmann::json;
using test::ModelServer;
using test::Reply;

class ConnectionCheckTest : public ::testing::Test {
 protected:
  ConnectionCheckTest() {
    env.pool = &pool;
    env.services = ModelServiceAddresses::all_at(server.base_url());
    env.home = home.path();
    // The key file lies in the test's own folder, so settings sealed by one test cannot be read by
    // another.
    env.protection = std::make_shared<DataProtection>(home.path() / "keys" / "dp.key");
  }
  // join() waits for the pool's outstanding work, so the server is stopped first. Both happen
  // before the members are destroyed, because env holds a plain pointer to the pool.
  ~ConnectionCheckTest() override {
    server.http().stop();
    pool.join();
  }
  Result<json> check(std::string provider, std::string model, std::string key,
                     std::optional<std::string> base = std::nullopt) {
    // The lambda captures nothing and takes its arguments by value. They are therefore copied into
    // the coroutine frame and stay valid after the temporary lambda is gone. env is copied on each
    // call, so a test may change it between checks.
    auto out = test::run_on_pool(
        [](ConnectionTestEnv e, std::string p, std::string m, std::string k,
           std::optional<std::string> b) -> Task<std::optional<Result<json>>> {
          co_return co_await complete_with_provider(e, p, m, k, b);
        }(env, std::move(provider), std::move(model), std::move(key), std::move(base)));
    return *out;
  }

  boost::asio::thread_pool pool{2};
  test::TempDir home;
  ModelServer server;
  ConnectionTestEnv env;
};

TEST_F(ConnectionCheckTest, RequestPerProvider) {
  const std::string base = server.base_url();
  // base_url is what the caller passes, path is what the server must see, and reported_model is
  // what the answer must name.
  struct Case {
    const char* name;
    std::string provider;
    std::string model;
    std::optional<std::string> base_url;
    std::string path;
    std::string reported_model;
  };
  // Groq and Anthropic ignore a base_url. OpenAI honours it and drops trailing slashes, so
  // "/custom//" gives "/custom/v1/chat/completions". An unknown name with a base_url is treated as
  // an OpenAI-compatible service. Gemini strips repeated "models/" prefixes from the path but
  // reports the model as it was asked for.
  const std::vector<Case> cases = {
      {"groq ignores base_url", "groq", "llama", base + "/nowhere", "/openai/v1/chat/completions", "llama"},
      {"openai with base_url", "openai", "gpt", base + "/custom//", "/custom/v1/chat/completions", "gpt"},
      {"openrouter", "openrouter", "or", std::nullopt, "/api/v1/chat/completions", "or"},
      {"unknown name with base_url", "OpenAI", "x", base + "/x", "/x/v1/chat/completions", "x"},
      {"anthropic", "anthropic", "claude", base + "/ignored", "/v1/messages", "claude"},
      {"gemini strips models/ prefixes", "gemini", "models/models/gem-1", std::nullopt,
       "/v1beta/models/gem-1:generateContent", "models/models/gem-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check(c.provider, c.model, "sk-key-123", c.base_url);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, json({{"success", true}, {"model", c.reported_model}}));
    auto req = server.last_request();
    EXPECT_EQ(req.path(), c.path);
    EXPECT_FALSE(req.header("user-agent").has_value());
    auto body = req.json();
    if (c.provider == "gemini") {
      // Gemini takes the key in the query string, which is why its URL must not reach an error
      // message.
      EXPECT_EQ(req.query(), "key=sk-key-123");
      EXPECT_FALSE(req.header("authorization").has_value());
      EXPECT_EQ(body, json({{"contents", json::array({{{"parts", json::array({{{"text", "hi"}}})}}})},
                            {"generationConfig", {{"maxOutputTokens", 1}}}}));
    } else if (c.provider == "anthropic") {
      // Anthropic has its own key header and needs a version header beside it.
      EXPECT_EQ(req.header("x-api-key").value_or(""), "sk-key-123");
      EXPECT_EQ(req.header("anthropic-version").value_or(""), "2023-06-01");
      EXPECT_EQ(body, json({{"model", c.model}, {"max_tokens", 1},
                            {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}}));
    } else {
      EXPECT_EQ(req.header("authorization").value_or(""), "Bearer sk-key-123");
      EXPECT_EQ(body, json({{"model", c.model}, {"max_tokens", 1},
                            {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}}));
    }
  }
  // The model a service reports wins; without one the requested model stays.
  server.reply(ModelServer::openai_text("x", "gpt-4o-2024"));
  EXPECT_EQ((*check("openai", "gpt-4o", "k"))["model"], "gpt-4o-2024");
  // A 200 reply with no choices and no model still counts as a success.
  server.reply(Reply::json(200, {{"choices", json::array()}}));
  EXPECT_EQ((*check("openai", "gpt-4o", "k"))["model"], "gpt-4o");
}

TEST_F(ConnectionCheckTest, ErrorsNeverShowTheKey) {
  const std::string key = "sk-secret-0123456789";
  struct Case {
    const char* name;
    std::string provider;
    Reply reply;
    std::string error;
  };
  // The text comes from error.message. OpenAI-compatible services may also give a top-level
  // message, Anthropic's is not used, and a body without a usable message becomes "Unknown error".
  // A key echoed by the service is replaced before the text is returned.
  const std::vector<Case> cases = {
      {"error message", "openai", ModelServer::error(401, "Incorrect API key"), "Incorrect API key"},
      {"top-level message for OpenAI-compatible", "groq", Reply::json(403, {{"message", "forbidden"}}), "forbidden"},
      {"no top-level fallback for anthropic", "anthropic", Reply::json(401, {{"message", "x"}}), "Unknown error"},
      {"empty body", "gemini", Reply::text(401, ""), "Unknown error"},
      {"echoed key", "openai", ModelServer::error(401, "bad key " + key), "bad key [REDACTED]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.reply(c.reply);
    auto r = check(c.provider, "m", key, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // The port is read while the server still runs. Once it is stopped, connecting to that port
  // fails and takes the transport error path instead of the reply path.
  auto port = server.http().port();
  server.http().stop();
  env.services = ModelServiceAddresses::all_at("http://127.0.0.1:" + std::to_string(port));
  for (const char* provider : {"gemini", "openai", "anthropic"}) {
    auto r = check(provider, "m", key);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Request failed: ")) << r.error();
    // Matters most for gemini, where the failing URL itself contains the key.
    EXPECT_EQ(r.error().find(key), std::string::npos) << r.error();
  }
}

TEST_F(ConnectionCheckTest, SavedKeysAndUnknownProviders) {
  // No settings file has been written yet, so an empty key argument finds nothing to fall back on.
  EXPECT_EQ(check("anthropic", "m", "").error(), "No API key configured for this provider");
  // The power tier names anthropic with an empty key, so the lookup has to pass over it and take
  // "sk-simple" from the next tier of that provider.
  json doc = {{"power", {{"provider", "anthropic"}, {"model", "a"}, {"api_key", ""}}},
              {"simple", {{"provider", "anthropic"}, {"model", "b"}, {"api_key", "sk-simple"}}},
              {"vision", {{"provider", "openai"}, {"model", "c"}, {"api_key", "sk-vision"}}}};
  ASSERT_TRUE(write_llm_config_json(home.path(), doc, *env.protection));
  ASSERT_TRUE(check("anthropic", "m", ""));
  EXPECT_EQ(server.last_request().header("x-api-key").value_or(""), "sk-simple");
  ASSERT_TRUE(check("openai", "m", ""));
  EXPECT_EQ(server.last_request().header("authorization").value_or(""), "Bearer sk-vision");
  auto n = server.request_count();
  // Without a base_url an unknown name has no address, so it is refused even with a key. The count
  // taken above shows that no request was sent.
  EXPECT_EQ(check("OpenAI", "m", "k").error(), "Unknown provider: OpenAI");
  // The key is resolved first.
  EXPECT_EQ(check("mystery", "m", "").error(), "No API key configured for this provider");
  EXPECT_EQ(server.request_count(), n);
}

TEST(LlmSettingsFile, SealedAtomicOwnerOnlyAndPlainFilesStillRead) {
  test::TempDir home;
  DataProtection dp(home.path() / "k" / "dp.key");
  // A missing file reads as an empty object and is not an error, unlike the broken file at the end
  // of this test.
  EXPECT_EQ(read_llm_config_json(home.path(), dp).value(), json::object());
  json doc = {{"simple", {{"provider", "openai"}, {"model", "m"}, {"api_key", "sk-abc"}}}, {"other", 1}};
  ASSERT_TRUE(write_llm_config_json(home.path(), doc, dp));
  auto raw = test::read_file(llm_config_path(home.path()));
  EXPECT_EQ(raw.find("sk-abc"), std::string::npos);
  auto perms = std::filesystem::status(llm_config_path(home.path())).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::group_read, std::filesystem::perms::none);
  EXPECT_EQ(read_llm_config_json(home.path(), dp).value(), doc);
  // There is no power tier in this document, so the simple tier supplies the configuration.
  ASSERT_EQ(load_llm_config(home.path(), dp)->provider, "openai");

  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next read.
  std::ofstream(llm_config_path(home.path()), std::ios::trunc) << R"({"power":{"provider":"anthropic","model":"x"}})";
  EXPECT_EQ(load_llm_config(home.path(), dp)->provider, "anthropic");
  std::ofstream(llm_config_path(home.path()), std::ios::trunc) << "{broken";
  // Unparsable text is an error here, while load_llm_config turns it into nullopt.
  EXPECT_FALSE(read_llm_config_json(home.path(), dp));
  EXPECT_FALSE(load_llm_config(home.path(), dp).has_value());
}

TEST(LlmSettingsFile, ProviderKeyMapLaterTierWins) {
  json doc = {{"power", {{"provider", "openai"}, {"api_key", "p"}}},
              {"simple", {{"provider", "anthropic"}, {"api_key", ""}}},
              {"vision", {{"provider", "openai"}, {"api_key", "v"}}}};
  // Vision is merged after power, so "v" replaces "p". The empty anthropic key adds no entry, and
  // a document that is not an object gives an empty map.
  EXPECT_EQ(provider_key_map(doc), (std::map<std::string, std::string>{{"openai", "v"}}));
  EXPECT_TRUE(provider_key_map(json::array()).empty());
}

}  // namespace
}  // namespace kelo::llm
