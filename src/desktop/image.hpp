#pragma once
// Image handling for screenshots: the region of a window within the first
// monitor's image, copying a region, PNG encoding in memory.
#include "core/result.hpp"
#include "desktop/backend.hpp"

#include <cstdint>
#include <vector>

namespace kelo::desktop {

struct Region {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The window intersected with the monitor, in the monitor image's own
// pixels; a window outside it gives an empty region. Computed in 64 bits so
// no coordinate overflows.
Region window_region(const WindowRect& window, const Monitor& monitor);

// The region must lie inside the image.
RgbaImage copy_region(const RgbaImage& image, const Region& region);

// 8-bit RGBA PNG with libpng's default compression and filters. Fails with
// libpng's text (an empty image is refused).
Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image);

}  // namespace kelo::desktop
