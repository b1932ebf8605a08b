#include "desktop/image.hpp"

#include <png.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace kelo::desktop {

Region window_region(const WindowRect& window, const Monitor& monitor) {
  const std::int64_t mx0 = monitor.x, my0 = monitor.y;
  const std::int64_t mx1 = mx0 + monitor.width, my1 = my0 + monitor.height;
  const std::int64_t x0 = std::max<std::int64_t>(window.left, mx0);
  const std::int64_t y0 = std::max<std::int64_t>(window.top, my0);
  const std::int64_t x1 = std::min<std::int64_t>(window.right, mx1);
  const std::int64_t y1 = std::min<std::int64_t>(window.bottom, my1);
  if (x1 <= x0 || y1 <= y0) return Region{};
  return Region{static_cast<std::uint32_t>(x0 - mx0), static_cast<std::uint32_t>(y0 - my0),
                static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)};
}

RgbaImage copy_region(const RgbaImage& image, const Region& region) {
  RgbaImage out;
  out.width = region.width;
  out.height = region.height;
  out.pixels.resize(std::size_t(region.width) * region.height * 4);
  const std::size_t row = std::size_t(region.width) * 4;
  for (std::uint32_t r = 0; r < region.height; ++r) {
    const std::uint8_t* src = image.pixels.data() + (std::size_t(region.y + r) * image.width + region.x) * 4;
    std::memcpy(out.pixels.data() + r * row, src, row);
  }
  return out;
}

Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0) return Error{"Image has zero width or height"};
  if (image.pixels.size() != std::size_t(image.width) * image.height * 4) return Error{"Image buffer has the wrong size"};
  // libpng's simplified interface catches its own errors inside libpng and
  // reports their text in `message`: no jump and no exception crosses its
  // frames, and nothing is written through a callback of ours.
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  // A bound the stream never reaches, so one pass compresses it (libpng's
  // own size macros count in 32 bits: this one counts in size_t). Left
  // uninitialised, the pages of the bound the stream does not reach stay
  // untouched.
  const png_alloc_size_t capacity =
      PNG_IMAGE_PNG_SIZE_MAX_(png, PNG_ZLIB_MAX_SIZE(png_alloc_size_t(image.pixels.size()) + image.height));
  auto memory = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  png_alloc_size_t size = capacity;
  // Row stride 0: libpng derives it from the width and checks that it fits.
  const bool written = png_image_write_to_memory(&png, memory.get(), &size, 0, image.pixels.data(), 0, nullptr);
  std::string message = png.message;
  png_image_free(&png);  // a no-op when the write has freed it already
  if (!written) return Error{message.empty() ? std::string("PNG encoding failed") : message};
  return std::vector<std::uint8_t>(memory.get(), memory.get() + size);
}

}  // namespace kelo::desktop
