#pragma once
// The pure parts of the X11 desktop: reading what other clients put in window
// properties and selections. Everything here is outside input.
#include "desktop/backend.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelo::platform {

// A format-32 property as Xlib hands it over: one `unsigned long` per item.
struct LongProperty {
  int format = 0;
  std::span<const unsigned long> items;
};

// The window id of a WINDOW property such as _NET_ACTIVE_WINDOW; nothing when
// it is malformed or names no window.
std::optional<unsigned long> window_from_property(const LongProperty& p);

struct FrameExtents {
  std::uint32_t left = 0, right = 0, top = 0, bottom = 0;
};
// _NET_FRAME_EXTENTS (left, right, top, bottom); nothing when malformed or a
// value is beyond any screen.
std::optional<FrameExtents> frame_extents_from_property(const LongProperty& p);

// The outer rectangle of a window at (x, y) with its border and frame,
// clamped to 32 bits.
desktop::WindowRect outer_rect(std::int64_t x, std::int64_t y, std::uint64_t width, std::uint64_t height,
                               std::uint64_t border, const std::optional<FrameExtents>& frame);

// The text of selection data: UTF-8 as valid UTF-8 (broken sequences become
// U+FFFD), Latin-1 (STRING) converted.
std::string clean_utf8(std::string_view bytes);
std::string latin1_to_utf8(std::string_view bytes);
// Latin-1 of a UTF-8 text for STRING requests; other characters become '?'.
std::string utf8_to_latin1(std::string_view text);

// Collects a selection's text, whole or in INCR chunks, up to a limit.
class SelectionAssembler {
 public:
  static constexpr std::size_t kMaxBytes = 64u << 20;
  // The first reply's property: incremental when its type was INCR.
  // Format-8 data only; false when the data is not text.
  bool start(bool incremental, int format, std::string_view bytes);
  // One INCR chunk; an empty chunk ends the transfer. False on bad data or
  // beyond the limit.
  bool chunk(int format, std::string_view bytes);
  bool done() const { return done_; }
  bool incremental() const { return incremental_; }
  const std::string& bytes() const { return data_; }

 private:
  std::string data_;
  bool incremental_ = false;
  bool done_ = false;
};

// The outgoing side of an INCR transfer: chunks of at most `max`, the last
// one empty.
class OutgoingTransfer {
 public:
  OutgoingTransfer(std::string data, std::size_t max) : data_(std::move(data)), max_(max ? max : 1) {}
  // The next chunk; after the empty one, finished() is true.
  std::string_view next();
  bool finished() const { return finished_; }
  std::size_t size() const { return data_.size(); }

 private:
  std::string data_;
  std::size_t max_;
  std::size_t offset_ = 0;
  bool finished_ = false;
};

// The keysym of a character: Latin-1 as itself, other characters in the
// Unicode keysym range; line feed, carriage return, tab and backspace as
// their keys.
unsigned long keysym_of_char(char32_t c);

}  // namespace kelo::platform
