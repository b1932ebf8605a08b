// Random text through the strict record reader. Whatever reads must write
// back to text that reads again as the same record.
#include "fuzz_target.hpp"
#include "models/cloud.hpp"
#include "models/connection.hpp"
#include "models/gateway_frames.hpp"
#include "models/policy.hpp"
#include "models/profile.hpp"
#include "models/providers.hpp"
#include "models/skill_hub.hpp"
#include "models/skills.hpp"
#include "models/task_template.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace m = kelo::models;

namespace records_fuzz_detail {

// Works in release builds too, where assert would vanish; the abort is what makes the fuzzer keep
// the input as a crash.
void check(bool condition) {
  if (!condition) std::abort();
}

// Reads the text, writes the record out and reads that text again. Records are compared, not
// texts, so input with unusual spacing may come back written differently and still pass.
template <class T, class Read, class Write>
void round_trip(std::string_view text, Read read, Write write) {
  auto r = read(text);
  if (!r) {
    // A refusal must give its reason, and it ends the trip, since there is no record to write.
    check(!r.error().empty());
    return;
  }
  auto again = read(write(*r));
  // Has to come before the comparison, which dereferences the second result.
  check(again.has_value());
  check(*again == *r);
}

}  // namespace records_fuzz_detail

KELO_FUZZ_TARGET_MAIN(records) {
  using records_fuzz_detail::round_trip;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  round_trip<std::vector<m::TaskTemplate>>(text, m::templates_from_text, m::templates_to_text);
  // The lambda turns a member function into the plain call write(record) that round_trip makes.
  round_trip<m::FirewallConfig>(text, m::FirewallConfig::from_text, [](const m::FirewallConfig& c) { return c.to_file_text(); });
  round_trip<m::TokenBundle>(text, m::TokenBundle::from_text, [](const m::TokenBundle& b) { return b.to_text(); });
  round_trip<m::AuthState>(text, m::AuthState::from_text, [](const m::AuthState& a) { return a.to_text(); });
  round_trip<std::map<std::string, m::InstalledSkill>>(text, m::read_installed_skills, m::installed_skills_text);
  (void)m::PolicyConfig::from_text(text);
  (void)m::LLMSettings::from_text(text);
  (void)m::parse_provider_list(text);
  (void)m::read_bundled_catalog(text);
  (void)m::read_curated_catalogue(text);
  (void)m::read_browse_response(text);
  (void)m::read_search_response(text);
  (void)m::read_skill_detail(text);
  (void)m::consent_mode_from_text(text);

  // Readers of parsed values, as the gateway client and the vault use them.
  auto value = nlohmann::json::parse(text, nullptr, false);
  // With exceptions turned off, bad JSON gives a discarded value instead of a throw, and the
  // readers below are skipped.
  if (!value.is_discarded()) {
    (void)m::EventFrame::read_json(value);
    if (auto r = m::ResponseFrame::read_json(value); r && r->error) (void)r->error->debug_text();
    if (auto c = m::UserConnection::read_json(value)) {
      auto back = m::UserConnection::read_json(c->to_json());
      // The test of back comes first, so a failed second read aborts here and is never
      // dereferenced.
      records_fuzz_detail::check(back && *back == *c);
    }
    if (auto p = m::UserProfile::read_json(value)) {
      auto back = m::UserProfile::read_json(p->to_json());
      records_fuzz_detail::check(back && *back == *p);
    }
  }
  return 0;
}
