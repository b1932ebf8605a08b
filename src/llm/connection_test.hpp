#pragma once
// The settings screen's check of a provider, model and key: the smallest
// request ("hi", one output token) in the provider's own format. Nothing is
// stored, and no error text carries the key.
#include "core/http_client.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "llm/services.hpp"
#include "platform/data_protection.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kelo::llm {

struct ConnectionTestEnv {
  asio::thread_pool* pool = nullptr;  // the blocking pool
  ModelServiceAddresses services;
  std::filesystem::path home;  // where llm_config.json lies
  std::shared_ptr<DataProtection> protection;
};

inline constexpr std::chrono::seconds kConnectionTestTimeLimit{15};

// {"success": true, "model": …} or the error text.
Task<Result<nlohmann::json>> complete_with_provider(ConnectionTestEnv env, std::string provider, std::string model,
                                                    std::string api_key, std::optional<std::string> base_url);

Task<Result<nlohmann::json>> openai_compat_chat(http::HttpClient& client, std::string base, std::string key,
                                                std::string model);

}  // namespace kelo::llm
