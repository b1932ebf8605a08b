/*
 * Carries out desktop operations through a replaceable backend and runs JSON lists of them. Each
 * DesktopRelay operation first calls live(), which swaps a lost backend for a newly opened one,
 * and then awaits the backend. run_sequence() holds the cell's mutex for the whole list, maps each
 * step to a relay call or a pause, and stops at the first failure or when the halt counter
 * changes. The null backend at the end reports itself lost, so live() tries to open a real one at
 * each operation.
 */
#include "desktop/relay.hpp"

#include "core/base64.hpp"
#include "desktop/image.hpp"
#include "desktop/key_names.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace kelo::desktop {

// Used by screenshot() only; screenshot_active() passes the backend's own text on without a
// prefix.
std::string screenshot_monitor_error(std::string component_error) {
  return fmt::format("Monitor::all failed: {}", component_error);
}

std::string screenshot_capture_error(std::string component_error) {
  return fmt::format("capture_image failed: {}", component_error);
}

// The match is exact: any other text, "Right" and the empty one included, means the left button.
MouseButton button_from_text(std::string_view text) {
  if (text == "right") return MouseButton::Right;
  if (text == "middle") return MouseButton::Middle;
  return MouseButton::Left;
}

DesktopRelay DesktopRelay::create(BackendFactory open) {
  auto first = open();
  return DesktopRelay(std::move(first), std::move(open));
}

DesktopRelay::DesktopRelay(std::shared_ptr<DesktopBackend> backend, BackendFactory open)
    : backend_(std::move(backend)), open_(std::move(open)) {}

// The pointer is copied under the lock and used after it is released. The copy keeps the backend
// alive even if live() replaces it meanwhile.
json DesktopRelay::status() const {
  std::shared_ptr<DesktopBackend> b;
  {
    std::lock_guard lk(*swap_);
    b = backend_;
  }
  return json{{"available", b->available()}, {"backend", b->label()}};
}

// The returned reference owns nothing: it holds until a later live() replaces the backend, so an
// operation still awaiting on it must not overlap with another one on the same relay.
DesktopBackend& DesktopRelay::live() {
  if (backend_->lost() && open_) {
    auto fresh = open_();
    // Still no display: keep the lost one, whose calls fail with its text.
    if (fresh && fresh->available()) {
      // Declared outside the locked block, so the old backend's destructor runs after the lock is
      // released and does not hold up status().
      std::shared_ptr<DesktopBackend> old;
      {
        std::lock_guard lk(*swap_);
        old = std::exchange(backend_, std::move(fresh));
      }
    }
  }
  return *backend_;
}

Task<Status> DesktopRelay::click(std::int32_t x, std::int32_t y, std::string_view button) {
  auto& b = live();
  // The text is only a view, so it is turned into a value before the first suspension.
  const MouseButton which = button_from_text(button);
  // The click lands where the pointer is, so a failed move must end the call here.
  if (Status s = co_await b.move_pointer(x, y); !s) co_return s;
  co_return co_await b.button(which, KeyAction::Click);
}

Task<Status> DesktopRelay::type_text(std::string text) {
  auto& b = live();
  co_return co_await b.type_text(std::move(text));
}

// Holds the modifiers in the given order and clicks the key: {"ctrl", "shift"} with "t" presses
// Control, presses Shift, clicks t, then releases Shift and Control. With no modifiers it is a
// plain click.
Task<Status> DesktopRelay::hotkey(std::vector<std::string> modifiers, std::string key) {
  auto& b = live();
  std::vector<DesktopKey> held;
  held.reserve(modifiers.size());
  // Despite its name this tests true while all has gone well; "!failed" means an error is stored.
  Status failed;
  for (const auto& name : modifiers) {
    DesktopKey k = parse_key_name(name);
    failed = co_await b.key(k, KeyAction::Press);
    if (!failed) break;
    // Added only after its press succeeded, so a key that was not pressed is not released.
    held.push_back(k);
  }
  if (failed) failed = co_await b.key(parse_key_name(key), KeyAction::Click);
  // Released last first, on success and after a failure alike; after a
  // failure every release is tried and the first error stays the answer.
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    Status s = co_await b.key(*it, KeyAction::Release);
    if (failed && !s) failed = s;
  }
  co_return failed;
}

