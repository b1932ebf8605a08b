#include "safety/firewall_gate.hpp"

#include "core/logging.hpp"
#include "safety/firewall.hpp"

#include <fmt/format.h>

namespace kelo::safety {

Status check_request_host(const models::FirewallConfig& config, std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  DomainCheck d = check_domain(config, host);
  if (d.allowed) return ok();
  if (d.matched_rule) {
    return Error{fmt::format("'{}' is blocked by the domain firewall (rule '{}')", host, *d.matched_rule)};
  }
  return Error{fmt::format("'{}' is blocked by the domain firewall (no rule allows it and the default action is block)",
                           host)};
}

http::HostGate agent_request_gate(std::filesystem::path home) {
  return [home = std::move(home)](std::string_view host) -> Status {
    // Rules that can't be read allow nothing; the refusal says why.
    auto rules = read_firewall_config(home);
    Status verdict = rules ? check_request_host(*rules, host)
                           : Status(Error{fmt::format("'{}' is blocked by the domain firewall: {}", host, rules.error())});
    if (!verdict) {
      log::get("kelo_lib::safety::firewall")->warn("[Firewall] Request for the agent refused: {}", verdict.error());
    }
    return verdict;
  };
}

}  // namespace kelo::safety
