#pragma once
// The local model runtime's hardware tiers (the model settings' card): which
// tier the machine's memory suits, and the tier's models written into the
// model settings.
#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::llm {

struct HardwareTier {
  std::string_view id;
  double ram_gb;  // the memory the tier is meant for
  std::string_view agent_model;
  std::string_view advisor_model;
};

// In order of the memory they need.
inline constexpr std::array<HardwareTier, 3> kHardwareTiers{{
    {"lite", 8, "moondream:1.8b", "moondream:1.8b"},
    {"standard", 16, "llava:7b", "moondream:1.8b"},
    {"performance", 32, "llama3.2-vision:11b", "llava:7b"},
}};

const HardwareTier* find_hardware_tier(std::string_view id);

// MemTotal of a /proc/meminfo text, in KiB; none when it has no such line.
std::optional<std::uint64_t> mem_total_kib(std::string_view meminfo);

// The memory in GiB, one decimal.
double ram_gb_of(std::uint64_t kib);

// The largest tier the memory reaches. MemTotal is the installed memory less
// what the firmware and the kernel keep for themselves (a few per cent), so
// a tier counts as reached at nine tenths of its figure; below every tier,
// the smallest.
const HardwareTier& recommended_hardware_tier(std::uint64_t kib);

// {`ram_gb`, `cpu_cores`, `recommended_tier`, `models`: the recommended
// tier's {`agent_model`, `advisor_model`}}.
nlohmann::json hardware_info(std::uint64_t mem_kib, unsigned cpu_cores);

// The tier's models as the local runtime's agent (power) and advisor
// (balanced) tiers of the model settings document. `config` is
// {`tier`, `agent_model`, `advisor_model`}; a model left out is the tier's
// own. A tier already on the local runtime keeps its address.
Status apply_hardware_tier(nlohmann::json& doc, const nlohmann::json& config);

}  // namespace kelo::llm