Task<Result<std::string>> DesktopRelay::screenshot() {
  auto& b = live();
  auto list = co_await b.monitors();
  if (!list) co_return Error{screenshot_monitor_error(list.error())};
  if (list->empty()) co_return Error{"No monitors found"};
  auto image = co_await b.capture(list->front());
  if (!image) co_return Error{screenshot_capture_error(image.error())};
  auto png = encode_png(*image);
  if (!png) co_return Error{"Failed to write image to buffer"};
  co_return base64::encode(std::span<const std::uint8_t>(*png));
}

Task<Result<std::string>> DesktopRelay::screenshot_active() {
  auto& b = live();
  auto window = co_await b.foreground_window();
  if (!window) co_return Error{window.error()};
  // Two levels: the result is good here, but the optional inside it is empty when no window has
  // the focus.
  if (!*window) co_return Error{"No foreground window found"};
  auto list = co_await b.monitors();
  if (!list) co_return Error{list.error()};
  if (list->empty()) co_return Error{"No monitors found"};
  const Monitor first = list->front();
  auto image = co_await b.capture(first);
  if (!image) co_return Error{image.error()};
  // The monitor's pixels are its own: the window is placed on them by the
  // monitor's position, so what the crop shows is what the window covers.
  const Region region = window_region(**window, Monitor{first.x, first.y, image->width, image->height});
  // With a monitor at x 1920, a window from 2000 to 2400 is cropped at x 80, width 400. Using the
  // image's own size for the monitor keeps the crop inside its pixels. A window outside the
  // monitor gives an empty region, which encode_png() refuses.
  auto png = encode_png(copy_region(*image, region));
  if (!png) co_return Error{png.error()};
  co_return base64::encode(std::span<const std::uint8_t>(*png));
}

Task<Result<std::string>> DesktopRelay::clipboard_read() {
  auto& b = live();
  co_return co_await b.clipboard_read();
}

Task<Status> DesktopRelay::clipboard_write(std::string text) {
  auto& b = live();
  co_return co_await b.clipboard_write(std::move(text));
}

// The pointer leads into the object and lives no longer than it. A member holding JSON null is
// still found, so callers check the type themselves.
const json* json_member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string json_text_or(const json& object, const char* key, std::string fallback) {
  const json* v = json_member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::move(fallback);
}

// Keeps the low 32 bits instead of refusing large numbers: 4294967295 becomes -1 and 4294967296
// becomes 0. Fractions, texts and values above the signed 64-bit range give nothing.
std::optional<std::int32_t> json_low_32(const json& object, const char* key) {
  const json* v = json_member(object, key);
  if (!v) return std::nullopt;
  // Tested first because is_number_integer() is true for unsigned numbers as well.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(u));
  }
  if (v->is_number_integer()) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v->get<std::int64_t>()));
  return std::nullopt;
}

namespace relay_detail {

constexpr std::int64_t kDefaultPauseMs = 500;
// The clock counts nanoseconds in 64 bits: a longer pause would wrap its
// deadline into the past and not wait at all.
constexpr std::int64_t kLongestPauseMs = 100LL * 365 * 24 * 3600 * 1000;

// A missing, negative, fractional or non-numeric "ms" gives the default of 500.
std::int64_t pause_ms(const json& step) {
  const json* v = json_member(step, "ms");
  if (!v) return kDefaultPauseMs;
  // The minimum is taken while still unsigned; casting first would turn a value above the signed
  // range negative.
  if (v->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(v->get<std::uint64_t>(), kLongestPauseMs));
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return std::min(v->get<std::int64_t>(), kLongestPauseMs);
  return kDefaultPauseMs;
}

}  // namespace relay_detail

