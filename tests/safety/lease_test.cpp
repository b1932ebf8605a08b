#include "support/log_capture.hpp"
#include "safety/lease.hpp"

#include <gtest/gtest.h>

namespace kelo::safety {
namespace {

using namespace std::chrono_literals;

class LeaseTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  LeaseManager leases{clock};
};

TEST_F(LeaseTest, CheckOrderMissingExpiredScopePrefix) {
  EXPECT_EQ(leases.check_lease("t1", "gmail.read").error(), "no active lease for task 't1'");
  leases.issue_lease("t1", {"gmail.read"}, {}, 1800);
  EXPECT_TRUE(leases.check_lease("t1", "gmail.read"));
  EXPECT_EQ(leases.check_lease("t1", "gmail.send").error(), "tool 'gmail.send' not in lease scope");
  EXPECT_EQ(leases.check_lease("t1", "gmail.read ").error(), "tool 'gmail.read ' not in lease scope");

  leases.issue_lease("t2", {}, {"gmail."}, 10);
  EXPECT_TRUE(leases.check_lease("t2", "gmail.send"));
  EXPECT_FALSE(leases.check_lease("t2", "gmail"));

  clock->advance(10s);  // exactly at the expiry: still valid
  EXPECT_TRUE(leases.check_lease("t2", "gmail.send"));
  clock->advance(1ns);
  EXPECT_EQ(leases.check_lease("t2", "gmail.send").error(), "lease expired");
  EXPECT_EQ(leases.check_lease("t2", "other").error(), "lease expired");  // expiry comes before scope
  EXPECT_EQ(leases.lease_count(), 2u);  // an expired lease stays until revoked
}

TEST_F(LeaseTest, ReissueReplacesAndRevokeLogsOnlyWhatItRemoves) {
  test::LogCapture logs("kelo_lib::safety::lease");
  auto first = leases.issue_lease("t", {"gmail.read"}, {}, 1800);
  auto second = leases.issue_lease("t", {"gmail.send"}, {}, 1800);
  EXPECT_NE(first.lease_id, second.lease_id);
  EXPECT_EQ(second.lease_id.size(), 36u);
  EXPECT_EQ(second.lease_id[14], '4');
  EXPECT_TRUE(leases.check_lease("t", "gmail.send"));
  EXPECT_FALSE(leases.check_lease("t", "gmail.read"));
  EXPECT_FALSE(logs.contains("Lease revoked"));
  EXPECT_TRUE(logs.contains("info Lease issued: task_id=t, lease_id=" + second.lease_id +
                            ", tools={\"gmail.send\"}, prefixes=[], ttl=1800s"));

  auto removed = leases.revoke_lease("t");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->lease_id, second.lease_id);
  EXPECT_TRUE(logs.contains("Lease revoked: task_id=t, lease_id=" + second.lease_id));
  auto before = logs.lines().size();
  EXPECT_FALSE(leases.revoke_lease("t"));
  EXPECT_EQ(logs.lines().size(), before);
  EXPECT_EQ(leases.check_lease("t", "gmail.send").error(), "no active lease for task 't'");
}

TEST(LeaseScope, FromPlanKeepsEverythingButUnsafeSteps) {
  std::vector<PlanStep> steps(3);
  steps[0].tool = "gmail.send";
  steps[0].safety = StepSafety::Unsafe;
  steps[1].tool = "browser";
  steps[1].safety = StepSafety::NeedsConstraint;
  steps[2].tool = "browser";
  EXPECT_EQ(lease_tools_from_plan(steps), (ToolSet{"desktop.screenshot", "desktop.clipboard_read", "browser"}));
  steps[1].safety = StepSafety::Unsafe;
  steps[2].safety = StepSafety::Unsafe;
  EXPECT_EQ(lease_tools_from_plan(steps), base_lease_tools());
}

TEST(LeaseScope, KeywordTableMatchesOnlyWhereAWordBegins) {
  const ToolSet mail = {"gmail.search", "gmail.read", "gmail.send"};
  const ToolSet desktop = {"desktop.type_text", "desktop.hotkey", "desktop.click", "desktop.run_sequence",
                           "desktop.clipboard_write", "desktop.vision_act"};
  auto with = [](std::initializer_list<ToolSet> groups) {
    auto s = base_lease_tools();
    for (const auto& g : groups) s.insert(g.begin(), g.end());
    return s;
  };
  struct Case {
    const char* instruction;
    std::vector<std::string> constraints;
    SafetyDecision decision;
    ToolSet expected;
  };
  const std::vector<Case> cases = {
      {"Let's plan a brunch", {}, SafetyDecision::Allow, base_lease_tools()},
      {"I am happy today", {}, SafetyDecision::Allow, base_lease_tools()},
      {"Check my Emails", {}, SafetyDecision::Allow, with({mail})},
      {"keep running the tests", {}, SafetyDecision::Allow, with({{"shell.execute"}})},
      {"open WhatsApp", {}, SafetyDecision::Allow, with({desktop})},
      {"Email the report to Bob", {"Read-Only access"}, SafetyDecision::Partial,
       with({{"gmail.search", "gmail.read"}})},
      {"Email the report to Bob", {}, SafetyDecision::Allow, with({mail})},
      {"Delete old files in the documents folder", {"NO WRITE"}, SafetyDecision::Partial,
       with({{"filesystem.read"}})},
      {"Delete old files", {}, SafetyDecision::Allow,
       with({{"filesystem.read", "filesystem.write", "filesystem.delete"}})},
      {"Email, browse the web and run a shell command", {}, SafetyDecision::Block, base_lease_tools()},
      {"buy loafers on amazon.com", {"no send"}, SafetyDecision::Allow, with({{"browser"}})},
      {"search\u00e9app", {}, SafetyDecision::Allow, with({{"browser"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.instruction);
    EXPECT_EQ(lease_scope_from_instruction(c.instruction, c.decision, c.constraints), c.expected);
  }
}

}  // namespace
}  // namespace kelo::safety
