/*
 * Collects the providers' keys at start-up and prices a finished run from its token counts. The
 * scan reads the settings document through read_llm_config_json, then walks the tiers, asking the
 * vault where a tier has no key of its own. The cost estimate is plain arithmetic and shares
 * nothing with the scan.
 */
#include "llm/startup_keys.hpp"

#include "core/logging.hpp"
#include "llm/settings_file.hpp"

#include <system_error>

namespace kelo::llm {

std::map<std::string, std::string> scan_llm_api_keys(const std::filesystem::path& home, DataProtection& dp,
                                                     const VaultKeyLookup& vault) {
  std::map<std::string, std::string> keys;
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone still counts as present.
  if (!std::filesystem::exists(std::filesystem::symlink_status(llm_config_path(home), ec))) return keys;
  auto log = log::get("kelo");
  auto read = read_llm_config_json(home, dp);
  // A file that is there but can't be read (a folder in its place among
  // them) is named with the reason: its keys are not gone, only unreadable
  // until it is fixed.
  if (!read) log->warn("[Setup] {}", read.error());
  nlohmann::json doc = read ? std::move(*read) : nlohmann::json::object();
  if (doc.is_object()) {
    for (const char* tier : {"power", "simple", "vision"}) {
      auto it = doc.find(tier);
      if (it == doc.end() || !it->is_object()) continue;
      auto text = [&](const char* key) {
        auto m = it->find(key);
        return (m != it->end() && m->is_string()) ? m->get<std::string>() : std::string();
      };
      auto provider = text("provider");
      auto key = text("api_key");
      // An empty std::function throws when called, hence the test of vault before it is asked.
      if (key.empty() && vault && !provider.empty()) key = vault(provider).value_or("");
      // The first key stays, unlike in provider_key_map. A tier without a key claims nothing, so a
      // later tier can still supply one.
      if (provider.empty() || key.empty() || keys.contains(provider)) continue;
      log->info("[Setup] Found API key for provider '{}' in LLM config", provider);
      keys.emplace(provider, key);
    }
  }
  if (keys.empty()) log->warn("[Setup] No API keys found in LLM config — OpenClaw will have no LLM access");
  return keys;
}

double estimate_task_cost(std::string_view provider, std::string_view model, std::int64_t input_tokens,
                          std::int64_t output_tokens) {
  // Prices are per million tokens; these two stand for models that no branch below matches.
  double in = 3, out = 15;
  // Order matters: "gpt-4o" is also found in "gpt-4o-mini", so the longer name is tested first.
  // One million tokens in and 500,000 out on the mini model give 0.15 + 0.30 = 0.45.
  auto has = [&](std::string_view s) { return model.find(s) != std::string_view::npos; };
  if (has("claude-sonnet")) {
    in = 3, out = 15;
  } else if (has("claude-haiku")) {
    in = 0.8, out = 4;
  } else if (has("claude-opus")) {
    in = 15, out = 75;
  } else if (has("gpt-4o-mini")) {
    in = 0.15, out = 0.6;
  } else if (has("gpt-4o") || provider == "openai") {
    in = 2.5, out = 10;
  }
  return (static_cast<double>(input_tokens) * in + static_cast<double>(output_tokens) * out) / 1'000'000.0;
}

}  // namespace kelo::llm
