#include "safety/sentinel.hpp"

#include "core/logging.hpp"
#include "models/ids.hpp"

#include <charconv>

namespace kelo::safety {

namespace sentinel_detail {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.remove_suffix(1);
  return s;
}

// The limit of "max_recipients:N[:…]": an unsigned decimal with an optional "+".
std::optional<std::uint64_t> recipient_limit(std::string_view constraint) {
  auto colon = constraint.find(':');
  auto rest = constraint.substr(colon + 1);
  auto text = trim(rest.substr(0, rest.find(':')));
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::size_t recipient_count(const nlohmann::json& args) {
  if (!args.is_object()) return 1;
  auto it = args.find("to");
  if (it == args.end() || !it->is_string()) return 1;
  const auto& to = it->get_ref<const std::string&>();
  return static_cast<std::size_t>(std::count(to.begin(), to.end(), ',')) + 1;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace sentinel_detail

bool try_consume(models::ActionBudget& budget, const std::string& tool, double now) {
  if (now - budget.started_at > static_cast<double>(budget.max_duration_seconds)) return false;
  if (budget.total >= budget.max_total_actions) return false;
  if (budget.limits.empty()) return false;
  auto limit = budget.limits.find(tool);
  if (limit == budget.limits.end()) return false;
  auto count = budget.counts.find(tool);
  std::uint32_t used = count == budget.counts.end() ? 0 : count->second;
  if (used >= limit->second) return false;
  budget.counts[tool] = used + 1;
  budget.total += 1;
  return true;
}

ConsentDraft create_consent_draft(const std::string& task_id, const std::string& tool, double now) {
  ConsentDraft d;
  d.draft_id = models::new_uuid_v4().substr(0, 8);
  d.task_id = task_id;
  d.tool = tool;
  d.created_at = now;
  return d;
}

Sentinel::Sentinel(PolicyConfig policy, std::shared_ptr<Clock> clock)
    : policy_(std::move(policy)), clock_(std::move(clock)) {}

Sentinel::Sentinel(std::shared_ptr<Clock> clock) : Sentinel(load_permissions_config(), std::move(clock)) {}

ToolCallVerdict Sentinel::check_tool_call(const std::string& tool, const nlohmann::json& args,
                                          const std::string& task_id) {
  using namespace sentinel_detail;
  // 1. Rate, per tool name for the whole process.
  auto ov = policy_.velocity_overrides.find(tool);
  std::uint32_t limit = ov == policy_.velocity_overrides.end() ? default_velocity_limit_ : ov->second;
  auto now = clock_->steady_now();
  auto wit = velocity_windows_.try_emplace(tool, VelocityWindow{now, 0}).first;
  auto& window = wit->second;
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - window.started).count();
  if (elapsed <= 60) {
    window.count += 1;
  } else {
    window = VelocityWindow{now, 1};
  }
  if (window.count > limit) {
    return BlockCall{"Velocity limit exceeded for '" + tool + "': " + std::to_string(window.count) +
                     " calls in 60s (limit: " + std::to_string(limit) + ")"};
  }

  // 2. Personal data in the arguments.
  auto scan = scan_args_for_pii(args, policy_.pii_overrides);
  if (scan.blocked) return BlockCall{"PII detected and blocked: " + join(blocked_rule_names(scan.findings), ", ")};
  const nlohmann::json& redacted = scan.value;

  // 3. Budget, one unit per cost unit of the tool.
  auto risk = tool_risk(tool);
  if (auto b = budgets_.find(task_id); b != budgets_.end()) {
    double wall = clock_->unix_secs();
    for (std::uint32_t i = 0; i < risk.cost; ++i) {
      if (!try_consume(b->second, tool, wall)) return BlockCall{"Task budget exhausted for '" + tool + "'"};
    }
  }

  // 4. Permission, acted upon after the constraints.
  auto approvals = session_approvals_.find(task_id);
  auto permission = check_permission(policy_, approvals == session_approvals_.end() ? nullptr : &approvals->second,
                                     tool, redacted);

  // 5. Constraints of the task's verdict.
  auto vit = verdicts_.find(task_id);
  const GuardianVerdict* verdict = vit == verdicts_.end() ? nullptr : &vit->second;
  if (verdict) {
    for (const auto& constraint : verdict->constraints) {
      auto c = lower_ascii(constraint);
      if (c == "skip_pii_fields") {
        if (tool == "desktop.type_text" || tool == "desktop.click") {
          auto text = lower_ascii(redacted.dump());
          for (auto word : {"ssn", "social_security", "credit_card", "card_number", "cvv", "password", "bank_account"}) {
            if (text.find(word) != std::string::npos) {
              return BlockCall{"Guardian constraint: skipping PII field (" + constraint + ")"};
            }
          }
        }
      } else if (c.starts_with("max_recipients:") || c.starts_with("max_count:")) {
        if (tool == "gmail.send") {
          if (auto max = recipient_limit(c)) {
            auto count = recipient_count(redacted);
            if (count > *max) {
              return BlockCall{"Guardian constraint: " + std::to_string(count) + " recipients exceeds limit of " +
                               std::to_string(*max)};
            }
          }
        }
      } else if (c == "show_preview_first") {
        if (tool == "filesystem.delete") return BlockCall{"Guardian constraint: preview required before deletion"};
      } else if (c == "no_external_forwards") {
        if (tool == "gmail.send") {
          return BlockCall{"Guardian constraint: forwarding to external addresses is not allowed"};
        }
      } else {
        log::get("kelo_lib::safety::sentinel")
            ->debug("Guardian: unrecognized constraint '{}' — not enforced", redact_for_log(constraint));
      }
    }
  }

  // 6. Decision. The judge's allow or partial verdict stands in for the
  // user only where the policy states no consent class for the tool: what
  // its own profile or the user's override says needs consent (clicking and
  // typing on the desktop, sending, writing, deleting) asks the user
  // whatever a model made of the plan.
  using K = PermissionDecision::Kind;
  if (permission.kind == K::Denied) return BlockCall{permission.message};
  bool judged = verdict && verdict->decision != SafetyDecision::Block;
  if (permission.kind == K::Allowed || (judged && !consent_class_stated(policy_, tool))) return AllowCall{redacted};
  auto draft = create_consent_draft(task_id, tool, clock_->unix_secs());
  if (redacted.is_object()) {
    for (const auto& [k, v] : redacted.items()) draft.params[k] = v;
  }
  return AskConsent{std::move(draft)};
}

std::string Sentinel::redact_output(std::string_view text) const {
  // A tool's result goes to the gateway's model.
  return redact_for_model(text, policy_.pii_overrides);
}

bool Sentinel::redact_output_in_place(std::string& text) const {
  return redact_for_model_in_place(text, policy_.pii_overrides);
}

void Sentinel::set_task_verdict(const std::string& task_id, GuardianVerdict verdict) {
  verdicts_[task_id] = std::move(verdict);
}
void Sentinel::clear_task_verdict(const std::string& task_id) { verdicts_.erase(task_id); }
void Sentinel::register_task_budget(const std::string& task_id, models::ActionBudget budget) {
  budgets_[task_id] = std::move(budget);
}
void Sentinel::remove_task_budget(const std::string& task_id) { budgets_.erase(task_id); }
void Sentinel::clear_task_approvals(const std::string& task_id) { session_approvals_.erase(task_id); }

const models::ActionBudget* Sentinel::budget(const std::string& task_id) const {
  auto it = budgets_.find(task_id);
  return it == budgets_.end() ? nullptr : &it->second;
}
const VelocityWindow* Sentinel::velocity_window(const std::string& tool) const {
  auto it = velocity_windows_.find(tool);
  return it == velocity_windows_.end() ? nullptr : &it->second;
}
const GuardianVerdict* Sentinel::verdict(const std::string& task_id) const {
  auto it = verdicts_.find(task_id);
  return it == verdicts_.end() ? nullptr : &it->second;
}

}  // namespace kelo::safety
