#pragma once
// The desktop controller: the one holder of the desktop back end, behind one
// asynchronous mutex (`DesktopCell`) that every desktop command and tool
// holds for its whole work.
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "desktop/backend.hpp"

#include <atomic>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::desktop {

using json = nlohmann::json;

// "Monitor::all failed: {}" and "capture_image failed: {}".
std::string screenshot_monitor_error(std::string component_error);
std::string screenshot_capture_error(std::string component_error);

// How steps and tool arguments are read: a member of an object (nothing for
// other values), a text member or the fallback, a JSON integer within 64 bits
// cut to its low 32 bits.
const json* json_member(const json& object, const char* key);
std::string json_text_or(const json& object, const char* key, std::string fallback);
std::optional<std::int32_t> json_low_32(const json& object, const char* key);

// "right" and "middle", matched exactly; anything else is the left button.
MouseButton button_from_text(std::string_view text);

// {"image_base64": text}, as commands and tools answer a screenshot.
inline json image_result(std::string base64_png) { return json{{"image_base64", std::move(base64_png)}}; }

using BackendFactory = std::function<std::shared_ptr<DesktopBackend>()>;

class DesktopRelay {
 public:
  // The back end `open` makes now, made anew by it after the display was lost
  // (the platform's opener falls back to the null back end; never fails).
  static DesktopRelay create(BackendFactory open);
  // `open` makes a back end anew after the display was lost.
  DesktopRelay(std::shared_ptr<DesktopBackend> backend, BackendFactory open = {});

  // {"available", "backend"}: constant for the back end; no lock needed.
  json status() const;

  Task<Status> click(std::int32_t x, std::int32_t y, std::string_view button);
  Task<Status> type_text(std::string text);
  // Presses the modifiers in order, clicks the key, releases the modifiers in
  // reverse. On a failure whatever was pressed is released, last first, and
  // the first error is the answer.
  Task<Status> hotkey(std::vector<std::string> modifiers, std::string key);

  // Standard base64 of the first monitor's PNG.
  Task<Result<std::string>> screenshot();
  // Standard base64 of the PNG of the foreground window's part of the first
  // monitor.
  Task<Result<std::string>> screenshot_active();

  Task<Result<std::string>> clipboard_read();
  Task<Status> clipboard_write(std::string text);

  DesktopBackend& backend() { return *backend_; }

 private:
  // The back end to use; a new one when the display was lost.
  DesktopBackend& live();

  std::shared_ptr<DesktopBackend> backend_;
  BackendFactory open_;
  // Guards the swap of `backend_` against the status, which takes no lock.
  std::unique_ptr<std::mutex> swap_ = std::make_unique<std::mutex>();
};

struct DesktopCell {
  DesktopCell(DesktopRelay r, std::shared_ptr<Clock> c) : relay(std::move(r)), clock(std::move(c)) {}
  AsyncMutex mutex;
  DesktopRelay relay;
  // The pauses of a sequence.
  std::shared_ptr<Clock> clock;
  // A stop or the kill switch: the sequence in progress ends before its next
  // step, its pause cut short. Safe without the lock.
  void halt() {
    halts.fetch_add(1);
    halt_wake.release_waiters();
  }
  std::atomic<std::uint64_t> halts{0};
  Semaphore halt_wake{0};
};

inline constexpr const char* kSequenceHalted = "Stopped: the task was stopped";

// A sequence of steps on the locked controller: {"results": [...]}, or the
// error that ends the whole command. Halted, it acts no further: the step it
// was at reads `kSequenceHalted`.
Task<Result<json>> run_sequence(DesktopCell& cell, const json& steps);

}  // namespace kelo::desktop
