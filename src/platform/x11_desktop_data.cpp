/*
 * Turns raw X11 property and selection data into checked values, and characters into keysyms. The
 * property readers return nothing on malformed input, and outer_rect combines a window's geometry
 * with the frame extents if there are any. Text passes through the UTF-8 and Latin-1 converters,
 * which share one encoder. SelectionAssembler and OutgoingTransfer are the two ends of a chunked
 * transfer, each holding its own buffer and ending on an empty chunk.
 */
#include "platform/x11_desktop_data.hpp"

#include "desktop/key_names.hpp"

#include <algorithm>
#include <limits>

namespace kelo::platform {

std::optional<unsigned long> window_from_property(const LongProperty& p) {
  if (p.format != 32 || p.items.empty()) return std::nullopt;
  // Window ids are 29 bits; anything else is not one.
  const unsigned long w = p.items.front();
  if (w == 0 || w > 0x1FFFFFFFul) return std::nullopt;
  return w;
}

std::optional<FrameExtents> frame_extents_from_property(const LongProperty& p) {
  // Items past the fourth are ignored.
  if (p.format != 32 || p.items.size() < 4) return std::nullopt;
  constexpr unsigned long kMax = 1u << 16;
  // Checked before the narrowing casts below, so no high bits are silently dropped.
  for (std::size_t i = 0; i < 4; ++i) {
    if (p.items[i] > kMax) return std::nullopt;
  }
  return FrameExtents{static_cast<std::uint32_t>(p.items[0]), static_cast<std::uint32_t>(p.items[1]),
                      static_cast<std::uint32_t>(p.items[2]), static_cast<std::uint32_t>(p.items[3])};
}

namespace x11_data_detail {
std::int32_t clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}
}  // namespace x11_data_detail

desktop::WindowRect outer_rect(std::int64_t x, std::int64_t y, std::uint64_t width, std::uint64_t height,
                               std::uint64_t border, const std::optional<FrameExtents>& frame) {
  using x11_data_detail::clamp32;
  // With each size capped, the sums below stay under 2^34 and the signed cast cannot overflow.
  constexpr std::uint64_t kCap = 1ull << 32;
  width = std::min(width, kCap);
  height = std::min(height, kCap);
  border = std::min(border, kCap);
  std::int64_t left = x, top = y;
  // The border counts on both sides: x 10, width 100, border 2 gives right 114. A frame of 5 left
  // and right then widens 10..114 to 5..119.
  std::int64_t right = x + static_cast<std::int64_t>(width + 2 * border);
  std::int64_t bottom = y + static_cast<std::int64_t>(height + 2 * border);
  if (frame) {
    left -= frame->left;
    right += frame->right;
    top -= frame->top;
    bottom += frame->bottom;
  }
  return desktop::WindowRect{clamp32(left), clamp32(top), clamp32(right), clamp32(bottom)};
}

namespace x11_data_detail {
// The first byte's prefix gives the length and each later byte carries six bits: U+20AC becomes E2
// 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}
}  // namespace x11_data_detail

std::string clean_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Plain ASCII runs are copied as they are.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      out += bytes[i++];
      continue;
    }
    std::size_t used = 0;
    char32_t c = desktop::first_code_point(bytes.substr(i), &used);
    x11_data_detail::append_utf8(out, c);
    // Moves at least one byte even if nothing was consumed, or the loop would never end.
    i += used ? used : 1;
  }
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // The unsigned cast keeps a signed char from sign-extending: 0xE9 must become C3 A9.
  for (char b : bytes) x11_data_detail::append_utf8(out, static_cast<unsigned char>(b));
  return out;
}

std::string utf8_to_latin1(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t used = 0;
    char32_t c = desktop::first_code_point(text.substr(i), &used);
    out += c <= 0xFF ? static_cast<char>(c) : '?';
    i += used ? used : 1;
  }
  return out;
}

// Drops earlier data. After a refusal done() stays false and chunk() refuses too, until the next
// start.
bool SelectionAssembler::start(bool incremental, int format, std::string_view bytes) {
  data_.clear();
  done_ = false;
  incremental_ = incremental;
  if (incremental) return true;  // the INCR property holds only a size hint
  if (format != 8 || bytes.size() > kMaxBytes) return false;
  data_.assign(bytes);
  done_ = true;
  return true;
}

bool SelectionAssembler::chunk(int format, std::string_view bytes) {
  if (!incremental_ || done_) return false;
  // Tested before the format, so the terminator counts whatever format it carries.
  if (bytes.empty()) {
    done_ = true;
    return true;
  }
  // Subtracting cannot wrap, since data_ never exceeds kMaxBytes.
  if (format != 8 || bytes.size() > kMaxBytes - data_.size()) return false;
  data_.append(bytes);
  return true;
}

// Ten bytes with max 4 come out as 4, 4, 2, then empty. The view points into data_, so it must not
// outlive this object.
std::string_view OutgoingTransfer::next() {
  if (offset_ >= data_.size()) {
    finished_ = true;
    return {};
  }
  std::size_t n = std::min(max_, data_.size() - offset_);
  std::string_view out(data_.data() + offset_, n);
  offset_ += n;
  return out;
}

unsigned long keysym_of_char(char32_t c) {
  switch (c) {
    case U'\n':
    case U'\r':
      return 0xff0d;  // Return
    case U'\t':
      return 0xff09;  // Tab
    case U'\b':
      return 0xff08;  // BackSpace
    default:
      break;
  }
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  // U+20AC gives 0x010020AC; control characters not handled above also land here.
  return 0x01000000ul | c;
}

}  // namespace kelo::platform
