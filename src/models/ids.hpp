#pragma once
// Random identifiers: version-4 UUIDs and the 12-character record ids of
// tasks, queue rows, groups and jobs.
#include <array>
#include <cstdint>
#include <string>

namespace kelo::models {

// 36 characters, lower-case, hyphenated (8-4-4-4-12).
std::string new_uuid_v4();
std::string uuid_text(std::array<std::uint8_t, 16> bytes);  // sets the version and variant bits
// The first 12 characters of a new UUID: 8 hex digits, a hyphen, 3 hex digits.
std::string new_record_id();
// 128 random bits as 32 lower-case hex digits: tokens that must not be guessed.
std::string new_secret_token();

}  // namespace kelo::models
