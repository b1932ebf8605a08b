/*
 * Summarises and edits the model settings document in memory: masked keys for display, budgets,
 * and each tier's provider, model, key and address. The tier known outside as "balanced" is stored
 * as "simple", and the functions that take or report tier names translate between the two. Loading
 * and saving stay with the caller. The editors that return a status turn a null document into an
 * object and refuse any other non-object, while `apply_api_key` leaves such a document alone.
 */
#include "llm/model_settings.hpp"

#include "core/text.hpp"

namespace kelo::llm {

// Works in characters, not bytes, so a multi-byte character is never cut. "abcdefghijkl" has 12:
// the loop passes 8, and the result is "abcd...ijkl".
std::string mask_api_key(std::string_view key) {
  auto n = text::char_count(key);
  // Eight characters would be shown whole by the two ends of four. The check also keeps the
  // unsigned `n - 4` below from wrapping round.
  if (n < 9) return "****";
  size_t pos = 0;
  for (size_t i = 0; i < n - 4; ++i) text::decode_utf8(key, pos);
  return text::take_chars(key, 4) + "..." + std::string(key.substr(pos));
}

// Any other name passes through unchanged, unknown ones included.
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
        // A stored tier that is not an object is still listed, with an empty provider and model.
        if (!it->is_object()) return std::string();
        auto m = it->find(key);
        return (m != it->end() && m->is_string()) ? m->get<std::string>() : std::string();
      };
      auto provider = text_of("provider");
      tiers[reported] = {{"provider", provider}, {"model", text_of("model")}};
      // One status for each provider: the first tier naming it decides, in the order power,
      // simple, vision.
      if (!provider.empty() && !status.contains(provider)) {
        auto key = text_of("api_key");
        status[provider] = key.empty() ? nlohmann::json{{"has_key", false}, {"masked", ""}}
                                       : nlohmann::json{{"has_key", true}, {"masked", mask_api_key(key)}};
      }
    }
  }
  return {{"tiers", tiers}, {"provider_keys_status", status}};
}

// A limit that is missing or not a number reads as 0.0, as does every limit of a document that is
// not an object.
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

namespace kelo::llm {

namespace model_settings_detail {

Status as_object(nlohmann::json& doc) {
  if (doc.is_null()) doc = nlohmann::json::object();
  if (!doc.is_object()) return Error{"llm_config.json does not hold a JSON object"};
  return ok();
}

std::optional<std::string> text_member(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace model_settings_detail

// Replaces the whole entry, so a key or address left out clears the stored one; `apply_tiers`
// instead carries the stored key over.
Status apply_single_tier(nlohmann::json& doc, const std::string& tier, const std::string& provider,
                         const std::string& model, const std::optional<std::string>& api_key,
                         const std::optional<std::string>& base_url) {
  if (auto s = model_settings_detail::as_object(doc); !s) return s;
  doc[stored_tier_name(tier)] = {{"provider", provider},
                                 {"model", model},
                                 {"api_key", api_key.value_or("")},
                                 {"base_url", base_url.value_or("")}};
  return ok();
}

// Tiers not given, or given without a provider, stay as stored. When `tiers` is not an object the
// call succeeds and changes no tier.
Status apply_tiers(nlohmann::json& doc, const nlohmann::json& tiers, const nlohmann::json& provider_keys) {
  using model_settings_detail::text_member;
  if (auto s = model_settings_detail::as_object(doc); !s) return s;
  if (!tiers.is_object()) return ok();
  const std::pair<const char*, const char*> pairs[] = {{"power", "power"}, {"balanced", "simple"}, {"vision", "vision"}};
  for (const auto& [given, stored] : pairs) {
    auto it = tiers.find(given);
    if (it == tiers.end()) continue;
    auto provider = text_member(*it, "provider");
    if (!provider || provider->empty()) continue;
    // A non-empty key in `provider_keys` wins; otherwise the tier's stored key is used, which has
    // to be read before the entry is replaced below.
    std::string key;
    auto from_keys = text_member(provider_keys, provider->c_str());
    if (from_keys && !from_keys->empty()) {
      key = *from_keys;
    } else if (auto old = doc.find(stored); old != doc.end()) {
      key = text_member(*old, "api_key").value_or("");
    }
    doc[stored] = {{"provider", *provider},
                   {"model", text_member(*it, "model").value_or("")},
                   {"api_key", key},
                   {"base_url", ""}};
  }
  return ok();
}

// Changes only tiers already set to this provider. If there are none the document stays as it is,
// and the caller is not told.
void apply_api_key(nlohmann::json& doc, const std::string& provider, const std::string& key) {
  if (!doc.is_object()) return;
  for (const char* tier : {"power", "simple", "vision"}) {
    auto it = doc.find(tier);
    if (it == doc.end() || !it->is_object()) continue;
    // A tier without a provider text yields an empty optional, which equals no string, so it is
    // skipped.
    if (model_settings_detail::text_member(*it, "provider") == provider) (*it)["api_key"] = key;
  }
}

// The match is exact, case included. The list of names is gathered during the search and is used
// only when nothing matched.
Status check_known_provider(std::string_view provider) {
  std::string known;
  for (auto name : kKnownProviders) {
    if (name == provider) return ok();
    known += known.empty() ? "" : ", ";
    known += name;
  }
  return Error{"Unknown provider: " + std::string(provider) + ". Known providers: " + known};
}

}  // namespace kelo::llm
