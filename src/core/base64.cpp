/*
 * Converts bytes to and from Base64 through one encoder and one decoder, each handed the alphabet
 * to use. The public functions only choose alphabet and padding; decode strips the padding first,
 * because decode_with treats '=' as a foreign character. The lookup tables are built from the
 * alphabets at compile time, so the two directions can't disagree. A small JSON helper sits at the
 * end.
 */
#include "core/base64.hpp"

#include <array>

namespace kelo::base64 {

namespace base64_detail {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode_with(const char* alphabet, const std::uint8_t* data, std::size_t size, bool pad) {
  std::string out;
  // The exact length, since the writes below go through a raw pointer: 4 bytes give 8 characters
  // padded, (16 + 2) / 3 = 6 without.
  out.resize(pad ? 4 * ((size + 2) / 3) : (size * 4 + 2) / 3);
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    // Three bytes become four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5, 46 and so
    // "TWFu".
    std::uint32_t n = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
    *o++ = alphabet[(n >> 18) & 63];
    *o++ = alphabet[(n >> 12) & 63];
    *o++ = alphabet[(n >> 6) & 63];
    *o++ = alphabet[n & 63];
  }
  std::size_t rest = size - i;
  if (rest > 0) {
    // One byte left gives two characters, two give three; the unused low bits stay zero, which
    // decode_with insists on.
    std::uint32_t n = std::uint32_t(data[i]) << 16;
    if (rest == 2) n |= std::uint32_t(data[i + 1]) << 8;
    *o++ = alphabet[(n >> 18) & 63];
    *o++ = alphabet[(n >> 12) & 63];
    if (rest == 2) *o++ = alphabet[(n >> 6) & 63];
    if (pad) {
      *o++ = '=';
      if (rest == 1) *o++ = '=';
    }
  }
  return out;
}

using Table = std::array<std::int8_t, 256>;

// -1 marks characters outside the alphabet. The index is cast to unsigned char because a plain
// char may be negative.
constexpr Table table_of(const char* alphabet) {
  Table t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr Table kStandardTable = table_of(kStandard);
constexpr Table kUrlTable = table_of(kUrl);

// `text` without padding; refuses a lone last character and leftover bits.
std::optional<std::vector<std::uint8_t>> decode_with(const Table& table, std::string_view text) {
  // A lone last character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Old bits simply shift out of the top; only the lowest `bits` matter. "TQ" is 19, 16: acc is
    // 1232 with 12 bits, 1232 >> 4 yields 77 ('M'), and the 4 bits left are zero.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

}  // namespace base64_detail

std::string encode(std::span<const std::uint8_t> bytes) {
  return base64_detail::encode_with(base64_detail::kStandard, bytes.data(), bytes.size(), true);
}
std::string encode(std::string_view bytes) {
  return base64_detail::encode_with(base64_detail::kStandard, base64_detail::bytes_of(bytes), bytes.size(), true);
}

// At most two '=' are stripped, so a third reaches the table and is refused. Empty text decodes to
// no bytes.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return base64_detail::decode_with(base64_detail::kStandardTable, text.substr(0, text.size() - pad));
}

std::string encode_url(std::span<const std::uint8_t> bytes) {
  return base64_detail::encode_with(base64_detail::kUrl, bytes.data(), bytes.size(), false);
}
std::string encode_url(std::string_view bytes) {
  return base64_detail::encode_with(base64_detail::kUrl, base64_detail::bytes_of(bytes), bytes.size(), false);
}

std::optional<std::vector<std::uint8_t>> decode_url(std::string_view text) {
  return base64_detail::decode_with(base64_detail::kUrlTable, text);
}

}  // namespace kelo::base64

namespace kelo {

std::vector<std::string> collect_json_strings(const nlohmann::json& value) {
  std::vector<std::string> out;
  // Without this check the loop would also walk an object's values or a lone string.
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace kelo
