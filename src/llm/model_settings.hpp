#pragma once
// Operations on the model settings document behind the model and budget
// commands. Each works on the document as a plain JSON value; the callers
// hold the file's lock around a read-modify-write.
#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kelo::llm {

// "****" below 9 characters, else the first four, "..." and the last four.
std::string mask_api_key(std::string_view key);

// The front-end's name "balanced" is stored as "simple".
std::string stored_tier_name(const std::string& tier);

// {"tiers": {...}, "provider_keys_status": {...}}
nlohmann::json llm_config_summary(const nlohmann::json& doc);

// {"max_task_cost": …, "max_daily_cost": …}; anything but a number reads as 0.
nlohmann::json budget_status(const nlohmann::json& doc);
// Sets both limits; a null document becomes an object.
Status set_budgets(nlohmann::json& doc, double max_task_cost, double max_daily_cost);

}  // namespace kelo::llm

namespace kelo::llm {

inline constexpr const char* kMissingConfigureParams =
    "Missing required parameters: either 'tiers' object or 'tier'+'provider'+'model'";

// The single-tier form of configure_llm: the named tier replaced whole.
Status apply_single_tier(nlohmann::json& doc, const std::string& tier, const std::string& provider,
                         const std::string& model, const std::optional<std::string>& api_key,
                         const std::optional<std::string>& base_url);
// The tiers form: power, balanced (stored as simple) and vision, each with a
// non-empty provider; keys from provider_keys, else the stored key.
Status apply_tiers(nlohmann::json& doc, const nlohmann::json& tiers, const nlohmann::json& provider_keys);
// set_api_key: the key of every tier naming the provider.
void apply_api_key(nlohmann::json& doc, const std::string& provider, const std::string& key);

// The providers the model settings know by name (those with a service address
// of their own, Gemini also as "google"). A key's vault entry is named after
// its provider, so only these names may name one.
inline constexpr std::string_view kKnownProviders[] = {"anthropic", "gemini", "google", "groq", "openai", "openrouter"};
// "Unknown provider: {}. Known providers: anthropic, gemini, …" for any other name.
Status check_known_provider(std::string_view provider);

}  // namespace kelo::llm
