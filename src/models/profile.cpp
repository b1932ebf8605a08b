/*
 * Passes the profile and model settings to the codec templates: read_value for JSON already
 * parsed, read_text for raw text, with UserProfile the only type here that is also written.
 */
#include "models/profile.hpp"

#include "models/codec.hpp"

namespace kelo::models {

Result<WorkHours> WorkHours::read_json(const nlohmann::json& value) { return read_value<WorkHours>(value); }
Result<UserProfile> UserProfile::read_json(const nlohmann::json& value) { return read_value<UserProfile>(value); }
nlohmann::json UserProfile::to_json() const { return to_value(*this); }
Result<LLMConfig> LLMConfig::from_text(std::string_view text) { return read_text<LLMConfig>(text); }
Result<LLMSettings> LLMSettings::from_text(std::string_view text) { return read_text<LLMSettings>(text); }

}  // namespace kelo::models
