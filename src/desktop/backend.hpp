#pragma once
// What the desktop controller needs of the desktop: pointer, buttons, keys,
// text, monitors, RGBA capture, the foreground window and the clipboard.
// Every operation is asynchronous: the X11 back end runs them in order on the
// one thread that owns its display connection.
#include "core/result.hpp"
#include "core/runtime.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelo::desktop {

enum class MouseButton { Left, Middle, Right };

enum class NamedKey {
  Up, Down, Left, Right, Home, End, PageUp, PageDown, Tab, Escape, Enter, Space, Backspace, Delete,
  Shift, Control, Alt, Meta,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
};

// A named key, or the literal character `ch` when `named` is empty.
struct DesktopKey {
  std::optional<NamedKey> named;
  char32_t ch = U' ';
  bool operator==(const DesktopKey&) const = default;
};

enum class KeyAction { Press, Release, Click };

struct Monitor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// 4 bytes per pixel, red, green, blue, alpha; rows top to bottom.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// Screen coordinates; right and bottom exclusive.
struct WindowRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

class DesktopBackend {
 public:
  virtual ~DesktopBackend() = default;

  // For the status object: constant, never probes the desktop.
  virtual bool available() const = 0;
  virtual std::string label() const = 0;
  // True once the display went away; the controller then opens a new one.
  virtual bool lost() const { return false; }

  // (x, y) from the top-left corner of the first monitor.
  virtual Task<Status> move_pointer(std::int32_t x, std::int32_t y) = 0;
  virtual Task<Status> button(MouseButton b, KeyAction a) = 0;
  // A character key adds Shift when its level needs it and releases it with
  // the key; a character no key produces is given a spare key for the call.
  virtual Task<Status> key(DesktopKey k, KeyAction a) = 0;
  // An empty text sends nothing.
  virtual Task<Status> type_text(std::string utf8) = 0;

  // The first monitor first.
  virtual Task<Result<std::vector<Monitor>>> monitors() = 0;
  virtual Task<Result<RgbaImage>> capture(Monitor m) = 0;
  // Nothing when no window has the focus; an error when its rectangle
  // cannot be read.
  virtual Task<Result<std::optional<WindowRect>>> foreground_window() = 0;

  virtual Task<Result<std::string>> clipboard_read() = 0;
  virtual Task<Status> clipboard_write(std::string utf8) = 0;
};

// Every operation fails with "Desktop automation unavailable: no X display"
// and the reason; status {"available": false, "backend": "none"}.
std::shared_ptr<DesktopBackend> make_null_backend(std::string reason);

}  // namespace kelo::desktop
