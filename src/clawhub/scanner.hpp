#pragma once
// The safety scan of a skill's text: 14 blocking and 7 warning rules, each
// asked only whether it matches anywhere.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::clawhub {

struct ScanReport {
  std::vector<std::string> blocked;   // rule names, in table order
  std::vector<std::string> warnings;  // rule names, in table order
  bool clean = true;
  bool operator==(const ScanReport&) const = default;
};

ScanReport scan_skill_content(std::string_view text);

// The rule names of each class, in table order.
const std::vector<std::string>& blocking_rule_names();
const std::vector<std::string>& warning_rule_names();

// The rules compiled with a budget of their own, for the paths the shared
// rules take only under pressure: `max_mem` bounds each compiled form, and
// `rule_by_rule` skips the one-pass set.
class Scanner {
 public:
  explicit Scanner(std::int64_t max_mem = 8 << 20, bool rule_by_rule = false);
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  ScanReport scan(std::string_view text) const;
  // Indices into the 21 rules (blocking first) that match.
  std::vector<int> matching_rules(std::string_view text) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> utf8_;
  std::unique_ptr<Compiled> latin1_;
  bool rule_by_rule_;
};

// The merged report of several texts: every name once, in table order.
ScanReport merge_reports(const std::vector<ScanReport>& reports);

}  // namespace kelo::clawhub
