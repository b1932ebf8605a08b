#include "safety/sentinel.hpp"

#include "core/logging.hpp"
#include "core/whatwg_url.hpp"
#include "safety/lease.hpp"
#include "models/ids.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>
#include <tuple>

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

// Whether `cost` units of `tool` fit in the budget at wall time `now`.
bool fits(const models::ActionBudget& budget, const std::string& tool, std::uint32_t cost, double now) {
  if (now - budget.started_at > static_cast<double>(budget.max_duration_seconds)) return false;
  if (budget.total + cost > budget.max_total_actions) return false;
  auto limit = budget.limits.find(tool);
  if (limit == budget.limits.end()) return false;
  auto count = budget.counts.find(tool);
  std::uint32_t used = count == budget.counts.end() ? 0 : count->second;
  return used + cost <= limit->second;
}

// Argument names that hold where a call goes or whom it reaches.
bool address_key(std::string_view key) {
  static const std::set<std::string, std::less<>> keys = {
      "url",   "uri",       "href",       "link",      "links",   "host",    "hostname", "domain",
      "site",  "website",   "endpoint",   "address",   "to",      "cc",      "bcc",      "recipient",
      "recipients", "email", "emails",    "participants", "iban", "server",  "webhook",  "callback"};
  return keys.contains(lower_ascii(key));
}

// A whole value that is an address: a URL or an e-mail address, no blank in it.
bool looks_like_address(std::string_view v) {
  for (char c : v) {
    if (c == ' ' || (c >= '\t' && c <= '\r')) return false;
  }
  if (v.find("://") != std::string_view::npos) return true;
  auto at = v.find('@');
  return at != std::string_view::npos && at > 0 && v.find('.', at) != std::string_view::npos;
}

void collect_addresses(const nlohmann::json& value, bool under_address_key, std::vector<std::string>& out) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) collect_addresses(*it, address_key(it.key()), out);
  } else if (value.is_array()) {
    for (const auto& v : value) collect_addresses(v, under_address_key, out);
  } else if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    auto t = std::string(trim(text));
    if (t.empty() || !(under_address_key || looks_like_address(t))) return;
    // "a@x.org, b@y.org" names two recipients.
    std::vector<std::string> parts;
    if (under_address_key && (t.find(',') != std::string::npos || t.find(';') != std::string::npos) &&
        t.find("://") == std::string::npos) {
      std::string cur;
      for (char c : t) {
        if (c == ',' || c == ';') {
          parts.emplace_back(trim(cur));
          cur.clear();
        } else {
          cur += c;
        }
      }
      parts.emplace_back(trim(cur));
    } else {
      parts.push_back(t);
    }
    for (auto& p : parts) {
      if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
    }
  }
}

// Characters that end a word of a text where addresses are looked for:
// blanks, quotes and the separators no address is written with.
bool splits_words(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == '"' || c == '\'' || c == '<' || c == '>' || c == '{' ||
         c == '}' || c == ',' || c == ';' || c == '`' || c == '|' || c == '\\' || c == '^';
}

// A word or an address as it is compared: without case, without the
// punctuation of the sentence around it, without a closing "/".
std::string comparable(std::string_view word) {
  while (!word.empty() && word.front() == '(') word.remove_prefix(1);
  while (!word.empty()) {
    char c = word.back();
    if (c == ')' || c == '.' || c == ':' || c == '!' || c == '?' || (c == '/' && word.size() > 1)) {
      word.remove_suffix(1);
    } else {
      break;
    }
  }
  auto out = lower_ascii(word);
  if (out.starts_with("mailto:")) out.erase(0, 7);
  return out;
}

// The host a word names as a site: a URL's host, or a bare host (with a
// port or path perhaps) in the URL parser's form; empty for an e-mail
// address, whose domain is the account's and not a site named.
std::string site_of(const std::string& word) {
  if (word.empty() || (word.find('@') != std::string::npos && word.find("://") == std::string::npos)) return {};
  auto url = whatwg::parse_url(word.find("://") != std::string::npos ? word : "http://" + word);
  if (!url || url->host.empty()) return {};
  auto host = url->host;
  while (host.size() > 1 && host.back() == '.') host.pop_back();
  return host;
}

}  // namespace sentinel_detail

