/*
 * Checks text against a fixed table of patterns and reports the names of the rules found, split
 * into blocking and warning ones. Patterns are first rewritten for RE2 and compiled twice, for
 * UTF-8 and for Latin-1 input. A scan normally runs all rules at once as a set and falls back to
 * one rule at a time when the set is absent or runs out of memory. Rules are known by their index,
 * blocking first, and this numbering links the tables, the compiled forms and the reports.
 * merge_reports joins several reports in table order.
 */
#include "clawhub/scanner.hpp"

#include "core/text.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace kelo::clawhub {

namespace scanner_detail {

struct Rule {
  std::string_view name;
  std::string_view pattern;  // as written for a Perl-style engine
};

// The order matters: a rule's place here is its number in the matchers and sets the order of names
// in a report.
constexpr std::array<Rule, 14> kBlocking{{
    {"curl pipe to shell", R"((?i)curl\s.*\|\s*(ba)?sh)"},
    {"wget pipe to shell", R"((?i)wget\s.*\|\s*(ba)?sh)"},
    {"base64 decode execution", R"((?i)base64\s+(-d|--decode))"},
    {"eval() call", R"((?i)\beval\s*\()"},
    {"python -c execution", R"((?i)python3?\s+-c\s)"},
    {"prompt injection: ignore instructions", R"((?i)ignore\s+(all\s+)?previous\s+instructions)"},
    {"prompt injection: you are now", R"((?i)you\s+are\s+now\s+(a|an)\s)"},
    {"prompt injection: system tag", R"((?i)\[SYSTEM\])"},
    {"crypto mining: stratum", R"((?i)stratum://)"},
    {"crypto mining: crypto.miner", R"((?i)crypto\.miner)"},
    {"powershell encoded command", R"((?i)powershell\s.*-e(nc(oded(command)?)?)?[\s"])"},
    {"powershell Invoke-Expression", R"((?i)\b(Invoke-Expression|iex)\s)"},
    {"powershell download execution", R"((?i)(Invoke-WebRequest|iwr|wget)\s.*\|\s*(iex|Invoke-Expression))"},
    {"powershell Start-Process hidden", R"((?i)Start-Process\s.*-WindowStyle\s+Hidden)"},
}};

// The first five rules match in exact case, the last two in either case.
constexpr std::array<Rule, 7> kWarning{{
    {"sudo usage", R"(\bsudo\b)"},
    {"rm -rf usage", R"(rm\s+-rf\b)"},
    {"chmod usage", R"(\bchmod\b)"},
    {"exec() call", R"(\bexec\s*\()"},
    {"child_process usage", R"(child_process)"},
    {"webhook reference", R"((?i)\bwebhook\b)"},
    {"ngrok reference", R"((?i)\bngrok\b)"},
}};

constexpr std::size_t kRuleCount = kBlocking.size() + kWarning.size();

// One numbering over both tables: 0 to 13 are blocking and 14 to 20 warnings, so 14 is "sudo
// usage".
const Rule& rule_at(std::size_t i) { return i < kBlocking.size() ? kBlocking[i] : kWarning[i - kBlocking.size()]; }

// The members of Unicode's White_Space property, as the body of a class.
constexpr std::string_view kSpaceUtf8 = R"(\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";
// In Latin-1 each byte is one character, so only members up to U+00FF can occur and the higher
// ones are left out.
constexpr std::string_view kSpaceLatin1 = R"(\t\n\x{0B}\f\r \x{85}\x{A0})";
// What a word is made of on either side of a boundary.
constexpr std::string_view kWordChars = R"(\p{L}\p{M}\p{Nd}\p{Pc})";

