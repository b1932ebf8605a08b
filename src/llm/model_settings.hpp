#pragma once
// Operations on the model settings document behind the model and budget
// commands. Each works on the document as a plain JSON value; the callers
// hold the file's lock around a read-modify-write.
#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <string>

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
