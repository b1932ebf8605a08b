#include "fakes/model_server.hpp"
#include "llm/judge.hpp"
#include "support/async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

namespace kelo::llm {
namespace {

using nlohmann::json;
using test::ModelServer;
using test::Reply;

class JudgeCallTest : public ::testing::Test {
 protected:
  Result<std::string> call(models::LLMConfig target, std::uint32_t max_tokens = 512) {
    auto out = test::run_on_pool([](http::HttpClient& c, ModelServiceAddresses s, models::LLMConfig t,
                                    std::uint32_t n) -> Task<std::optional<Result<std::string>>> {
      co_return co_await call_judge_llm(c, s, t, "SYSTEM", "USER", n);
    }(client, services, std::move(target), max_tokens));
    return *out;
  }

  boost::asio::thread_pool pool{2};
  ModelServer server;
  http::HttpClient client{pool};
  ModelServiceAddresses services = ModelServiceAddresses::all_at(server.base_url());
};

TEST_F(JudgeCallTest, RequestShapePerProvider) {
  struct Case {
    const char* name;
    models::LLMConfig target;
    const char* path;
    bool anthropic;
  };
  const std::string base = server.base_url();
  const std::vector<Case> cases = {
      {"anthropic ignores base_url", {"anthropic", "claude-x", "k-ant", base + "/elsewhere"}, "/v1/messages", true},
      {"capital Anthropic is OpenAI-compatible", {"Anthropic", "m", "k-oa", std::nullopt}, "/v1/chat/completions",
       false},
      {"trailing slashes removed", {"openrouter", "m", "k-or", base + "/custom///"}, "/custom/v1/chat/completions",
       false},
      {"empty base_url means the OpenAI base", {"groq", "m", "k-g", std::string()}, "/v1/chat/completions", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = server.request_count();
    auto r = call(c.target, 2048);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "ok");
    ASSERT_EQ(server.request_count(), n + 1);
    auto req = server.last_request();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path(), c.path);
    EXPECT_EQ(req.header("content-type").value_or(""), "application/json");
    EXPECT_FALSE(req.header("user-agent").has_value());
    auto body = req.json();
    if (c.anthropic) {
      EXPECT_EQ(req.header("x-api-key").value_or(""), c.target.api_key);
      EXPECT_EQ(req.header("anthropic-version").value_or(""), "2023-06-01");
      EXPECT_FALSE(req.header("authorization").has_value());
      EXPECT_EQ(body, json({{"model", c.target.model},
                            {"max_tokens", 2048},
                            {"system", "SYSTEM"},
                            {"messages", json::array({{{"role", "user"}, {"content", "USER"}}})}}));
    } else {
      EXPECT_EQ(req.header("authorization").value_or(""), "Bearer " + c.target.api_key);
      EXPECT_EQ(body, json({{"model", c.target.model},
                            {"max_tokens", 2048},
                            {"messages", json::array({{{"role", "system"}, {"content", "SYSTEM"}},
                                                      {{"role", "user"}, {"content", "USER"}}})}}));
    }
  }
}

TEST_F(JudgeCallTest, ReplyPathsAndFailures) {
  const models::LLMConfig ant{"anthropic", "m", "sk-ant-secret-key", std::nullopt};
  const models::LLMConfig oai{"openai", "m", "sk-oai-secret-key", std::nullopt};
  struct Case {
    const char* name;
    models::LLMConfig target;
    Reply reply;
    bool ok;
    std::string text;  // the reply text, or the error text
  };
  const std::vector<Case> cases = {
      {"first content block only", ant,
       Reply::json(200, {{"content", json::array({{{"type", "tool_use"}}, {{"type", "text"}, {"text", "later"}}})}}),
       true, ""},
      {"anthropic text", ant, ModelServer::anthropic_text("verdict"), true, "verdict"},
      {"empty choices", oai, Reply::json(200, {{"choices", json::array()}}), true, ""},
      {"content not a string", oai,
       Reply::json(200, {{"choices", json::array({{{"message", {{"content", 5}}}}})}}), true, ""},
      {"500 with empty body", oai, Reply::text(500, ""), false, "OpenAI-compat API error 500 Internal Server Error: "},
      {"anthropic 401 keeps the body", ant, Reply::text(401, "{\"error\":\"bad\"}"), false,
       "Anthropic API error 401 Unauthorized: {\"error\":\"bad\"}"},
      {"unknown status code", oai, Reply::text(599, "x"), false, "OpenAI-compat API error 599 <unknown status code>: x"},
      {"echoed key is scrubbed", oai, Reply::text(401, "bad key sk-oai-secret-key"), false,
       "OpenAI-compat API error 401 Unauthorized: bad key [REDACTED]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.reply(c.reply);
    auto r = call(c.target);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error());
    EXPECT_EQ(c.ok ? *r : r.error(), c.text);
  }
  server.reply(Reply::text(200, "not json"));
  auto bad = call(oai);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("decoding"), std::string::npos) << bad.error();

  auto port = server.http().port();
  server.http().stop();
  services = ModelServiceAddresses::all_at("http://127.0.0.1:" + std::to_string(port));
  auto down = call(oai);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().find("sk-oai"), std::string::npos);
}

}  // namespace
}  // namespace kelo::llm
