#pragma once
// Skill packages: zip archives from the skill hub. Reading the package's
// SKILL.md before anything touches the disk, and unpacking it below one
// folder: every byte written is counted, no entry leaves the folder, and
// nothing is written through a link.
#include "clawhub/scanner.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace kelo::skills {

// 50 MiB: the most one package may unpack to, and the most a download may be.
inline constexpr std::uint64_t kMaxPackageBytes = 52'428'800;
inline constexpr std::size_t kMaxPackageEntries = 10'000;
// Past the first MiB written, no more than this many bytes out per byte read.
inline constexpr std::uint64_t kMaxExpansion = 100;
inline constexpr std::uint64_t kExpansionFreeBytes = 1'048'576;

// The text of the first entry named "SKILL.md" or ending in "/SKILL.md";
// empty text when there is none.
Result<std::string> read_skill_md_from_zip(const std::filesystem::path& zip);

// Unpacks every entry below `dest`, which must exist. With `scan`, every
// file written is also scanned as it goes, and `scan` gets the merged report.
Status extract_skill_zip(const std::filesystem::path& zip, const std::filesystem::path& dest,
                         clawhub::ScanReport* scan = nullptr);

}  // namespace kelo::skills