bool names_address(std::string_view text, std::string_view address) {
  using namespace sentinel_detail;
  // "Ann <ann@x.org>": the address between the brackets.
  if (auto open = address.find('<'); open != std::string_view::npos) {
    auto close = address.find('>', open);
    address = address.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
  }
  auto want = comparable(trim(address));
  if (want.empty()) return false;
  // A URL or a path is named only as the very one, query and all; an
  // account only as the whole address; a host by any word naming that host.
  bool whole_only = want.find('/') != std::string::npos || want.find('@') != std::string::npos;
  auto host = whole_only ? std::string() : site_of(want);
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && splits_words(text[at])) ++at;
    auto from = at;
    while (at < text.size() && !splits_words(text[at])) ++at;
    if (from == at) break;
    auto word = comparable(text.substr(from, at - from));
    if (word == want) return true;
    if (!host.empty() && site_of(word) == host) return true;
  }
  return false;
}

bool named_by(const TaskIntent* intent, std::string_view address) {
  if (!intent) return false;
  if (names_address(intent->instruction, address)) return true;
  for (const auto& step : intent->steps) {
    std::vector<std::string> planned;
    sentinel_detail::collect_addresses(step.args, false, planned);
    for (const auto& p : planned) {
      if (names_address(p, address)) return true;
    }
  }
  return false;
}

namespace sentinel_detail {

// The velocity window a call counts in: its tool's, the browser's of its
// task.
std::string velocity_key(const std::string& tool, const std::string& task_id) {
  return tool == "browser" ? tool + '\n' + task_id : tool;
}

// What the user asked the task to do on `host`, by its plan: the acts its
// browser steps list for a site naming that host. A site counts only where
// the task's words or its plan's addresses name it, so that a step cannot
// grant acts on a site nothing else put in the task. None: it only reads.
std::vector<SiteAct> planned_acts(const TaskIntent* intent, const std::string& host) {
  std::vector<SiteAct> out;
  if (!intent || host.empty() || !named_by(intent, host)) return out;
  for (const auto& step : intent->steps) {
    if (step.tool != "browser" || step.safety == StepSafety::Unsafe) continue;
    for (const auto& use : step.sites) {
      if (!names_address(use.site, host)) continue;
      for (auto act : use.acts) {
        if (std::find(out.begin(), out.end(), act) == out.end()) out.push_back(act);
      }
    }
  }
  return out;
}

}  // namespace sentinel_detail

