#pragma once
// Base64 in its two alphabets: the standard one with padding (images, hashes)
// and the URL-safe one without (device keys and signatures, vault tokens).
// Decoding is strict: a character outside the alphabet, a wrong length or
// padding, or bits left over in the last character refuse the whole text.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

std::string encode_url(std::span<const std::uint8_t> bytes);
std::string encode_url(std::string_view bytes);
std::optional<std::vector<std::uint8_t>> decode_url(std::string_view text);

}  // namespace kelo::base64

namespace kelo {

// The text items of a JSON array in order; other items, and anything that is
// no array, give nothing.
std::vector<std::string> collect_json_strings(const nlohmann::json& value);

}  // namespace kelo
