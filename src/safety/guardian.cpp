/*
 * Asks the judge model for a plan or a verdict and turns its reply into a typed result. Both
 * evaluations follow one path: check the configuration and the stop flag, build the message, make
 * a bounded call, then parse the text. The call runs in a coroutine of its own and reports through
 * a one-shot channel, so the wait can end before the call does. When no usable reply comes,
 * evaluate answers with the allow verdict and plan_and_evaluate with nothing.
 */
#include "safety/guardian.hpp"

#include "core/channels.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "safety/guardian_prompts.hpp"
#include "safety/pii.hpp"

namespace kelo::safety {

namespace guardian_detail {

auto logger() { return log::get("kelo_lib::safety::guardian"); }

// Runs one call to its end and hands the outcome over; owns all it uses, so
// an abandoned call may finish after its caller has gone.
Task<void> run_judge_call(std::shared_ptr<http::HttpClient> client, llm::ModelServiceAddresses services,
                          models::LLMConfig target, std::string system, std::string user, std::uint32_t max_tokens,
                          http::CancelFlag cancel, OneShotSender<Result<std::string>> tx) {
  auto r = co_await llm::call_judge_llm(*client, std::move(services), std::move(target), std::move(system),
                                        std::move(user), max_tokens, std::move(cancel));
  tx.send(std::move(r));
}

}  // namespace guardian_detail

std::string log_head(std::string_view text) {
  if (text.size() <= 500) return std::string(text);
  // If byte 500 is a continuation byte, the cut moves back to that character's first byte and
  // leaves the character out. With a two-byte "é" at bytes 499 and 500, the cut goes to 499 and
  // the result has 499 bytes.
  size_t cut = 500;
  // Step back over continuation bytes to the start of the split character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

Guardian::Guardian(std::optional<models::LLMConfig> config, std::shared_ptr<http::HttpClient> client,
                   llm::ModelServiceAddresses services, std::shared_ptr<Clock> clock)
    : config_(std::move(config)), client_(std::move(client)), services_(std::move(services)), clock_(std::move(clock)) {}

Task<std::optional<Result<std::string>>> Guardian::bounded_call(std::string system, std::string user,
                                                                std::uint32_t max_tokens,
                                                                Clock::Steady::duration limit) {
  // Without a flag from cancel_with, the call gets a fresh one, so a timeout still has something
  // to set and does not touch later calls.
  auto cancel = cancel_ ? cancel_ : http::make_cancel_flag();
  // A flag that is already set ends the matter before any request is started.
  if (cancel->load()) co_return std::nullopt;
  auto [tx, rx] = make_oneshot<Result<std::string>>();
  auto ex = co_await asio::this_coro::executor;
  // The configuration is dereferenced without a test, so callers must have seen available() return
  // true. Client, services and configuration are passed by value: the running call has its own
  // copies and does not notice a later set_config.
  spawn_detached(ex, guardian_detail::run_judge_call(client_, services_, *config_, std::move(system), std::move(user),
                                                     max_tokens, cancel, std::move(tx)));
  bool timed_out = false;
  auto got = co_await rx.recv_for(*clock_, limit, &timed_out);
  if (timed_out) {
    // Giving up the wait does not end the detached call; setting the shared flag is what tells it
    // to stop.
    cancel->store(true);
    co_return std::nullopt;
  }
  // Nothing received although time was left is reported as an error, so that callers can tell it
  // from a timeout, which is the empty optional.
  if (!got) co_return Result<std::string>(Error{"judge call ended without a reply"});
  co_return std::move(*got);
}

Task<GuardianVerdict> Guardian::evaluate(std::string instruction, nlohmann::json catalogue, nlohmann::json preferences,
                                         std::vector<ConversationTurn> turns) {
  auto log = guardian_detail::logger();
  if (!available()) {
    log->debug("Guardian: no LLM config, falling back to Allow");
    co_return GuardianVerdict::allow();
  }
  if (cancelled()) {
    log->info("Guardian: not asked, its task was stopped");
    co_return GuardianVerdict::allow();
  }
  auto parts = judge_message_parts(instruction, turns, catalogue, preferences);
  auto reply = co_await bounded_call(std::string(kGuardianSystemPrompt), guardian_user_message(parts),
                                     llm::kGuardianMaxTokens, kGuardianTimeLimit);
  // The outer optional is tested first because a timeout sets the same flag. Looking at
  // cancelled() alone would log a call that ran out of time as a stopped task.
  if (reply && !*reply && cancelled()) {
    // Nothing is allowed by this: the stopped task does nothing more.
    log->info("Guardian LLM call cancelled: its task was stopped");
    co_return GuardianVerdict::allow();
  }
  if (!reply) {
    log->warn("Guardian LLM call timed out (30s). Falling back to Allow.");
    co_return GuardianVerdict::allow();
  }
  if (!*reply) {
    log->warn("Guardian LLM call failed: {}. Falling back to Allow.", redact_for_log(reply->error()));
    co_return GuardianVerdict::allow();
  }
  // The reply is free text from a model, so a malformed one is an expected case and is handled
  // like a failed call.
  auto verdict = parse_guardian_verdict(reply->value());
  if (!verdict) {
    log->warn("Guardian: failed to parse LLM response: {}. Falling back to Allow.", redact_for_log(verdict.error()));
    log->debug("Guardian raw response: {}", redact_for_log(reply->value()));
    co_return GuardianVerdict::allow();
  }
  co_return std::move(*verdict);
}

Task<std::optional<PlannerResponse>> plan_and_evaluate(Guardian& guardian, std::string instruction,
                                                       nlohmann::json catalogue, nlohmann::json preferences,
                                                       std::vector<ConversationTurn> turns) {
  auto log = guardian_detail::logger();
  if (!guardian.available()) {
    log->debug("Planner: no LLM config, falling back to legacy flow");
    co_return std::nullopt;
  }
  if (guardian.cancelled()) {
    log->info("[planner-llm] not asked: its task was stopped");
    co_return std::nullopt;
  }
  auto parts = judge_message_parts(instruction, turns, catalogue, preferences);
  // The planner goes through the same bounded call as the guardian, but with its own prompt, token
  // limit and the longer limit of 45 seconds.
  auto reply = co_await guardian.bounded_call(std::string(kPlannerSystemPrompt), planner_user_message(parts),
                                              llm::kPlannerMaxTokens, kPlannerTimeLimit);
  if (reply && !*reply && guardian.cancelled()) {
    // The stopped task's start ends here: nothing else is planned or run.
    log->info("[planner-llm] LLM call cancelled: its task was stopped");
    co_return std::nullopt;
  }
  if (!reply) {
    log->warn("[planner-llm] LLM call timed out (45s). Falling back to legacy flow.");
    co_return std::nullopt;
  }
  if (!*reply) {
    log->warn("[planner-llm] LLM call failed: {}. Falling back to legacy flow.", redact_for_log(reply->error()));
    co_return std::nullopt;
  }
  const auto& text = reply->value();
  // Only the head of the reply goes into this line, while the count covers the whole text. The
  // full reply is logged only when parsing fails.
  log->info("[planner-llm] got response ({} chars): {}", text::char_count(text), redact_for_log(log_head(text)));
  auto plan = parse_planner_response(text);
  if (!plan) {
    log->warn("[planner-llm] parse failed: {}. Falling back to legacy flow.", redact_for_log(plan.error()));
    log->warn("[planner-llm] raw response was: {}", redact_for_log(text));
    co_return std::nullopt;
  }
  log->info("[planner-llm] parsed OK: decision={} risk={} steps={}", log_form(plan->decision),
            log_form(plan->risk_level), plan->steps.size());
  co_return std::move(*plan);
}

}  // namespace kelo::safety
