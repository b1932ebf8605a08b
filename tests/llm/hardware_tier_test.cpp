// The hardware tier card's back end: the machine's memory read from
// /proc/meminfo, the tier it suits, and the tier's models in the settings.
#include "llm/hardware_tier.hpp"

#include <gtest/gtest.h>

namespace kelo::llm {
namespace {

using nlohmann::json;

constexpr std::uint64_t kGiB = 1024 * 1024;  // in KiB

TEST(HardwareTier, MemTotalOfMeminfo) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> kib;
  };
  // The line may stand anywhere, use a tab and lack a final newline. The name must match from the
  // start of the line, so "XMemTotal:" does not count, and a value that is not a number gives
  // nullopt, not zero.
  const Case cases[] = {
      {"MemTotal:       16283508 kB\nMemFree:         1234 kB\n", 16283508},
      {"MemFree:  5 kB\nMemTotal:\t8000000 kB", 8000000},
      {"MemFree:  5 kB\n", std::nullopt},
      {"MemTotal: lots kB\n", std::nullopt},
      {"", std::nullopt},
      {"XMemTotal: 5 kB\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mem_total_kib(c.text), c.kib) << c.text;
}

// MemTotal lies a few per cent under the installed memory: a 16 GB machine
// reports about 15.5 GiB and is still a Standard machine.
TEST(HardwareTier, TheTierTheMemorySuits) {
  struct Case {
    std::uint64_t kib;
    const char* tier;
    double ram_gb;
  };
  // The cases bracket the limits: 14 GiB is still lite while 15.5 is standard, and 28 GiB is still
  // standard while 31 is performance. 16283508 KiB is 15.529 GiB, which is shown as 15.5.
  const Case cases[] = {
      {2 * kGiB, "lite", 2.0},
      {7 * kGiB, "lite", 7.0},
      {16283508, "standard", 15.5},
      {14 * kGiB, "lite", 14.0},
      {31 * kGiB, "performance", 31.0},
      {28 * kGiB, "standard", 28.0},
      {128 * kGiB, "performance", 128.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kib);
    EXPECT_EQ(recommended_hardware_tier(c.kib).id, c.tier);
    EXPECT_EQ(ram_gb_of(c.kib), c.ram_gb);
  }
  EXPECT_EQ(hardware_info(16283508, 12),
            json({{"ram_gb", 15.5},
                  {"cpu_cores", 12},
                  {"recommended_tier", "standard"},
                  {"models", {{"agent_model", "llava:7b"}, {"advisor_model", "moondream:1.8b"}}}}));
}

TEST(HardwareTier, AppliedAsTheLocalRuntimesAgentAndAdvisor) {
  // Power already uses ollama, so its base_url, perhaps another machine's, must survive. Simple
  // changes provider, so its old key has to be cleared and not carried over to the local runtime.
  json doc{{"power", {{"provider", "ollama"}, {"model", "old"}, {"api_key", ""}, {"base_url", "http://gpu-box:11434"}}},
           {"simple", {{"provider", "openai"}, {"model", "gpt"}, {"api_key", "sk-openai"}, {"base_url", ""}}},
           {"vision", {{"provider", "anthropic"}, {"model", "claude"}}},
           {"budget", 3}};
  ASSERT_TRUE(apply_hardware_tier(doc, {{"tier", "performance"}, {"agent_model", "llama3.2-vision:11b"},
                                        {"advisor_model", "llava:7b"}}));
  EXPECT_EQ(doc, json({{"power", {{"provider", "ollama"}, {"model", "llama3.2-vision:11b"}, {"api_key", ""},
                                  {"base_url", "http://gpu-box:11434"}}},
                       {"simple", {{"provider", "ollama"}, {"model", "llava:7b"}, {"api_key", ""}, {"base_url", ""}}},
                       {"vision", {{"provider", "anthropic"}, {"model", "claude"}}},
                       {"budget", 3}}))
      << "the advisor leaves the cloud provider and its key; the vision tier and the rest stay";

  // Starts as a JSON null, which is accepted and becomes an object. With no models in the request,
  // the tier's own are used, and for lite the agent and the advisor are the same model.
  json fresh;
  ASSERT_TRUE(apply_hardware_tier(fresh, {{"tier", "lite"}}));
  EXPECT_EQ(fresh["power"]["model"], "moondream:1.8b");
  EXPECT_EQ(fresh["simple"]["model"], "moondream:1.8b");

  struct Bad {
    json config;
    std::string error;
  };
  // A missing tier, an unknown tier and an empty model each have their own message. An empty model
  // is refused and does not fall back to the tier's default.
  const Bad bad[] = {
      {json::object(), "The hardware tier is missing"},
      {{{"tier", "huge"}}, "Unknown hardware tier: huge"},
      {{{"tier", "standard"}, {"agent_model", ""}}, "The hardware tier's models must not be empty"},
  };
  for (const auto& b : bad) {
    // Built anew for each case, so the check below shows that this refusal came before any change
    // to the document.
    json untouched{{"power", {{"provider", "ollama"}, {"model", "kept"}}}};
    auto st = apply_hardware_tier(untouched, b.config);
    ASSERT_FALSE(st) << b.config;
    EXPECT_EQ(st.error(), b.error);
    EXPECT_EQ(untouched["power"]["model"], "kept");
  }
  // An array cannot hold tiers by name, so it is refused, unlike the null above.
  json not_object = json::array();
  EXPECT_FALSE(apply_hardware_tier(not_object, {{"tier", "lite"}}));
}

}  // namespace
}  // namespace kelo::llm
