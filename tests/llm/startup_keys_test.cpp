#include "support/log_capture.hpp"
#include "llm/settings_file.hpp"
#include "llm/startup_keys.hpp"
#include "support/subprocess.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace kelo::llm {
namespace {

using nlohmann::json;

TEST(StartupKeys, ScanFirstTierWinsAndLogsNoKey) {
  test::TempDir home;
  DataProtection dp(home.path() / "k" / "dp.key");
  {
    test::LogCapture logs("kelo");
    EXPECT_TRUE(scan_llm_api_keys(home.path(), dp).empty());
    EXPECT_TRUE(logs.lines().empty());
  }
  {
    std::ofstream(llm_config_path(home.path())) << "not json";
    test::LogCapture logs("kelo");
    EXPECT_TRUE(scan_llm_api_keys(home.path(), dp).empty());
    EXPECT_TRUE(logs.contains("warning [Setup] No API keys found in LLM config — OpenClaw will have no LLM access"));
    // The file is named, with why it can't be read.
    EXPECT_TRUE(logs.contains("warning [Setup] The model settings file " + llm_config_path(home.path()).string() +
                              " is damaged ([json.exception.parse_error.101] "))
        << ::testing::PrintToString(logs.lines());
  }
  ASSERT_TRUE(write_llm_config_json(home.path(),
                                    {{"power", {{"provider", "anthropic"}, {"api_key", "sk-power-key"}}},
                                     {"simple", {{"provider", "anthropic"}, {"model", "m"}, {"api_key", "sk-simple"}}},
                                     {"vision", {{"provider", "openai"}, {"model", "m"}, {"api_key", 5}}}},
                                    dp));
  test::LogCapture logs("kelo");
  auto keys = scan_llm_api_keys(home.path(), dp, [](const std::string& p) -> std::optional<std::string> {
    return p == "openai" ? std::optional<std::string>("sk-from-vault") : std::nullopt;
  });
  EXPECT_EQ(keys, (std::map<std::string, std::string>{{"anthropic", "sk-power-key"}, {"openai", "sk-from-vault"}}));
  EXPECT_EQ(logs.lines().size(), 2u);
  EXPECT_TRUE(logs.contains("info [Setup] Found API key for provider 'anthropic' in LLM config"));
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find("sk-"), std::string::npos) << l;
  // The tier without a model keeps the typed reading from succeeding.
  EXPECT_FALSE(load_llm_config(home.path(), dp).has_value());
}

TEST(CostEstimate, PriceTable) {
  struct Case {
    const char* provider;
    const char* model;
    double in, out;
  };
  for (const auto& c : {Case{"x", "gpt-4o-mini-2024", 0.15, 0.6}, Case{"x", "gpt-4o-2024", 2.5, 10},
                        Case{"openai", "o3", 2.5, 10}, Case{"OpenAI", "o3", 3, 15}, Case{"x", "Claude-Sonnet", 3, 15},
                        Case{"x", "claude-haiku-3", 0.8, 4}, Case{"x", "claude-opus-4", 15, 75}}) {
    SCOPED_TRACE(c.model);
    EXPECT_DOUBLE_EQ(estimate_task_cost(c.provider, c.model, 1'000'000, 0), c.in);
    EXPECT_DOUBLE_EQ(estimate_task_cost(c.provider, c.model, 0, 1'000'000), c.out);
  }
  EXPECT_DOUBLE_EQ(estimate_task_cost("anthropic", "claude-opus", 1'000'000, 1'000'000), 90.0);
  EXPECT_DOUBLE_EQ(estimate_task_cost("anthropic", "claude-opus", 0, 0), 0.0);
}

}  // namespace
}  // namespace kelo::llm
