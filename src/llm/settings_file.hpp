#pragma once
// The model settings document llm_config.json: read and written whole,
// sealed for the current user, replaced atomically, and changed only under
// its file's lock so that concurrent commands lose no update.
#include "core/result.hpp"
#include "core/sync.hpp"
#include "models/profile.hpp"
#include "platform/data_protection.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace kelo::llm {

namespace fs = std::filesystem;

// One lock per settings file for the whole process; every read-modify-write
// of the file holds it.
AsyncMutex& settings_file_lock(const fs::path& file);

fs::path llm_config_path(const fs::path& home);

// The document; an empty object when the file does not exist. A file that
// does not unseal is read as plain JSON text (the next write seals it).
Result<nlohmann::json> read_llm_config_json(const fs::path& home, DataProtection& dp);
// Indented by two spaces, members sorted, sealed, written atomically and
// readable by the owner only.
Status write_llm_config_json(const fs::path& home, const nlohmann::json& doc, DataProtection& dp);

// The judge's tier: power, else simple, else none; never fails.
std::optional<models::LLMConfig> load_llm_config(const fs::path& home, DataProtection& dp);

// Provider to key from the tiers power, simple, vision (a later tier wins),
// where both are non-empty texts.
std::map<std::string, std::string> provider_key_map(const nlohmann::json& doc);

}  // namespace kelo::llm
