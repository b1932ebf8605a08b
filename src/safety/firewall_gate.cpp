/*
 * Turns the user's domain rules into a yes or no for one outgoing request host. A gate call
 * re-reads the rules, judges the host, warns on a refusal, passes a record to the sink if there is
 * one, and returns the verdict to the HTTP client. A failed read of the rules travels through the
 * same path as a refusal.
 */
#include "safety/firewall_gate.hpp"

#include "core/logging.hpp"
#include "safety/firewall.hpp"

#include <fmt/format.h>

namespace kelo::safety {

namespace firewall_gate_detail {

// Only the view is shortened, so the result still points into the caller's text. A host made of
// dots alone becomes empty.
std::string_view request_host(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  return host;
}

}  // namespace firewall_gate_detail

Status check_request_host(const models::FirewallConfig& config, std::string_view host) {
  host = firewall_gate_detail::request_host(host);
  DomainCheck d = check_domain(config, host);
  if (d.allowed) return ok();
  if (d.matched_rule) {
    return Error{fmt::format("'{}' is blocked by the domain firewall (rule '{}')", host, *d.matched_rule)};
  }
  return Error{fmt::format("'{}' is blocked by the domain firewall (no rule allows it and the default action is block)",
                           host)};
}

HostVerdict judge_request_host(const Result<models::FirewallConfig>& rules, std::string_view host) {
  // Rules that can't be read allow nothing; the refusal says why.
  if (!rules) return {Error{fmt::format("'{}' is blocked by the domain firewall: {}", host, rules.error())}, rules.error()};
  // The host is trimmed again here so that verdict and reason are judged on the same form:
  // "example.com." counts as "example.com" in both.
  return {check_request_host(*rules, host), decision_reason(*rules, firewall_gate_detail::request_host(host))};
}

http::HostGate agent_request_gate(std::filesystem::path home, FirewallDecisionSink decisions) {
  return [home = std::move(home), decisions = std::move(decisions)](std::string_view host) -> Status {
    auto judged = judge_request_host(read_firewall_config(home), host);
    if (!judged.verdict) {
      log::get("kelo_lib::safety::firewall")->warn("[Firewall] Request for the agent refused: {}", judged.verdict.error());
    }
    if (decisions) {
      decisions(FirewallDecision{std::string(firewall_gate_detail::request_host(host)), static_cast<bool>(judged.verdict),
                                 std::move(judged.reason), "tool"});
    }
    return std::move(judged.verdict);
  };
}

}  // namespace kelo::safety
