#include "safety/firewall_gate.hpp"

#include "safety/firewall.hpp"
#include "support/log_capture.hpp"
#include "support/subprocess.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace kelo::safety {
namespace {

models::FirewallRule rule(std::string id, std::string pattern, std::string action) {
  return {std::move(id), std::move(pattern), std::move(action), "2026-01-01T00:00:00Z"};
}

std::string verdict(const models::FirewallConfig& config, std::string_view host) {
  auto v = check_request_host(config, host);
  return v ? "allowed" : v.error();
}

// The request host goes through the firewall's own matching: wildcards
// cover the domain and the names below it, letters match in any case, and
// the host's trailing dot names the same host.
TEST(FirewallGate, RequestHostsAreJudgedByTheFirewallsRules) {
  const models::FirewallConfig blocking{
      "allow", {rule("mail", "*.mail.example.com", "block"), rule("exact", "Api.Example.COM", "block")}};
  const models::FirewallConfig allow_list{"block", {rule("ok", "*.example.org", "allow")}};
  struct Case {
    const models::FirewallConfig* config;
    std::string host;
    std::string expect;
  };
  const Case cases[] = {
      {&blocking, "mail.example.com", "'mail.example.com' is blocked by the domain firewall (rule 'mail')"},
      {&blocking, "a.b.MAIL.example.com", "'a.b.MAIL.example.com' is blocked by the domain firewall (rule 'mail')"},
      {&blocking, "api.example.com", "'api.example.com' is blocked by the domain firewall (rule 'exact')"},
      {&blocking, "api.example.com.", "'api.example.com' is blocked by the domain firewall (rule 'exact')"},
      {&blocking, "badmail.example.com", "allowed"},
      {&blocking, "shop.api.example.com", "allowed"},
      {&allow_list, "example.org", "allowed"},
      {&allow_list, "cdn.example.org.", "allowed"},
      {&allow_list, "example.org.evil.net",
       "'example.org.evil.net' is blocked by the domain firewall (no rule allows it and the default action is block)"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(*c.config, c.host), c.expect) << c.host;
}

// The gate reads firewall.json for every request: a rule added or removed
// holds from the next request on; an unreadable file is the default (allow).
// Each refusal is logged once at warn.
TEST(FirewallGate, TheGateReadsTheRulesForEveryRequestAndLogsRefusals) {
  test::LogCapture logs("kelo_lib::safety::firewall");
  test::TempDir home;
  auto gate = agent_request_gate(home.path());
  EXPECT_TRUE(gate("api.example.com"));

  ASSERT_TRUE(firewall_add_rule(home.path(), rule("r1", "*.example.com", "block").to_json()));
  auto refused = gate("api.example.com");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "'api.example.com' is blocked by the domain firewall (rule 'r1')");
  EXPECT_TRUE(gate("example.net"));

  ASSERT_TRUE(firewall_remove_rule(home.path(), "r1"));
  EXPECT_TRUE(gate("api.example.com"));

  {
    std::ofstream(firewall_path(home.path())) << "{not json";
  }
  // Rules that can't be read allow nothing.
  auto unreadable = gate("api.example.com");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("'api.example.com' is blocked by the domain firewall: firewall.json cannot be "
                                             "read ("))
      << unreadable.error();

  auto lines = logs.trimmed_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "warning [Firewall] Request for the agent refused: 'api.example.com' is blocked by the domain firewall "
            "(rule 'r1')");
}

}  // namespace
}  // namespace kelo::safety
