/*
 * Matches the machine's memory to a model tier and writes a tier's models into the settings
 * document. Meminfo text becomes KiB, the KiB pick a tier, and `hardware_info` reports both as
 * JSON; a tier id then comes back through `apply_hardware_tier`. The functions work only on what
 * they are passed: reading the memory text and saving the document are left to the caller.
 */
#include "llm/hardware_tier.hpp"

#include "llm/model_settings.hpp"

#include <charconv>
#include <cmath>

namespace kelo::llm {

namespace hardware_tier_detail {

constexpr const char* kLocalProvider = "ollama";

std::optional<std::string> text_of(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace hardware_tier_detail

const HardwareTier* find_hardware_tier(std::string_view id) {
  for (const auto& t : kHardwareTiers) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

// "MemTotal:       16303428 kB" gives 16303428: parsing stops at the first non-digit, so the unit
// is not checked. A line without digits, or a number beyond 64 bits, gives none.
std::optional<std::uint64_t> mem_total_kib(std::string_view meminfo) {
  constexpr std::string_view key = "MemTotal:";
  for (std::size_t pos = 0; pos < meminfo.size();) {
    auto end = meminfo.find('\n', pos);
    // A last line without a newline runs to the end of the text.
    if (end == std::string_view::npos) end = meminfo.size();
    std::string_view line = meminfo.substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::uint64_t kib = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), kib);
    if (ec != std::errc() || p == line.data()) return std::nullopt;
    return kib;
  }
  return std::nullopt;
}

double ram_gb_of(std::uint64_t kib) {
  // Scaling by ten around the rounding keeps one decimal: 16303428 KiB is about 15.548 GiB, then
  // 155.48, 155 and 15.5.
  return std::round(static_cast<double>(kib) / (1024.0 * 1024.0) * 10.0) / 10.0;
}

const HardwareTier& recommended_hardware_tier(std::uint64_t kib) {
  const double gib = static_cast<double>(kib) / (1024.0 * 1024.0);
  const HardwareTier* best = &kHardwareTiers.front();
  for (const auto& t : kHardwareTiers) {
    // The last match wins, so the table must stay in ascending order. The thresholds are 7.2, 14.4
    // and 28.8 GiB: 15.5 gives "standard", 12 gives "lite".
    if (gib >= t.ram_gb * 0.9) best = &t;
  }
  return *best;
}

nlohmann::json hardware_info(std::uint64_t mem_kib, unsigned cpu_cores) {
  const auto& t = recommended_hardware_tier(mem_kib);
  return {{"ram_gb", ram_gb_of(mem_kib)},
          {"cpu_cores", cpu_cores},
          {"recommended_tier", t.id},
          {"models", {{"agent_model", t.agent_model}, {"advisor_model", t.advisor_model}}}};
}

Status apply_hardware_tier(nlohmann::json& doc, const nlohmann::json& config) {
  using hardware_tier_detail::text_of;
  auto id = text_of(config, "tier");
  if (!id) return Error{"The hardware tier is missing"};
  const HardwareTier* tier = find_hardware_tier(*id);
  if (!tier) return Error{"Unknown hardware tier: " + *id};
  if (doc.is_null()) doc = nlohmann::json::object();
  if (!doc.is_object()) return Error{"llm_config.json does not hold a JSON object"};
  // A model that is absent or not text takes the tier's own; an empty text does not, and is
  // refused below.
  const std::pair<const char*, std::string> places[] = {
      {"power", text_of(config, "agent_model").value_or(std::string(tier->agent_model))},
      {"balanced", text_of(config, "advisor_model").value_or(std::string(tier->advisor_model))},
  };
  // Both models are checked before either is written, so a refusal leaves the stored tiers as they
  // were.
  for (const auto& place : places) {
    if (place.second.empty()) return Error{"The hardware tier's models must not be empty"};
  }
  for (const auto& [name, model] : places) {
    const std::string stored = stored_tier_name(name);
    std::string base;
    // The old address is read before the entry is replaced whole. It is kept only from an entry
    // already on the local runtime, since another provider's address would not lead there.
    if (auto old = doc.find(stored); old != doc.end() && text_of(*old, "provider") == hardware_tier_detail::kLocalProvider) {
      base = text_of(*old, "base_url").value_or("");
    }
    doc[stored] = {{"provider", hardware_tier_detail::kLocalProvider}, {"model", model}, {"api_key", ""}, {"base_url", base}};
  }
  return ok();
}

}  // namespace kelo::llm
