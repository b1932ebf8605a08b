#pragma once
// Readers of the model settings for start-up and usage recording: the
// providers' keys for the gateway, and the estimated cost of a finished run.
#include "platform/data_protection.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::llm {

// A provider's key kept in the vault, for tiers whose own key is empty.
using VaultKeyLookup = std::function<std::optional<std::string>(const std::string& provider)>;

// Provider to key from the tiers power, simple, vision; the first tier of a
// provider wins. Logs each provider found (never its key), or a warning when
// there is none; a missing file logs nothing.
std::map<std::string, std::string> scan_llm_api_keys(const std::filesystem::path& home, DataProtection& dp,
                                                     const VaultKeyLookup& vault = {});

// US dollars for a run's tokens from the fixed price table by model name.
double estimate_task_cost(std::string_view provider, std::string_view model, std::int64_t input_tokens,
                          std::int64_t output_tokens);

}  // namespace kelo::llm
