/*
 * Drives the model settings commands through a command bench and checks what each call leaves in
 * the settings file, the vault, the key maps written for the two gateway folders, the judge's
 * configuration and the delayed gateway restart. The fixture registers these pieces as shared
 * states, so the effect of one command can be followed into several stores. Time is a manual
 * clock: a scheduled restart runs once a test advances it, and teardown drains the waits that are
 * left.
 */
#include "../vault/vault_fixture.hpp"
#include "command_bench.hpp"
#include "llm/hardware_tier.hpp"
#include "llm/settings_file.hpp"
#include "safety/guardian.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include <unistd.h>

namespace kelo::llm {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Registered as the bench's event sink and drops what it is given, since no test here looks at
// events.
struct NullSink : EventSink {
  void emit(std::string_view, const json&) override {}
};

// Counts restarts and reports success at once, so a test sees whether the delayed restart got as
// far as the gateway routine.
struct CountingRestarter : llm::GatewayRestarter {
  Task<bool> restart_openclaw_internal() override {
    runs.fetch_add(1);
    co_return true;
  }
  // Atomic because the restart runs on the bench's runtime while the test thread polls the count.
  std::atomic<int> runs{0};
};

class ConfigureCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    b.manage();
    b.settings->user_home = b.home.path() / "user";
    // Records the keys instead of writing profiles. The map is keyed by the folder's last path
    // component, so ".openclaw" and ".openclaw-orchestrator" stay apart and a second write to one
    // folder replaces the first.
    b.settings->auth_writer = [this](const std::map<std::string, std::string>& keys, const std::filesystem::path& dir) {
      std::lock_guard lock(m);
      written[dir.filename().string()] = keys;
      return ok();
    };
    auto v = open_vault_at_startup(vf.options());
    // Must come before the move below, which dereferences the result. A fatal failure here makes
    // gtest skip the test body, though TearDown still runs.
    ASSERT_TRUE(v) << v.error();
    // Shared between the fixture and the bench's states, so a test can lock or read the same vault
    // that the commands use.
    cell = std::make_shared<VaultCell>(std::move(*v));
    b.states->manage<VaultCell>(cell);
    b.states->manage<EventSink>(std::make_shared<NullSink>());
    b.states->manage<safety::GuardianCell>(guardian);
    b.states->manage<ConfigRestart>(restart);
  }
  void TearDown() override {
    // A restart the test scheduled starts its 800 ms wait on the manual clock
    // only once its strand runs it: run out every wait until none has been
    // left for 100 ms, so no restart is still parked on the clock (a leak)
    // when the run time ends.
    for (int i = 0, quiet = 0; i < 3000 && quiet < 100; ++i) {
      // One second outlasts the 800 ms wait, so a single advance releases it. Finding a timer
      // resets the quiet count, because a released restart may be followed by another. The 3000
      // turns of at least 1 ms bound the loop if timers keep appearing.
      if (clock->pending_timers() > 0) {
        clock->advance(1s);
        quiet = 0;
      } else {
        ++quiet;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  // Reads the file afresh on each call with the protection the commands use, so a comparison sees
  // what was stored and not the sealed bytes.
  json doc() { return read_llm_config_json(b.home.path(), *b.settings->protection).value(); }
  // Folds a failed read and an absent entry into one nullopt. A test that needs to tell a locked
  // vault from a missing key cannot do it through this helper.
  std::optional<json> vault_entry(const std::string& name) {
    auto g = cell->vault().get(name);
    return g ? *g : std::nullopt;
  }
  // Waits for the timer before moving the clock: advancing first would spend the 800 ms before the
  // wait exists, and the restart would then stay parked. The second loop gives the strand time to
  // run it. The count is never reset, so a second call in one test would also be satisfied by the
  // first restart.
  bool restart_ran() {
    for (int i = 0; i < 1000 && clock->pending_timers() == 0 && restarter->runs == 0; ++i) std::this_thread::sleep_for(1ms);
    clock->advance(800ms);
    for (int i = 0; i < 1000 && restarter->runs == 0; ++i) std::this_thread::sleep_for(1ms);
    return restarter->runs > 0;
  }

  // Declaration order matters: the initialisers of restart and guardian below use the bench's
  // runtime and pool, the clock and the restarter, so those have to be constructed first.
  test::SafetyCommandBench b;
  test::VaultFolder vf;
  std::shared_ptr<VaultCell> cell;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<CountingRestarter> restarter = std::make_shared<CountingRestarter>();
  std::shared_ptr<ConfigRestart> restart = std::make_shared<ConfigRestart>(b.rt.executor(), clock, restarter, nullptr);
  // Starts without a configuration, so a later has_value() shows that a command supplied one.
  std::shared_ptr<safety::GuardianCell> guardian = std::make_shared<safety::GuardianCell>(
      safety::Guardian(std::nullopt, std::make_shared<http::HttpClient>(b.pool), {}, clock));
  std::mutex m;
  // Folder name, then provider, then key; guarded by m.
  std::map<std::string, std::map<std::string, std::string>> written;
};

TEST_F(ConfigureCommands, SingleTierFormStoresFourMembersAndLeavesTheJudge) {
  // The model is missing, so the call is refused and the settings file still reads as an empty
  // object.
  EXPECT_EQ(b.call("configure_llm", {{"tier", "balanced"}, {"provider", "openai"}}).value, kMissingConfigureParams);
  EXPECT_EQ(doc(), json::object());
  // A null "tiers" counts as absent and leaves the single-tier form in force.
  auto a = b.call("configure_llm", {{"tier", "balanced"}, {"provider", "openai"}, {"model", "gpt"}, {"tiers", nullptr}});
  EXPECT_EQ(a.value, json({{"status", "configured"}}));
  // The tier called "balanced" in commands is stored as "simple" in the file; get_llm_config maps
  // it back.
  EXPECT_EQ(doc(), json({{"simple", {{"api_key", ""}, {"base_url", ""}, {"model", "gpt"}, {"provider", "openai"}}}}));
  EXPECT_EQ(b.call("get_llm_config").value["tiers"]["balanced"], json({{"provider", "openai"}, {"model", "gpt"}}));
  EXPECT_FALSE(guardian->guardian.config().has_value());
  EXPECT_TRUE(restart_ran());
}

TEST_F(ConfigureCommands, TiersFormKeepsStoredKeysFillsTheVaultAndTheJudge) {
  // Seeds a tier with a key and extra members, plus an unrelated member, to show which of them
  // survive the command.
  ASSERT_TRUE(write_llm_config_json(b.home.path(),
                                    {{"power", {{"provider", "anthropic"}, {"model", "old"}, {"api_key", "sk-kept"},
                                                {"base_url", "http://x"}, {"fallback_model", "f"}}},
                                     {"other", 1}},
                                    *b.settings->protection));
  auto a = b.call("configure_llm",
                  {{"tiers",
                    {{"power", {{"provider", "anthropic"}, {"model", "new"}}},
                     {"balanced", {{"provider", "openai"}, {"model", "gpt"}}},
                     {"simple", {{"provider", "ignored"}}},
                     {"vision", {{"provider", ""}}}}},
                   {"provider_keys", {{"openai", "sk-openai-key"}, {"anthropic", ""}}}});
  ASSERT_TRUE(a.ok) << a.value;
  auto d = doc();
  // The request gave no key, and the provider is unchanged, so "sk-kept" stays. The rest of the
  // tier is rebuilt and not merged: base_url becomes empty and fallback_model is gone.
  EXPECT_EQ(d["power"], json({{"provider", "anthropic"}, {"model", "new"}, {"api_key", "sk-kept"}, {"base_url", ""}}));
  // This is the "balanced" entry of the request with its key from provider_keys. The request's own
  // "simple" entry does not displace it.
  EXPECT_EQ(d["simple"]["api_key"], "sk-openai-key");
  // An empty provider stores no tier.
  EXPECT_FALSE(d.contains("vision"));
  EXPECT_EQ(d["other"], 1);
  EXPECT_EQ(vault_entry("llm_key_openai"), json("sk-openai-key"));
  // An empty provider key means no new key: it neither erases the stored one nor creates a vault
  // entry.
  EXPECT_FALSE(vault_entry("llm_key_anthropic").has_value());
  ASSERT_TRUE(guardian->guardian.config().has_value());
  EXPECT_EQ(guardian->guardian.config()->model, "new");
  {
    std::lock_guard lock(m);
    // The map is built from the merged settings, so it holds the kept anthropic key as well as the
    // new openai one.
    EXPECT_EQ(written[".openclaw"], (std::map<std::string, std::string>{{"anthropic", "sk-kept"}, {"openai", "sk-openai-key"}}));
    EXPECT_EQ(written[".openclaw-orchestrator"], written[".openclaw"]);
  }
  EXPECT_TRUE(restart_ran());
}

TEST_F(ConfigureCommands, SetApiKeyNeedsAnOpenVault) {
  ASSERT_TRUE(write_llm_config_json(b.home.path(),
                                    {{"power", {{"provider", "groq"}, {"model", "m"}, {"api_key", ""}}},
                                     {"vision", {{"provider", "groq"}, {"model", "v"}}}},
                                    *b.settings->protection));
  EXPECT_EQ(b.call("set_api_key", {{"provider", "groq"}, {"api_key", "gsk-123456789"}}).value, json({{"status", "ok"}}));
  // One key fills each tier of that provider, whether its api_key was empty, as in power, or
  // absent, as in vision.
  EXPECT_EQ(doc()["power"]["api_key"], "gsk-123456789");
  EXPECT_EQ(doc()["vision"]["api_key"], "gsk-123456789");
  EXPECT_EQ(vault_entry("llm_key_groq"), json("gsk-123456789"));
  cell->vault().lock();
  auto locked = b.call("set_api_key", {{"provider", "groq"}, {"api_key", "gsk-other"}});
  EXPECT_FALSE(locked.ok);
  EXPECT_EQ(locked.value, "Vault is locked");
  // The refused call must not leave the settings and the vault with different keys.
  EXPECT_EQ(doc()["power"]["api_key"], "gsk-123456789");
}

// A key's vault entry is named after its provider: a name the model settings
// do not know names none, and the command changes nothing.
TEST_F(ConfigureCommands, SetApiKeyTakesOnlyAKnownProvider) {
  const json stored = {{"power", {{"provider", "groq"}, {"model", "m"}, {"api_key", "gsk-old"}}}};
  ASSERT_TRUE(write_llm_config_json(b.home.path(), stored, *b.settings->protection));
  const auto entries = cell->vault().entries();
  // Covers path characters, an empty name, wrong case, dots and a trailing newline. "ollama" is a
  // valid tier provider elsewhere but takes no key here.
  for (const std::string provider : {"../../etc/x", "", "Groq", "groq.x", "a..b", "ollama", "groq\n"}) {
    SCOPED_TRACE(provider);
    auto a = b.call("set_api_key", {{"provider", provider}, {"api_key", "sk-planted"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "Unknown provider: " + provider +
                           ". Known providers: anthropic, gemini, google, groq, openai, openrouter");
  }
  EXPECT_EQ(cell->vault().entries(), entries);
  EXPECT_EQ(doc(), stored);
  EXPECT_EQ(clock->pending_timers(), 0u);  // no restart scheduled
  // Every known name is taken.
  for (auto provider : kKnownProviders) {
    EXPECT_EQ(b.call("set_api_key", {{"provider", provider}, {"api_key", "k"}}).value, json({{"status", "ok"}}));
    EXPECT_EQ(vault_entry("llm_key_" + std::string(provider)), json("k"));
  }
  // The tiers form keeps the key of an unknown name in its tier but names no
  // vault entry after it.
  auto c = b.call("configure_llm", {{"tiers", {{"power", {{"provider", "custom.local"}, {"model", "m"}}}}},
                                    {"provider_keys", {{"custom.local", "sk-custom"}}}});
  ASSERT_TRUE(c.ok) << c.value;
  EXPECT_EQ(doc()["power"]["api_key"], "sk-custom");
  EXPECT_FALSE(vault_entry("llm_key_custom").has_value());
}

// Apply Tier writes the local runtime's models through the settings file,
// hands the judge the new settings and restarts the gateways as a key
// change does; a refused tier changes nothing.
TEST_F(ConfigureCommands, ApplySetupConfigWritesTheTiersModelsAndRestarts) {
  ASSERT_TRUE(write_llm_config_json(
      b.home.path(), {{"power", {{"provider", "ollama"}, {"model", "old"}, {"api_key", ""}, {"base_url", ""}}}},
      *b.settings->protection));
  auto refused = b.call("apply_setup_config", {{"config", {{"tier", "gigantic"}}}});
  EXPECT_EQ(refused.value, "Unknown hardware tier: gigantic");
  EXPECT_EQ(doc()["power"]["model"], "old");

  auto a = b.call("apply_setup_config",
                  {{"config", {{"tier", "standard"}, {"agent_model", "llava:7b"}, {"advisor_model", "moondream:1.8b"}}}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_FALSE(a.value.contains("error"));
  // The agent model goes to power and the advisor model to simple, which get_llm_config reports as
  // "balanced".
  EXPECT_EQ(doc()["power"], json({{"provider", "ollama"}, {"model", "llava:7b"}, {"api_key", ""}, {"base_url", ""}}));
  EXPECT_EQ(doc()["simple"]["model"], "moondream:1.8b");
  EXPECT_EQ(b.call("get_llm_config").value["tiers"]["balanced"],
            json({{"provider", "ollama"}, {"model", "moondream:1.8b"}}));
  ASSERT_TRUE(guardian->guardian.config().has_value());
  EXPECT_EQ(guardian->guardian.config()->model, "llava:7b");
  EXPECT_TRUE(restart_ran());
}

// The answer is the machine's own: MemTotal of /proc/meminfo and the
// processors online, read here independently.
TEST_F(ConfigureCommands, HardwareInfoIsTheMachines) {
  std::ifstream meminfo("/proc/meminfo");
  std::string key, unit;
  std::uint64_t kib = 0;
  // Reads three tokens per turn: name, number, unit. The read has to stand before the comparison
  // so that key is fresh; if the read fails, the assertion below reports it.
  while (meminfo >> key >> kib >> unit && key != "MemTotal:") {
  }
  ASSERT_EQ(key, "MemTotal:");
  auto a = b.call("get_hardware_info");
  ASSERT_TRUE(a.ok) << a.value;
  // Dividing KiB by 1048576 gives GiB, rounded to one decimal: 16283508 KiB is 15.529, so 15.5.
  EXPECT_EQ(a.value["ram_gb"], std::round(kib / 1048576.0 * 10) / 10);
  EXPECT_EQ(a.value["cpu_cores"], ::sysconf(_SC_NPROCESSORS_ONLN));
  const auto& tier = recommended_hardware_tier(kib);
  EXPECT_EQ(a.value["recommended_tier"], tier.id);
  EXPECT_EQ(a.value["models"], json({{"agent_model", tier.agent_model}, {"advisor_model", tier.advisor_model}}));
}

}  // namespace
}  // namespace kelo::llm