// Both arguments are references and must outlive the task. A step lacking a required member fails
// the whole call and drops the results so far, though earlier steps have already acted. A step
// that fails while running is recorded as the last result instead.
Task<Result<json>> run_sequence(DesktopCell& cell, const json& steps) {
  namespace d = relay_detail;
  auto guard = co_await cell.mutex.lock();
  // Read after the lock is taken, so a halt raised while waiting for an earlier sequence does not
  // stop this one.
  const std::uint64_t halts = cell.halts.load();
  json results = json::array();
  std::size_t i = 0;
  for (const json& step : steps) {
    const std::string action = json_text_or(step, "action", "");
    Status outcome;
    // Halts are noticed between steps and after a wait; a relay call already running is not cut
    // short by them.
    if (cell.halts.load() != halts) {
      outcome = Error{std::string(kSequenceHalted)};
    } else if (action == "type") {
      const json* text = json_member(step, "text");
      if (!text || !text->is_string()) co_return Error{fmt::format("step {}: missing text", i)};
      outcome = co_await cell.relay.type_text(text->get<std::string>());
    } else if (action == "wait") {
      (void)co_await cell.halt_wake.acquire_for(*cell.clock, std::chrono::milliseconds(d::pause_ms(step)));
      // The result of the wait is dropped: whether it timed out or was woken, only the counter
      // tells if a halt came.
      if (cell.halts.load() != halts) outcome = Error{std::string(kSequenceHalted)};
    } else if (action == "hotkey") {
      const json* keys = json_member(step, "keys");
      if (!keys || !keys->is_array()) co_return Error{fmt::format("step {}: missing keys array", i)};
      auto names = collect_json_strings(*keys);
      // At least one key to hold and one to click. Too few is recorded as a failed step, unlike a
      // missing array.
      if (names.size() < 2) {
        outcome = Error{"Hotkey requires 2+ keys"};
      } else {
        // The last name is the key to click; those before it are held in their order.
        std::string last = std::move(names.back());
        names.pop_back();
        outcome = co_await cell.relay.hotkey(std::move(names), std::move(last));
      }
    } else if (action == "click") {
      auto x = json_low_32(step, "x");
      if (!x) co_return Error{fmt::format("step {}: missing x", i)};
      auto y = json_low_32(step, "y");
      if (!y) co_return Error{fmt::format("step {}: missing y", i)};
      outcome = co_await cell.relay.click(*x, *y, json_text_or(step, "button", "left"));
    } else {
      // A step without a text "action" ends up here too, with an empty name in the message.
      outcome = Error{fmt::format("step {}: unknown action '{}'", i, action)};
    }
    // After a success followed by a failure the list is {"ok": true, "step": 0}, {"error": ...,
    // "step": 1}; later steps are not run.
    if (!outcome) {
      results.push_back(json{{"error", outcome.error()}, {"step", i}});
      break;
    }
    results.push_back(json{{"ok", true}, {"step", i}});
    ++i;
  }
  co_return json{{"results", std::move(results)}};
}

}  // namespace kelo::desktop

namespace kelo::desktop {

namespace null_backend_detail {

// As available() is false, live() never takes one of these as a replacement. The first one
// therefore stays, with its original reason, until a real display opens.
class NullBackend final : public DesktopBackend {
 public:
  explicit NullBackend(std::string reason)
      : error_(fmt::format("Desktop automation unavailable: no X display ({})", reason)) {}
  bool available() const override { return false; }
  std::string label() const override { return "none"; }
  // Asked again at every call, so a display that comes later is used.
  bool lost() const override { return true; }
  Task<Status> move_pointer(std::int32_t, std::int32_t) override { co_return fail(); }
  Task<Status> button(MouseButton, KeyAction) override { co_return fail(); }
  Task<Status> key(DesktopKey, KeyAction) override { co_return fail(); }
  Task<Status> type_text(std::string) override { co_return fail(); }
  Task<Result<std::vector<Monitor>>> monitors() override { co_return fail(); }
  Task<Result<RgbaImage>> capture(Monitor) override { co_return fail(); }
  Task<Result<std::optional<WindowRect>>> foreground_window() override { co_return fail(); }
  Task<Result<std::string>> clipboard_read() override { co_return fail(); }
  Task<Status> clipboard_write(std::string) override { co_return fail(); }

 private:
  Error fail() const { return Error{error_}; }
  std::string error_;
};

}  // namespace null_backend_detail

std::shared_ptr<DesktopBackend> make_null_backend(std::string reason) {
  return std::make_shared<null_backend_detail::NullBackend>(std::move(reason));
}

}  // namespace kelo::desktop
