#pragma once
// The user's domain firewall applied to the requests Kelo makes for the
// agent: the HTTP clients of the agent's mail, Plaid, bank and broker tools
// ask this gate before every request, so a blocked host is never contacted.
// Requests Kelo makes for itself (model judge, cloud sign-in, token
// refreshes) and the front-end's own commands use clients without it.
#include "core/http_client.hpp"
#include "core/result.hpp"
#include "models/policy.hpp"
#include "safety/firewall.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kelo::safety {

// The verdict of the rules on one request host: ok, or the refusal's text
// naming the host and the rule (or the default action) that decided. A
// fully qualified name's trailing dot is dropped first (it is the same
// host); the rest is the firewall's own matching.
Status check_request_host(const models::FirewallConfig& config, std::string_view host);

// The verdict of rules that may not have been readable on a request host,
// and its reason as the decision log keeps it: unreadable rules block, and
// both texts say why.
struct HostVerdict {
  Status verdict;
  std::string reason;
};
HostVerdict judge_request_host(const Result<models::FirewallConfig>& rules, std::string_view host);

// One verdict of the rules on a request host, as the decision log keeps it.
struct FirewallDecision {
  std::string domain;
  bool allowed = true;
  std::string reason;  // "matches {pattern}" or "no rule matches; default is {action}"
  std::string source;  // what asked: "tool" (the agent's tool requests) or "browser"
  std::string task_id{};  // the task the request was made for; empty when unknown
};
// Takes each decision; it must not block (it runs on the request's thread).
using FirewallDecisionSink = std::function<void(FirewallDecision)>;

// Reads firewall.json in `home` afresh for every request (a changed rule
// holds from the next request on), logs each refusal at warn and hands every
// verdict to `decisions` (when set) as a "tool" decision. It runs on the
// blocking pool with the request, so the file read holds up no one.
http::HostGate agent_request_gate(std::filesystem::path home, FirewallDecisionSink decisions = {});

}  // namespace kelo::safety
