#pragma once
// The judge holder and its two evaluations. Both fail open: a planner that
// cannot be had leaves the task to the guardian, and a guardian that cannot be
// had allows. The caller holds the Guardian's lock from the availability test
// to the result, so evaluations run one at a time.
#include "core/clock.hpp"
#include "core/http_client.hpp"
#include "core/sync.hpp"
#include "llm/judge.hpp"
#include "safety/verdict.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelo::safety {

inline constexpr std::chrono::seconds kPlannerTimeLimit{45};
inline constexpr std::chrono::seconds kGuardianTimeLimit{30};

class Guardian {
 public:
  // `client` is the judge's own: no time limit, no User-Agent.
  Guardian(std::optional<models::LLMConfig> config, std::shared_ptr<http::HttpClient> client,
           llm::ModelServiceAddresses services, std::shared_ptr<Clock> clock);

  const std::optional<models::LLMConfig>& config() const { return config_; }
  void set_config(std::optional<models::LLMConfig> config) { config_ = std::move(config); }
  // A configuration with a non-empty key.
  bool available() const { return config_ && !config_->api_key.empty(); }

  // The calls of this judge are cancelled once `flag` is set (its task was
  // stopped): the request's connection closes and the call answers nothing,
  // as when its time runs out. A call that runs out of time sets it too, so
  // give each copy of the judge its own flag.
  void cancel_with(http::CancelFlag flag) { cancel_ = std::move(flag); }
  // The flag given with `cancel_with` is set.
  bool cancelled() const { return cancel_ && cancel_->load(); }

  // The verdict alone, bounded by 30 s; the allow verdict on any failure.
  Task<GuardianVerdict> evaluate(std::string instruction, nlohmann::json catalogue, nlohmann::json preferences,
                                 std::vector<ConversationTurn> turns);

  // One judge call bounded on the injected clock; nothing when the time ran out.
  Task<std::optional<Result<std::string>>> bounded_call(std::string system, std::string user,
                                                        std::uint32_t max_tokens, Clock::Steady::duration limit);

 private:
  std::optional<models::LLMConfig> config_;
  std::shared_ptr<http::HttpClient> client_;
  llm::ModelServiceAddresses services_;
  std::shared_ptr<Clock> clock_;
  http::CancelFlag cancel_;
};

// The one judge holder behind its lock: evaluations hold it from the
// availability test to the verdict, and a reconfiguration waits for them.
struct GuardianCell {
  explicit GuardianCell(Guardian g) : guardian(std::move(g)) {}
  AsyncMutex mutex;
  Guardian guardian;
};

// The plan with its verdict, bounded by 45 s; nothing on any failure.
Task<std::optional<PlannerResponse>> plan_and_evaluate(Guardian& guardian, std::string instruction,
                                                       nlohmann::json catalogue, nlohmann::json preferences,
                                                       std::vector<ConversationTurn> turns);

// The first 500 bytes of a text, shortened to a whole character.
std::string log_head(std::string_view text);

}  // namespace kelo::safety
