#pragma once
// Pieces of a plan's hand-over that stand on their own: reading the
// gateway's acknowledgement, and passing an account chosen by one native
// step on to the next.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace kelo::agent {

using json = nlohmann::json;

// The reply's text `runId`; the task id for any other reply.
std::string run_id_of_reply(const json& reply, const std::string& task_id);

// The first account of the previous result as `account_id`, when the
// arguments are an object without a non-empty text `account_id` of their own.
json carry_account_id(json args, const std::optional<json>& previous);

inline constexpr std::uint64_t kChatSendTimeoutSecs = 15;
inline constexpr std::uint64_t kLeaseTtlSecs = 1800;

}  // namespace kelo::agent
