#pragma once
// Pieces of a plan's hand-over that stand on their own: the gateway's
// `chat.send`, undoing a failed start, and passing an account chosen by one
// native step on to the next.
#include "core/result.hpp"
#include "core/runtime.hpp"

#include <nlohmann/json.hpp>

#include <memory>

#include <optional>
#include <string>

namespace kelo::openclaw {
class OpenClawClient;
}

namespace kelo::agent {

using json = nlohmann::json;
class AgentRunner;
struct GatewayRun;

// The gateway answers a `chat.send` it runs with {runId, status "started"};
// a repeated key answers "in_flight" or the earlier run's outcome, which
// started nothing. True only for a started run of `run_id`.
bool started_run(const json& reply, const std::string& run_id);

// The first account of the previous result as `account_id`, when the
// arguments are an object without a non-empty text `account_id` of their own.
json carry_account_id(json args, const std::optional<json>& previous);

inline constexpr std::uint64_t kChatSendTimeoutSecs = 15;

// chat.send on the Executor's operator connection, answered within 15 s.
Task<Result<json>> send_chat(std::shared_ptr<openclaw::OpenClawClient> executor, json params);
inline constexpr std::uint64_t kChatAbortTimeoutSecs = 5;

// chat.abort for the session's runs, or only for `run_id` when one is given
// (the gateway then aborts that run whenever its session is): the gateway's
// answer {ok, aborted, runIds}, within 5 s.
Task<Result<json>> send_abort(std::shared_ptr<openclaw::OpenClawClient> executor, std::string session,
                              std::optional<std::string> run_id);
// The abort of a stopped run whose agent has begun on the gateway
// (`AgentRunner::take_abort` answered it), logged with the gateway's answer:
// true when the gateway aborted it.
Task<bool> abort_stopped_run(std::shared_ptr<openclaw::OpenClawClient> executor, GatewayRun run);
inline constexpr std::uint64_t kRunEndWaitSecs = 25;

// agent.wait for the run: the gateway answers {status, …} once its handling
// of the run has ended, or status "timeout" after 25 s.
Task<Result<json>> wait_for_run_end(std::shared_ptr<openclaw::OpenClawClient> executor, std::string run_id);
// A start the gateway refused leaves no lease, budget or stored verdict.
Task<void> undo_failed_start(AgentRunner& runner, std::string task_id);
inline constexpr std::uint64_t kLeaseTtlSecs = 1800;

}  // namespace kelo::agent
