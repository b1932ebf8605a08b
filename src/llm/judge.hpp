#pragma once
// The one transport behind the planner and guardian calls: one system text
// and one user message to the judge's provider, the reply text back. The
// provider "anthropic" speaks the Anthropic messages API; every other name the
// OpenAI-compatible chat completions API.
#include "core/http_client.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "llm/services.hpp"
#include "models/profile.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::llm {


inline constexpr std::uint32_t kGuardianMaxTokens = 512;
inline constexpr std::uint32_t kPlannerMaxTokens = 2048;

// The request as it goes on the wire (exposed for the tests of its shape).
http::Request judge_request(const ModelServiceAddresses& services, const models::LLMConfig& target, std::string_view system,
                            std::string_view user, std::uint32_t max_tokens);
// The reply text of a 2xx body; empty when the path to it is missing.
std::string judge_reply_text(bool anthropic, const nlohmann::json& body);

// Of the tier it reads provider, model, api_key and base_url. No time limit
// of its own: callers bound it (and may cancel through `cancel`).
Task<Result<std::string>> call_judge_llm(http::HttpClient& client, ModelServiceAddresses services, models::LLMConfig target,
                                         std::string system, std::string user, std::uint32_t max_tokens,
                                         http::CancelFlag cancel = {});

}  // namespace kelo::llm