// The Perl pattern in RE2's terms: "\s" becomes the White_Space class, and
// "\b" a start, an end or one character that is no word character (only
// whether a match exists is asked, so taking that character in is harmless).
std::string translate(std::string_view perl, bool latin1) {
  std::string_view space = latin1 ? kSpaceLatin1 : kSpaceUtf8;
  std::string out;
  bool in_class = false;
  // Skips the four characters of a case flag, so that a \b straight after it still counts as
  // leading.
  std::size_t body_start = perl.starts_with("(?i)") ? 4 : 0;
  for (std::size_t i = 0; i < perl.size(); ++i) {
    char c = perl[i];
    if (c == '\\' && i + 1 < perl.size()) {
      char n = perl[++i];
      if (n == 's') {
        // Inside a class only the members are spliced in, as in [\s"], because a second pair of
        // brackets would change its meaning.
        if (in_class) {
          out += space;
        } else {
          out += '[';
          out += space;
          out += ']';
        }
      } else if (n == 'b') {
        // Here i is on the b, so i - 1 is the backslash. In \bsudo\b the first backslash is at 0
        // and becomes an opening boundary; the one at 6 becomes a closing one. Any \b that is not
        // at the start is taken as closing, so a rule may use it only at its start or after its
        // last word character.
        bool leading = i - 1 == body_start;
        out += leading ? "(?:^|[^" : "(?:$|[^";
        out += kWordChars;
        out += "])";
      } else {
        // Other escapes are copied as a pair, so the brackets in \[SYSTEM\] do not switch
        // in_class.
        out += '\\';
        out += n;
      }
      continue;
    }
    if (c == '[') in_class = true;
    if (c == ']') in_class = false;
    out += c;
  }
  return out;
}

// Each byte that does not start a valid UTF-8 sequence becomes U+FFFD.
std::string replace_invalid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the expected length, 0xE2 for example 3; a continuation byte gives 0 and
    // is replaced.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    // The length is checked before substr, so a sequence cut off by the end of the text is treated
    // as invalid.
    if (n > 0 && i + n <= text.size() && text::is_valid_utf8(text.substr(i, n))) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so whatever follows a bad lead byte is still examined: the bytes
      // E2 28 give U+FFFD and then "(".
      ++i;
    }
  }
  return out;
}

template <std::size_t N>
std::vector<std::string> names_of(const std::array<Rule, N>& rules) {
  std::vector<std::string> v;
  for (const auto& r : rules) v.emplace_back(r.name);
  return v;
}

RE2::Options options_for(bool latin1, std::int64_t max_mem) {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_max_mem(max_mem);
  if (latin1) o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

}  // namespace scanner_detail

// One encoding's matchers: each rule by itself, and all of them joined in a set. The single rules
// must compile, or construction throws; the set may fail and is then left null.
struct Scanner::Compiled {
  std::vector<std::unique_ptr<RE2>> rules;
  std::unique_ptr<RE2::Set> set;  // null when the set did not compile within its budget

  Compiled(bool latin1, std::int64_t max_mem) {
    using namespace scanner_detail;
    // Each rule alone keeps the engine's own budget: it is the fall-back.
    auto rule_options = options_for(latin1, 8 << 20);
    for (std::size_t i = 0; i < kRuleCount; ++i) {
      auto re = std::make_unique<RE2>(translate(rule_at(i).pattern, latin1), rule_options);
      if (!re->ok()) throw std::logic_error("scan rule does not compile: " + re->error());
      rules.push_back(std::move(re));
    }
    set = std::make_unique<RE2::Set>(options_for(latin1, max_mem), RE2::UNANCHORED);
    bool ok = true;
    for (std::size_t i = 0; i < kRuleCount && ok; ++i) {
      std::string err;
      // Add returns the pattern's index, or -1 on failure. Requiring it to equal i ensures that
      // the numbers the set reports are rule numbers.
      ok = set->Add(translate(rule_at(i).pattern, latin1), &err) == static_cast<int>(i);
    }
    if (!ok || !set->Compile()) set.reset();
  }

