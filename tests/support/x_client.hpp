#pragma once
// An X client of the tests' own, on the test's Xvfb: maps windows, takes the
// focus, paints known colours, records pointer and key events, owns and reads
// the CLIPBOARD. No X11 header here (its macros clash with the code base).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelo::test {

struct XInputEvent {
  enum Kind { ButtonDown, ButtonUp, KeyDown, KeyUp } kind;
  unsigned detail = 0;  // button number or keycode
  unsigned state = 0;   // modifier mask before the event
  int x = 0, y = 0;     // root position (buttons)
  unsigned long keysym = 0;  // as the keymap gave it with the event's modifiers
  unsigned long base = 0;    // the key's keysym without modifiers
};

constexpr unsigned kShiftMask = 1u << 0;
constexpr unsigned kControlMask = 1u << 2;

enum class OwnerMode { Text, Silent, ImageOnly };

class XTestClient {
 public:
  explicit XTestClient(const std::string& display);
  ~XTestClient();

  // A mapped top-level window filled with `rgb`; returns its id.
  unsigned long window(int x, int y, unsigned w, unsigned h, std::uint32_t rgb);
  void destroy(unsigned long w);
  void focus(unsigned long w);  // 0: no focus at all
  // _NET_ACTIVE_WINDOW on the root; 0 deletes it.
  void set_active(unsigned long w);
  void set_frame_extents(unsigned long w, unsigned left, unsigned right, unsigned top, unsigned bottom);
  // RandR monitors replacing the screen's own; {} restores it.
  struct Mon {
    int x, y;
    unsigned w, h;
    bool primary;
  };
  void set_monitors(const std::vector<Mon>& monitors);

  // A full-screen window showing these 1920x1080 RGBA pixels.
  void paint_root(const std::vector<std::uint8_t>& rgba);
  // Waits until `count` events of the kind have come since the last clear.
  void wait_for_event(XInputEvent::Kind kind, std::size_t count = 1);

  // What arrived so far, after a round trip.
  std::vector<XInputEvent> events();
  void clear_events();
  // The characters of the key presses, read through the keymap of the moment.
  std::string typed_text();
  // Keycodes held down now.
  std::vector<unsigned> keys_down();
  // The keyboard map as a list of keysyms.
  std::vector<unsigned long> keymap();
  // Where the pointer is.
  std::pair<int, int> pointer();
  unsigned long keysym_of_code(unsigned code);

  void own_clipboard(std::string text, OwnerMode mode = OwnerMode::Text);
  // The CLIPBOARD's UTF-8 text, read as another application would, INCR
  // included; nothing when the owner refused or did not answer.
  std::optional<std::string> read_clipboard();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelo::test
