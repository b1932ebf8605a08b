#include "llm/model_settings.hpp"

#include "core/text.hpp"

namespace kelo::llm {

std::string mask_api_key(std::string_view key) {
  auto n = text::char_count(key);
  if (n < 9) return "****";
  size_t pos = 0;
  for (size_t i = 0; i < n - 4; ++i) text::decode_utf8(key, pos);
  return text::take_chars(key, 4) + "..." + std::string(key.substr(pos));
}

std::string stored_tier_name(const std::string& tier) { return tier == "balanced" ? "simple" : tier; }

nlohmann::json llm_config_summary(const nlohmann::json& doc) {
  auto tiers = nlohmann::json::object();
  auto status = nlohmann::json::object();
  if (doc.is_object()) {
    const std::pair<const char*, const char*> walk[] = {{"power", "power"}, {"simple", "balanced"}, {"vision", "vision"}};
    for (const auto& [stored, reported] : walk) {
      auto it = doc.find(stored);
      if (it == doc.end()) continue;
      auto text_of = [&](const char* key) {
        if (!it->is_object()) return std::string();
        auto m = it->find(key);
        return (m != it->end() && m->is_string()) ? m->get<std::string>() : std::string();
      };
      auto provider = text_of("provider");
      tiers[reported] = {{"provider", provider}, {"model", text_of("model")}};
      if (!provider.empty() && !status.contains(provider)) {
        auto key = text_of("api_key");
        status[provider] = key.empty() ? nlohmann::json{{"has_key", false}, {"masked", ""}}
                                       : nlohmann::json{{"has_key", true}, {"masked", mask_api_key(key)}};
      }
    }
  }
  return {{"tiers", tiers}, {"provider_keys_status", status}};
}

nlohmann::json budget_status(const nlohmann::json& doc) {
  auto number = [&](const char* key) {
    if (!doc.is_object()) return 0.0;
    auto it = doc.find(key);
    return (it != doc.end() && it->is_number()) ? it->get<double>() : 0.0;
  };
  return {{"max_task_cost", number("max_task_cost")}, {"max_daily_cost", number("max_daily_cost")}};
}

Status set_budgets(nlohmann::json& doc, double max_task_cost, double max_daily_cost) {
  if (doc.is_null()) doc = nlohmann::json::object();
  if (!doc.is_object()) return Error{"llm_config.json does not hold a JSON object"};
  doc["max_task_cost"] = max_task_cost;
  doc["max_daily_cost"] = max_daily_cost;
  return ok();
}

}  // namespace kelo::llm