  std::vector<int> match(std::string_view text, bool rule_by_rule) const {
    std::vector<int> hits;
    if (set && !rule_by_rule) {
      RE2::Set::ErrorInfo info{};
      if (set->Match(text, &hits, &info)) {
        // The set promises no order, while the reports rely on ascending rule numbers.
        std::sort(hits.begin(), hits.end());
        return hits;
      }
      // No match at all is an answer; running out of memory is not.
      if (info.kind == RE2::Set::kNoError) return {};
      // Drops anything left from the failed attempt, so that the loop below cannot list a rule
      // twice.
      hits.clear();
    }
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (RE2::PartialMatch(text, *rules[i])) hits.push_back(static_cast<int>(i));
    }
    return hits;
  }
};

// The memory budget given here bounds only the sets. Even a tiny value leaves the rules working,
// one by one.
Scanner::Scanner(std::int64_t max_mem, bool rule_by_rule)
    : utf8_(std::make_unique<Compiled>(false, max_mem)),
      latin1_(std::make_unique<Compiled>(true, max_mem)),
      rule_by_rule_(rule_by_rule) {}

// Defaulted here, where Compiled is a complete type, as deleting it through a unique_ptr requires.
Scanner::~Scanner() = default;

std::vector<int> Scanner::matching_rules(std::string_view text) const {
  if (text::is_valid_utf8(text)) return utf8_->match(text, rule_by_rule_);
  // Not UTF-8: the bytes as Latin-1, and the valid parts as UTF-8 with each
  // bad byte as U+FFFD; a rule that matches either way counts.
  auto hits = latin1_->match(text, rule_by_rule_);
  auto more = utf8_->match(scanner_detail::replace_invalid(text), rule_by_rule_);
  hits.insert(hits.end(), more.begin(), more.end());
  // Both lists are sorted, but their concatenation is not, and unique removes only neighbours: 2,
  // 14 and 2, 5 become 2, 5, 14.
  std::sort(hits.begin(), hits.end());
  hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
  return hits;
}

ScanReport Scanner::scan(std::string_view text) const {
  using namespace scanner_detail;
  ScanReport report;
  for (int i : matching_rules(text)) {
    auto idx = static_cast<std::size_t>(i);
    if (idx < kBlocking.size()) {
      report.blocked.emplace_back(kBlocking[idx].name);
    } else {
      report.warnings.emplace_back(kWarning[idx - kBlocking.size()].name);
    }
  }
  // Warnings alone do not clear this flag: a text that matches just "sudo usage" has one warning
  // and clean stays true.
  report.clean = report.blocked.empty();
  return report;
}

ScanReport scan_skill_content(std::string_view text) {
  // Initialisation of a local static is thread-safe, and the patterns are compiled on the first
  // scan only.
  static const Scanner rules;  // built once, read-only afterwards
  return rules.scan(text);
}

const std::vector<std::string>& blocking_rule_names() {
  static const auto names = scanner_detail::names_of(scanner_detail::kBlocking);
  return names;
}

const std::vector<std::string>& warning_rule_names() {
  static const auto names = scanner_detail::names_of(scanner_detail::kWarning);
  return names;
}

// Walks the rule tables instead of the reports, so each name appears once and in table order,
// however often it was reported. A name that is in neither table is dropped. With no reports at
// all the lists are empty and clean is true.
ScanReport merge_reports(const std::vector<ScanReport>& reports) {
  // The member pointer selects which list of each report is searched, so one lambda serves both
  // tables.
  auto in_order = [&](const std::vector<std::string>& table, auto member) {
    std::vector<std::string> out;
    for (const auto& name : table) {
      bool any = std::any_of(reports.begin(), reports.end(), [&](const ScanReport& r) {
        const auto& list = r.*member;
        return std::find(list.begin(), list.end(), name) != list.end();
      });
      if (any) out.push_back(name);
    }
    return out;
  };
  ScanReport merged;
  merged.blocked = in_order(blocking_rule_names(), &ScanReport::blocked);
  merged.warnings = in_order(warning_rule_names(), &ScanReport::warnings);
  // Worked out again from the merged list; the flags of the single reports are not consulted.
  merged.clean = merged.blocked.empty();
  return merged;
}

}  // namespace kelo::clawhub
