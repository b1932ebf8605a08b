#include "command_bench.hpp"
#include "llm/model_settings.hpp"
#include "llm/settings_file.hpp"
#include "storage/database.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <fstream>

namespace kelo::llm {
namespace {

using nlohmann::json;

class LlmCommands : public ::testing::Test {
 protected:
  void SetUp() override { b.manage(); }
  Result<json> read() { return read_llm_config_json(b.home.path(), *b.settings->protection); }
  void write(const json& doc) { ASSERT_TRUE(write_llm_config_json(b.home.path(), doc, *b.settings->protection)); }
  test::SafetyCommandBench b;
};

TEST(ApiKeyMask, ShortAndLongKeys) {
  EXPECT_EQ(mask_api_key(""), "****");
  EXPECT_EQ(mask_api_key("12345678"), "****");
  EXPECT_EQ(mask_api_key("123456789"), "1234...6789");
  EXPECT_EQ(mask_api_key("sk-ant-api03-abcdef"), "sk-a...cdef");
}

TEST_F(LlmCommands, ConfigSummaryReportsTiersAndMaskedKeys) {
  EXPECT_EQ(b.call("get_llm_config").value, json({{"tiers", json::object()}, {"provider_keys_status", json::object()}}));
  write({{"power", {{"provider", "anthropic"}, {"model", "opus"}, {"api_key", ""}}},
         {"simple", {{"provider", "anthropic"}, {"model", "sonnet"}, {"api_key", "sk-ant-0123456789"}}},
         {"vision", {{"provider", "openai"}, {"model", 5}, {"api_key", "sk-proj-abcdefgh"}}}});
  auto a = b.call("get_llm_config");
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value["tiers"], json({{"power", {{"provider", "anthropic"}, {"model", "opus"}}},
                                    {"balanced", {{"provider", "anthropic"}, {"model", "sonnet"}}},
                                    {"vision", {{"provider", "openai"}, {"model", ""}}}}));
  // The first tier naming a provider decides its status.
  EXPECT_EQ(a.value["provider_keys_status"],
            json({{"anthropic", {{"has_key", false}, {"masked", ""}}},
                  {"openai", {{"has_key", true}, {"masked", "sk-p...efgh"}}}}));
  EXPECT_EQ(a.value.dump().find("sk-ant-0123456789"), std::string::npos);
}

TEST_F(LlmCommands, ClearTierAndArrayDocuments) {
  auto a = b.call("clear_llm_tier", {{"tier", "balanced"}});
  EXPECT_EQ(a.value, json({{"status", "cleared"}, {"tier", "balanced"}}));
  EXPECT_EQ(read().value(), json::object());
  write({{"simple", {{"provider", "x"}, {"model", "y"}}}, {"power", {{"provider", "p"}, {"model", "m"}}}});
  b.call("clear_llm_tier", {{"tier", "balanced"}});
  EXPECT_EQ(read().value(), json({{"power", {{"provider", "p"}, {"model", "m"}}}}));
  write(json::array({1, 2}));
  EXPECT_EQ(b.call("get_llm_config").value, json({{"tiers", json::object()}, {"provider_keys_status", json::object()}}));
  EXPECT_TRUE(b.call("clear_llm_tier", {{"tier", "power"}}).ok);
  EXPECT_EQ(read().value(), json::array({1, 2}));
  std::ofstream(llm_config_path(b.home.path()), std::ios::trunc) << "{oops";
  auto broken = b.call("get_llm_config");
  EXPECT_FALSE(broken.ok);
  EXPECT_FALSE(b.call("clear_llm_tier", {{"tier", "power"}}).ok);
  EXPECT_EQ(test::read_file(llm_config_path(b.home.path())), "{oops");  // never repaired
}

TEST_F(LlmCommands, CostBudgets) {
  EXPECT_EQ(b.call("get_budget_status").value, json({{"max_task_cost", 0.0}, {"max_daily_cost", 0.0}}));
  EXPECT_EQ(b.call("set_cost_budgets", {{"max_task_cost", 2.5}, {"max_daily_cost", 10}}).value,
            json({{"status", "ok"}}));
  auto doc = read().value();
  EXPECT_EQ(doc, json({{"max_task_cost", 2.5}, {"max_daily_cost", 10.0}}));
  EXPECT_TRUE(doc["max_daily_cost"].is_number_float());
  write({{"power", {{"provider", "p"}, {"model", "m"}, {"api_key", "k"}}}, {"max_task_cost", 5}, {"max_daily_cost", "5"}});
  EXPECT_EQ(b.call("get_budget_status").value, json({{"max_task_cost", 5.0}, {"max_daily_cost", 0.0}}));
  EXPECT_TRUE(b.call("set_cost_budgets", {{"max_task_cost", -1}, {"max_daily_cost", 0}}).ok);
  auto after = read().value();
  EXPECT_EQ(after["max_task_cost"], -1.0);
  EXPECT_EQ(after["power"]["api_key"], "k");
  auto missing = b.call("set_cost_budgets", {{"max_task_cost", 1}});
  EXPECT_FALSE(missing.ok);
  auto wrong = b.call("set_cost_budgets", {{"max_task_cost", "1"}, {"max_daily_cost", 1}});
  EXPECT_FALSE(wrong.ok);
}

TEST_F(LlmCommands, ConcurrentChangesLoseNoUpdate) {
  write({{"power", {{"provider", "p"}, {"model", "m"}}}, {"simple", {{"provider", "s"}, {"model", "m"}}}});
  std::vector<std::future<test::Answer>> calls;
  for (int i = 0; i < 12; ++i) {
    calls.push_back(std::async(std::launch::async, [this, i] {
      return b.call("set_cost_budgets", {{"max_task_cost", i}, {"max_daily_cost", i}});
    }));
  }
  calls.push_back(std::async(std::launch::async, [this] { return b.call("clear_llm_tier", {{"tier", "balanced"}}); }));
  for (auto& c : calls) EXPECT_TRUE(c.get().ok);
  auto doc = read().value();
  EXPECT_FALSE(doc.contains("simple"));
  EXPECT_TRUE(doc.contains("power"));
  EXPECT_TRUE(doc.contains("max_task_cost"));
}

Task<std::optional<Result<std::shared_ptr<storage::Database>>>> open_db(std::filesystem::path file,
                                                                        asio::thread_pool& pool,
                                                                        std::shared_ptr<Clock> clock) {
  auto pending = storage::Database::open_file(std::move(file), pool, std::move(clock));
  co_return co_await std::move(pending);
}

TEST(TokenUsageCommands, SessionTotalsFromARealDatabase) {
  test::SafetyCommandBench b;
  EXPECT_FALSE(b.call("token_usage").ok);  // refused before the state exists
  auto clock = std::make_shared<ManualClock>();
  auto file = b.home.path() / "kelo.db";
  auto opened = *asio::co_spawn(b.rt.executor(), open_db(file, b.pool, clock), asio::use_future).get();
  ASSERT_TRUE(opened) << opened.error();
  auto db = *opened;
  b.states->manage<storage::Database>(db);
  json zero = {{"session", {{"total_tokens", 0}, {"cost_usd", 0.0}, {"total_calls", 0}, {"task_count", 0}}}};
  EXPECT_EQ(b.call("token_usage").value, zero);
  auto record = [&](double cost, std::int64_t tokens) {
    return asio::co_spawn(b.rt.executor(), db->record_usage("t1", tokens / 2, tokens / 2, tokens, cost, std::nullopt,
                                                            std::nullopt),
                          asio::use_future)
        .get();
  };
  ASSERT_TRUE(record(0.018, 1200));
  json one = {{"session", {{"total_tokens", 1200}, {"cost_usd", 0.018}, {"total_calls", 1}, {"task_count", 1}}}};
  EXPECT_EQ(b.call("token_usage").value, one);
  ASSERT_TRUE(record(0.02, 1500));  // the same task rewritten counts once
  auto again = b.call("get_token_usage").value;
  EXPECT_EQ(again["session"]["total_tokens"], 1500);
  EXPECT_EQ(again["session"]["task_count"], 1);
  EXPECT_EQ(b.call("token_usage").value, again);
}

}  // namespace
}  // namespace kelo::llm
