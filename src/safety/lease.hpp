#pragma once
// Permission leases: which tools the gateway may call for one task, and until
// when (on the monotonic clock, so a changed system clock moves nothing).
#include "core/clock.hpp"
#include "core/sync.hpp"
#include "core/result.hpp"
#include "safety/verdict.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <initializer_list>
#include <string>
#include <vector>

namespace kelo::safety {

using ToolSet = std::set<std::string>;

struct Lease {
  std::string lease_id;
  std::string task_id;
  ToolSet tools;
  std::vector<std::string> prefixes;
  Clock::Steady::time_point issued_at;
  Clock::Steady::time_point expires_at;
};

// One per process, behind its own lock; every operation is synchronous.
class LeaseManager {
 public:
  explicit LeaseManager(std::shared_ptr<Clock> clock);

  Lease issue_lease(const std::string& task_id, ToolSet tools, std::vector<std::string> prefixes,
                    std::uint64_t ttl_secs);
  std::optional<Lease> revoke_lease(const std::string& task_id);
  Status check_lease(const std::string& task_id, const std::string& tool) const;

  std::size_t lease_count() const { return leases_.size(); }

 private:
  std::shared_ptr<Clock> clock_;
  std::map<std::string, Lease> leases_;
};

inline constexpr std::uint64_t kLeaseTtlSecs = 1800;

// The one lease holder behind its lock.
struct LeaseCell {
  explicit LeaseCell(std::shared_ptr<Clock> clock) : leases(std::move(clock)) {}
  AsyncMutex mutex;
  LeaseManager leases;
};

// Every task may take screenshots and read the clipboard.
ToolSet base_lease_tools();
// The base tools and every planned step's tool that is not unsafe.
ToolSet lease_tools_from_plan(const std::vector<PlanStep>& steps);
// Whether one of the (lower-case) keywords begins a word of `text`, compared
// without case: "emails" and "running" count, "brunch" and "happy" do not.
bool begins_any_word(std::string_view text, std::initializer_list<std::string_view> keywords);
// The base tools and the groups whose keywords begin a word of the
// instruction; constraints may take away sending and writing.
ToolSet lease_scope_from_instruction(std::string_view instruction, SafetyDecision decision,
                                     const std::vector<std::string>& constraints);

// `{"a", "b"}` and `["x"]`, as the lease log lines show them.
std::string set_form(const ToolSet& tools);
std::string list_form(const std::vector<std::string>& items);

}  // namespace kelo::safety
