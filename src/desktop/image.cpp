#include "desktop/image.hpp"

#include <png.h>

#include <algorithm>
#include <cstring>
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

namespace image_detail {

struct PngSink {
  std::vector<std::uint8_t> bytes;
  std::string error;
};

void png_write_to(png_structp png, png_bytep data, png_size_t size) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->bytes.insert(sink->bytes.end(), data, data + size);
}

void png_flush_none(png_structp) {}

[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  sink->error = message ? message : "PNG encoding failed";
  png_longjmp(png, 1);
}

void png_warn_none(png_structp, png_const_charp) {}

}  // namespace image_detail

Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image) {
  namespace d = image_detail;
  if (image.width == 0 || image.height == 0) return Error{"Image has zero width or height"};
  if (image.pixels.size() != std::size_t(image.width) * image.height * 4) return Error{"Image buffer has the wrong size"};
  d::PngSink sink;
  sink.bytes.reserve(image.pixels.size() / 4);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, d::png_fail, d::png_warn_none);
  if (!png) return Error{"PNG encoder could not be created"};
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return Error{"PNG encoder could not be created"};
  }
  std::vector<png_bytep> rows(image.height);
  for (std::uint32_t r = 0; r < image.height; ++r) {
    rows[r] = const_cast<png_bytep>(image.pixels.data() + std::size_t(r) * image.width * 4);
  }
  // libpng reports its errors by jumping back here; only trivially
  // destructible locals live between setjmp and the calls that may jump.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return Error{sink.error.empty() ? std::string("PNG encoding failed") : sink.error};
  }
  png_set_write_fn(png, &sink, d::png_write_to, d::png_flush_none);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::move(sink.bytes);
}

}  // namespace kelo::desktop
