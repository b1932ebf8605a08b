/*
 * Turns a screenshot's base64 text into RGBA pixels, or nullopt when the base64 or PNG step fails,
 * and reads single pixels as 0xRRGGBB.
 */
#pragma once
// Decoding the screenshots the tests receive.
#include "core/base64.hpp"
#include "desktop/backend.hpp"

#include <png.h>

#include <optional>
#include <string>

namespace kelo::test {

inline std::optional<desktop::RgbaImage> decode_png_base64(const std::string& text) {
  auto bytes = base64::decode(text);
  if (!bytes || bytes->size() < 8) return std::nullopt;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes->data(), bytes->size())) return std::nullopt;
  img.format = PNG_FORMAT_RGBA;
  desktop::RgbaImage out;
  out.width = img.width;
  out.height = img.height;
  out.pixels.resize(PNG_IMAGE_SIZE(img));
  // A row stride of 0 lets libpng pack the rows without gaps, which rgb_at relies on.
  if (!png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr)) return std::nullopt;
  return out;
}

// Bytes 88 44 22 give 0x884422; alpha is dropped. x and y must lie inside the image.
inline std::uint32_t rgb_at(const desktop::RgbaImage& img, std::uint32_t x, std::uint32_t y) {
  const auto* p = img.pixels.data() + (std::size_t(y) * img.width + x) * 4;
  return (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
}

}  // namespace kelo::test