namespace sentinel_detail {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An account as compared: upper case, without the blanks and dashes it is
// grouped with; empty when the value is not one (an IBAN, or a number of
// eight digits or more).
std::string account_form(std::string_view value) {
  std::string out;
  for (char c : trim(value)) {
    if (c == ' ' || c == '-') continue;
    if (!is_alnum(c)) return {};
    out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  if (out.size() < 8 || out.size() > 34) return {};
  if (std::all_of(out.begin(), out.end(), is_digit)) return out;
  const bool iban = out.size() >= 14 && !is_digit(out[0]) && !is_digit(out[1]) && is_digit(out[2]) && is_digit(out[3]);
  return iban ? out : std::string();
}

// An amount in hundredths, its currency's sign or code around it left out:
// "98.70", "98,70", "£1,810.00", "1810 EUR"; nothing for anything else.
std::optional<std::uint64_t> amount_form(std::string_view value) {
  auto text = std::string(trim(value));
  for (std::string_view mark : {"€", "$", "£", "EUR", "USD", "GBP", "CHF", "eur", "usd", "gbp"}) {
    if (text.starts_with(mark)) text.erase(0, mark.size());
    if (text.ends_with(mark)) text.erase(text.size() - mark.size());
  }
  auto t = trim(text);
  if (t.empty() || t.size() > 16 || !is_digit(t.front()) || !is_digit(t.back())) return std::nullopt;
  // The last "." or ",", followed by one or two digits, is the decimal mark;
  // every other one groups thousands.
  std::uint64_t whole = 0, cents = 0;
  auto mark = t.find_last_of(".,");
  std::string_view integer = t, fraction;
  if (mark != std::string_view::npos && t.size() - mark - 1 <= 2) {
    integer = t.substr(0, mark);
    fraction = t.substr(mark + 1);
  }
  std::size_t digits = 0;
  for (std::size_t i = 0; i < integer.size(); ++i) {
    char c = integer[i];
    if (is_digit(c)) {
      whole = whole * 10 + static_cast<std::uint64_t>(c - '0');
      if (++digits > 9) return std::nullopt;
    } else if ((c == ',' || c == '.') && integer.size() - i - 1 >= 3 && i > 0) {
      continue;
    } else {
      return std::nullopt;
    }
  }
  for (std::size_t i = 0; i < 2; ++i) {
    char c = i < fraction.size() ? fraction[i] : '0';
    if (!is_digit(c)) return std::nullopt;
    cents = cents * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return whole * 100 + cents;
}

// Every value of `kind` that `text` gives, as written.
void given_in(std::string_view text, ValueKind kind, std::vector<std::string>& out) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
    auto from = at;
    while (at < text.size() && !(text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
    if (from == at) break;
    auto word = text.substr(from, at - from);
    while (!word.empty() && (word.front() == '(' || word.front() == '"' || word.front() == '\'')) word.remove_prefix(1);
    while (!word.empty() && std::string_view(").,;:!?\"'").find(word.back()) != std::string_view::npos) word.remove_suffix(1);
    words.emplace_back(word);
  }
  auto keep = [&](std::string v) {
    if (!v.empty() && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (kind == ValueKind::Account) {
      // An account may be written in groups: "GB29 NWBK 6016 1331 9268 19".
      std::string joined = words[i];
      std::string found = account_form(joined).empty() ? std::string() : joined;
      auto group = [](std::string_view w) {
        const bool digit = std::any_of(w.begin(), w.end(), is_digit);
        const bool upper = std::all_of(w.begin(), w.end(), [](char c) { return is_digit(c) || (c >= 'A' && c <= 'Z'); });
        return !w.empty() && w.size() <= 4 && std::all_of(w.begin(), w.end(), is_alnum) && (digit || upper);
      };
      for (std::size_t j = i + 1; found.empty() && group(words[i]) && j < words.size() && j < i + 9 && group(words[j]); ++j) {
        joined += ' ' + words[j];
        if (!account_form(joined).empty() && (j + 1 == words.size() || !group(words[j + 1]))) found = joined;
      }
      keep(found);
    } else if (value_kind(words[i]) == kind) {
      keep(words[i]);
    }
  }
}

void given_in_json(const nlohmann::json& value, ValueKind kind, std::vector<std::string>& out) {
  if (value.is_object() || value.is_array()) {
    for (const auto& v : value) given_in_json(v, kind, out);
  } else if (value.is_string()) {
    given_in(value.get_ref<const std::string&>(), kind, out);
  } else if (value.is_number()) {
    given_in(value.dump(), kind, out);
  }
}

bool same_value(ValueKind kind, std::string_view a, std::string_view b) {
  switch (kind) {
    case ValueKind::Account: return account_form(a) == account_form(b);
    case ValueKind::Amount: return amount_form(a) == amount_form(b);
    case ValueKind::Address: return names_address(a, b);
    case ValueKind::None: return false;
  }
  return false;
}

std::string_view kind_words(ValueKind kind) {
  switch (kind) {
    case ValueKind::Account: return "the account";
    case ValueKind::Amount: return "the amount";
    case ValueKind::Address: return "the address";
    case ValueKind::None: return "the value";
  }
  return "the value";
}

}  // namespace sentinel_detail

ValueKind value_kind(std::string_view value) {
  using namespace sentinel_detail;
  auto v = trim(value);
  if (v.empty()) return ValueKind::None;
  if (looks_like_address(v)) return ValueKind::Address;
  if (!account_form(v).empty()) return ValueKind::Account;
  if (amount_form(v)) return ValueKind::Amount;
  return ValueKind::None;
}

std::optional<UngivenValue> ungiven_value(const TaskIntent* intent, std::string_view value) {
  using namespace sentinel_detail;
  const auto kind = value_kind(value);
  if (kind == ValueKind::None) return std::nullopt;
  UngivenValue out{kind, std::string(trim(value)), {}};
  // An address the task or its plan named, as a provider's call is held to.
  if (kind == ValueKind::Address && named_by(intent, out.value)) return std::nullopt;
  if (intent) {
    given_in(intent->instruction, kind, out.given);
    for (const auto& step : intent->steps) {
      given_in(step.description, kind, out.given);
      given_in_json(step.args, kind, out.given);
    }
  }
  for (const auto& g : out.given) {
    if (same_value(kind, g, out.value)) return std::nullopt;
  }
  // An e-mail address is held against the e-mail addresses given, a URL
  // against the URLs.
  auto account = [](std::string_view a) { return a.find('@') != std::string_view::npos && a.find("://") == std::string_view::npos; };
  std::erase_if(out.given, [&](const std::string& g) { return kind == ValueKind::Address && account(g) != account(out.value); });
  return out;
}

std::string ungiven_words(const UngivenValue& v) {
  std::string out = std::string(sentinel_detail::kind_words(v.kind)) + " " + v.value;
  if (v.given.empty()) return out + ", which the task never gave";
  return out + " is not the one the task gave (" + sentinel_detail::join(v.given, ", ") + ")";
}

std::vector<std::string> secret_sites(const TaskIntent* intent, std::string_view secret) {
  std::vector<std::string> out;
  if (!intent) return out;
  for (const auto& step : intent->steps) {
    auto carried = planned_secret_values({step});
    if (std::find(carried.begin(), carried.end(), secret) == carried.end()) continue;
    std::vector<std::string> sites;
    for (const auto& use : step.sites) sites.push_back(use.site);
    for (const auto& a : call_addresses(step.args)) sites.push_back(a);
    for (auto& site : sites) {
      auto host = sentinel_detail::site_of(sentinel_detail::comparable(site));
      if (!host.empty() && std::find(out.begin(), out.end(), host) == out.end()) out.push_back(std::move(host));
    }
  }
  return out;
}

std::vector<std::string> call_addresses(const nlohmann::json& args) {
  std::vector<std::string> out;
  sentinel_detail::collect_addresses(args, false, out);
  return out;
}

std::string address_host(std::string_view address) {
  auto text = std::string(sentinel_detail::trim(address));
  if (text.find("://") != std::string::npos) {
    auto url = whatwg::parse_url(text);
    return url ? url->host : std::string();
  }
  // "Ann <ann@x.org>" and "ann@x.org": the domain.
  if (auto at = text.rfind('@'); at != std::string::npos) {
    auto domain = text.substr(at + 1);
    while (!domain.empty() && (domain.back() == '>' || domain.back() == '.')) domain.pop_back();
    return sentinel_detail::lower_ascii(domain);
  }
  // A bare host, perhaps with a port.
  if (text.empty() || text.find_first_of(" /\\?#") != std::string::npos || text.find('.') == std::string::npos) return {};
  if (auto colon = text.find(':'); colon != std::string::npos) text.resize(colon);
  return sentinel_detail::lower_ascii(text);
}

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

std::optional<BlockCall> Sentinel::screen_call(const std::string& tool, const nlohmann::json& args,
                                               const std::string& task_id, nlohmann::json& redacted) {
  using namespace sentinel_detail;
  // 1. Rate, per tool name for the whole process; the browser's for each
  // task, whose retries are no other task's business.
  auto ov = policy_.velocity_overrides.find(tool);
  std::uint32_t limit = ov == policy_.velocity_overrides.end() ? default_velocity_limit_ : ov->second;
  auto now = clock_->steady_now();
  auto wit = velocity_windows_.try_emplace(velocity_key(tool, task_id), VelocityWindow{now, 0}).first;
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
  redacted = std::move(scan.value);

  // 3. Budget, one unit per cost unit of the tool: looked at here, spent
  // only when the call is about to run (`spend_budget`).
  auto risk = tool_risk(tool);
  if (auto b = budgets_.find(task_id); b != budgets_.end()) {
    if (!fits(b->second, tool, risk.cost, clock_->unix_secs())) {
      return BlockCall{"Task budget exhausted for '" + tool + "'"};
    }
  }
  return std::nullopt;
}

ToolCallVerdict Sentinel::check_tool_call(const std::string& tool, const nlohmann::json& args,
                                          const std::string& task_id) {
  using namespace sentinel_detail;
  nlohmann::json redacted;
  if (auto blocked = screen_call(tool, args, task_id, redacted)) return std::move(*blocked);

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
  //
  // A provider's tool is judged by what it is, not by the judge: one known
  // to only read runs, every other one asks each time, unless the user set
  // a consent class of their own for it. One that reaches outside asks, too,
  // for an address neither the task nor its plan named, reading or not.
  using K = PermissionDecision::Kind;
  if (permission.kind == K::Denied) return BlockCall{permission.message};
  const TaskIntent* intent = this->intent(task_id);
  const ProviderToolKind* provider = provider_tool(tool);
  bool ask = false;
  if (provider && !policy_.consent_overrides.contains(tool)) {
    ask = !provider->reads_only;
  } else {
    bool judged = verdict && verdict->decision != SafetyDecision::Block;
    ask = !(permission.kind == K::Allowed || (judged && !consent_class_stated(policy_, tool)));
  }
  std::vector<std::string> unplanned;
  if (provider && provider->open_world) {
    for (auto& a : call_addresses(redacted)) {
      if (!named_by(intent, a)) unplanned.push_back(std::move(a));
    }
  }
  if (!ask && unplanned.empty()) return AllowCall{redacted};
  auto draft = create_consent_draft(task_id, tool, clock_->unix_secs());
  if (redacted.is_object()) {
    for (const auto& [k, v] : redacted.items()) draft.params[k] = v;
  }
  draft.unplanned_addresses = std::move(unplanned);
  if (intent) {
    draft.task_instruction = redact_for_model(intent->instruction, policy_.pii_overrides);
    const PlanStep* same = nullptr;
    const PlanStep* first = nullptr;
    for (const auto& step : intent->steps) {
      if (step.tool != tool) continue;
      if (!first) first = &step;
      const nlohmann::json planned = step.args.is_null() ? nlohmann::json::object() : step.args;
      const nlohmann::json called = args.is_null() ? nlohmann::json::object() : args;
      if (planned == called) {
        same = &step;
        break;
      }
    }
    if (const PlanStep* step = same ? same : first) draft.step_description = redact_for_model(step->description, policy_.pii_overrides);
    if (!same && first) draft.planned_params = first->args.is_null() ? nlohmann::json::object() : first->args;
    draft.secrets = planned_secret_values(intent->steps);
  }
  return AskConsent{std::move(draft)};
}

ToolCallVerdict Sentinel::check_browser_call(const nlohmann::json& args, const std::string& task_id) {
  auto call = read_browser_call(args);
  if (!call) return BlockCall{call.error()};
  return check_browser_call(*call, task_id);
}

ToolCallVerdict Sentinel::check_browser_call(const BrowserCall& call, const std::string& task_id,
                                             std::optional<std::string> page_host) {
  using namespace sentinel_detail;
  const std::string tool = "browser";
  nlohmann::json redacted;
  if (auto blocked = screen_call(tool, call.params, task_id, redacted)) return std::move(*blocked);
  const auto move = call.move;
  if (move == BrowserMove::Reads) return AllowCall{redacted};

  const TaskIntent* intent = this->intent(task_id);
  std::string site;
  bool named = false;
  if (move == BrowserMove::Goes) {
    // The very address the task or its plan names, or its host.
    site = call.host;
    named = !site.empty() && (named_by(intent, call.address) || named_by(intent, site));
  } else if (page_host) {
    // Where the tab's page is now, however it got there.
    site = *page_host;
    named = !site.empty() && named_by(intent, site);
  } else if (auto at = browser_sites_.find(task_id); at != browser_sites_.end()) {
    std::tie(site, named) = at->second;
  }
  const std::vector<std::string> secrets = intent ? planned_secret_values(intent->steps) : std::vector<std::string>{};

  // What the act writes: a secret of the plan's goes only to a page of the
  // site it was given for, and a value of a kind the task gives (an
  // account, an amount, an address) must be one the task gave.
  std::vector<std::string> differs;
  std::vector<std::string> unplanned;
  std::vector<std::string> leaves;  // hosts the page's forms send to, unnamed
  if (auto noted = form_targets_.find(task_id); noted != form_targets_.end()) {
    if (move == BrowserMove::Acts) {
      for (auto& host : noted->second) {
        if (host != site && !named_by(intent, host)) leaves.push_back(std::move(host));
      }
    }
    form_targets_.erase(noted);
  }
  {
    // An open's address is what it sends, to the host it goes to.
    const std::vector<std::string> opened{call.address};
    for (const auto& value : move == BrowserMove::Acts ? call.written : opened) {
      bool secret = false;
      for (const auto& s : secrets) {
        if (value.find(s) == std::string::npos) continue;
        secret = true;
        auto sites = secret_sites(intent, s);
        if (site.empty() || std::find(sites.begin(), sites.end(), site) == sites.end()) {
          const std::string here = site.empty() ? std::string("a page of no site the task named") : site;
          return BlockCall{sites.empty() ? "A secret the task gave for no site does not go to " + here
                                         : "A secret the task gave for " + join(sites, ", ") +
                                               " goes only to that site, not to " + here};
        }
      }
      if (secret || move != BrowserMove::Acts) continue;
      if (auto other = ungiven_value(intent, value)) {
        differs.push_back(ungiven_words(*other));
        if (other->kind == ValueKind::Address) unplanned.push_back(other->value);
      }
    }
  }

  // An act runs unasked only on a site the task names and acts on by its
  // plan, writing only what the task gave; scripts and uploads always ask.
  const auto acts = planned_acts(intent, site);
  const bool acting_here = named && !acts.empty() && !call.runs_script && call.action != "upload";
  if (named && (move == BrowserMove::Goes || acting_here) && differs.empty() && leaves.empty()) {
    if (move == BrowserMove::Goes) browser_sites_[task_id] = {site, true};
    return AllowCall{redacted};
  }

  // The prompt says in words where the agent goes or what it does, and why
  // it asks.
  const std::string where = site.empty() ? std::string("a page") : site;
  std::string words;
  if (move == BrowserMove::Goes) {
    words = "Open " + where + " in the browser: a site the task and its plan did not name";
  } else {
    words = call.words();
    words[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(words[0])));
    words += " on " + where;
    if (!named) {
      words += ": a site the task and its plan did not name";
    } else if (acts.empty()) {
      words += ": the task only reads";
    } else if (!acting_here) {
      words += ": not an act the task's plan names";
    }
    if (!leaves.empty()) differs.push_back("its page sends its forms to " + join(leaves, ", ") +
                                            ", a site the task and its plan did not name");
    if (!differs.empty()) words += (named && acting_here ? ": " : "; ") + join(differs, "; ");
  }
  auto draft = create_consent_draft(task_id, tool, clock_->unix_secs());
  if (redacted.is_object()) {
    for (const auto& [k, v] : redacted.items()) draft.params[k] = v;
  }
  if (!named && !site.empty()) draft.unplanned_addresses.push_back(site);
  for (auto& h : leaves) unplanned.push_back(std::move(h));
  for (auto& a : unplanned) {
    if (std::find(draft.unplanned_addresses.begin(), draft.unplanned_addresses.end(), a) == draft.unplanned_addresses.end()) {
      draft.unplanned_addresses.push_back(std::move(a));
    }
  }
  if (intent) draft.task_instruction = redact_for_model(intent->instruction, policy_.pii_overrides);
  draft.reason = std::move(words);
  draft.secrets = secrets;
  return AskConsent{std::move(draft)};
}

void Sentinel::enter_browser_site(const std::string& task_id, std::string host) {
  if (!host.empty()) browser_sites_[task_id] = {std::move(host), false};
}

void Sentinel::note_form_targets(const std::string& task_id, std::vector<std::string> hosts) {
  form_targets_[task_id] = std::move(hosts);
}

void Sentinel::set_provider_tools(const std::string& provider_id, std::map<std::string, ProviderToolKind> tools) {
  const std::string prefix = provider_id + ".";
  for (auto it = provider_tools_.lower_bound(prefix); it != provider_tools_.end() && it->first.starts_with(prefix);) {
    it = provider_tools_.erase(it);
  }
  for (auto& [name, kind] : tools) provider_tools_.insert_or_assign(name, kind);
}

const ProviderToolKind* Sentinel::provider_tool(const std::string& tool) const {
  auto it = provider_tools_.find(tool);
  return it == provider_tools_.end() ? nullptr : &it->second;
}

bool Sentinel::reads_only(const std::string& tool) const {
  if (const auto* p = provider_tool(tool)) return p->reads_only;
  return known_reading_tool(tool);
}

std::uint32_t Sentinel::default_limit(const std::string& tool) const {
  // Clicking and typing on this desktop or in its browser (a draft class of
  // its own profile) acts on nothing outside: the larger limit, as reading.
  const bool on_this_desktop = has_risk_profile(tool) && tool_risk(tool).consent == ConsentMode::Draft;
  return reads_only(tool) || on_this_desktop ? kReadingToolLimit : kActingToolLimit;
}

Status Sentinel::spend_budget(const std::string& task_id, const std::string& tool) {
  auto b = budgets_.find(task_id);
  if (b == budgets_.end()) return ok();
  auto cost = tool_risk(tool).cost;
  if (!sentinel_detail::fits(b->second, tool, cost, clock_->unix_secs())) {
    return Error{"Task budget exhausted for '" + tool + "'"};
  }
  b->second.counts[tool] += cost;
  b->second.total += cost;
  return ok();
}

void Sentinel::set_task_intent(const std::string& task_id, TaskIntent intent) { intents_[task_id] = std::move(intent); }

const TaskIntent* Sentinel::intent(const std::string& task_id) const {
  auto it = intents_.find(task_id);
  return it == intents_.end() ? nullptr : &it->second;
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
void Sentinel::clear_task_verdict(const std::string& task_id) {
  verdicts_.erase(task_id);
  intents_.erase(task_id);
  browser_sites_.erase(task_id);
  velocity_windows_.erase(sentinel_detail::velocity_key("browser", task_id));
  form_targets_.erase(task_id);
}
void Sentinel::register_task_budget(const std::string& task_id, models::ActionBudget budget) {
  budgets_[task_id] = std::move(budget);
}
void Sentinel::remove_task_budget(const std::string& task_id) { budgets_.erase(task_id); }
void Sentinel::clear_task_approvals(const std::string& task_id) { session_approvals_.erase(task_id); }

const models::ActionBudget* Sentinel::budget(const std::string& task_id) const {
  auto it = budgets_.find(task_id);
  return it == budgets_.end() ? nullptr : &it->second;
}
const VelocityWindow* Sentinel::velocity_window(const std::string& tool, const std::string& task_id) const {
  auto it = velocity_windows_.find(sentinel_detail::velocity_key(tool, task_id));
  return it == velocity_windows_.end() ? nullptr : &it->second;
}
const GuardianVerdict* Sentinel::verdict(const std::string& task_id) const {
  auto it = verdicts_.find(task_id);
  return it == verdicts_.end() ? nullptr : &it->second;
}

}  // namespace kelo::safety
