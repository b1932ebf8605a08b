// Any text through the skill scanner: the one-pass set and the rules one by
// one agree, and the names come in table order.
#include "fuzz_target.hpp"
#include "clawhub/scanner.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

bool in_table_order(const std::vector<std::string>& names, const std::vector<std::string>& table) {
  std::size_t at = 0;
  for (const auto& n : names) {
    while (at < table.size() && table[at] != n) ++at;
    if (at == table.size()) return false;
    ++at;
  }
  return true;
}

const kelo::clawhub::Scanner& one_pass() {
  static const kelo::clawhub::Scanner scanner;
  return scanner;
}

const kelo::clawhub::Scanner& rule_by_rule() {
  static const kelo::clawhub::Scanner scanner(8 << 20, true);
  return scanner;
}

}  // namespace

// The rule sets compile before the first input, outside its time limit: on a
// busy machine the three compilations together take longer than one input may.
KELO_FUZZ_TARGET_INIT(skill_scanner) {
  one_pass();
  rule_by_rule();
  kelo::clawhub::scan_skill_content("");
}

KELO_FUZZ_TARGET_MAIN(skill_scanner) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto report = one_pass().scan(text);
  if (report != rule_by_rule().scan(text)) std::abort();
  if (report != kelo::clawhub::scan_skill_content(text)) std::abort();
  if (!in_table_order(report.blocked, kelo::clawhub::blocking_rule_names())) std::abort();
  if (!in_table_order(report.warnings, kelo::clawhub::warning_rule_names())) std::abort();
  if (report.clean != report.blocked.empty()) std::abort();
  return 0;
}
