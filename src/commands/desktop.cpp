// The front-end's desktop commands: mouse, keyboard, sequences, screenshots,
// clipboard and status. Each holds the controller's lock for its whole work,
// the status excepted.
#include "commands/registry.hpp"
#include "desktop/relay.hpp"

namespace kelo::commands {

namespace desktop_commands_detail {

using desktop::DesktopCell;

// Shared success reply of the commands that have nothing to give back; clipboard reads and
// screenshots return their own data instead.
json done() { return json{{"ok", true}}; }

Task<Result<json>> click(DesktopCell& cell, std::int32_t x, std::int32_t y, std::optional<std::string> button) {
  auto guard = co_await cell.mutex.lock();
  // An absent button means "left". The guard stays in the coroutine frame while the relay works,
  // so a second click waits until this one has finished or failed.
  Status s = co_await cell.relay.click(x, y, button.value_or("left"));
  if (!s) co_return Error{s.error()};
  co_return done();
}

Task<Result<json>> type_text(DesktopCell& cell, std::string text) {
  auto guard = co_await cell.mutex.lock();
  Status s = co_await cell.relay.type_text(std::move(text));
  if (!s) co_return Error{s.error()};
  co_return done();
}

// The final key is split off from the rest: ["ctrl", "shift", "s"] reaches the relay as ["ctrl",
// "shift"] and "s".
Task<Result<json>> hotkey(DesktopCell& cell, std::vector<std::string> keys) {
  // Checked before the lock is taken, so a call with too few keys does not wait for the
  // controller. It also keeps back() and pop_back() from running on an empty vector, which is
  // undefined behaviour, and leaves at least one key in the list.
  if (keys.size() < 2) co_return Error{"Hotkey requires at least 2 keys"};
  std::string last = std::move(keys.back());
  keys.pop_back();
  auto guard = co_await cell.mutex.lock();
  Status s = co_await cell.relay.hotkey(std::move(keys), std::move(last));
  if (!s) co_return Error{s.error()};
  co_return done();
}

// No lock is taken here: the cell itself is passed on, not its relay, so the locking is left to
// desktop::run_sequence. The steps become one JSON array first.
Task<Result<json>> run_sequence(DesktopCell& cell, std::vector<json> steps) {
  co_return co_await desktop::run_sequence(cell, json(std::move(steps)));
}

Task<Result<json>> screenshot(DesktopCell& cell) {
  auto guard = co_await cell.mutex.lock();
  auto b64 = co_await cell.relay.screenshot();
  if (!b64) co_return Error{b64.error()};
  co_return desktop::image_result(std::move(*b64));
}

Task<Result<json>> screenshot_active(DesktopCell& cell) {
  auto guard = co_await cell.mutex.lock();
  auto b64 = co_await cell.relay.screenshot_active();
  if (!b64) co_return Error{b64.error()};
  co_return desktop::image_result(std::move(*b64));
}

Task<Result<json>> clipboard_read(DesktopCell& cell) {
  auto guard = co_await cell.mutex.lock();
  auto text = co_await cell.relay.clipboard_read();
  if (!text) co_return Error{text.error()};
  co_return json{{"text", std::move(*text)}};
}

Task<Result<json>> clipboard_write(DesktopCell& cell, std::string text) {
  auto guard = co_await cell.mutex.lock();
  Status s = co_await cell.relay.clipboard_write(std::move(text));
  if (!s) co_return Error{s.error()};
  co_return done();
}

// Answers while another call holds the controller.
Task<Result<json>> status(DesktopCell& cell) { co_return cell.relay.status(); }

}  // namespace desktop_commands_detail

// Names are listed in the order of each function's parameters, "state" being the controller's
// cell. An optional parameter such as button is listed like the rest.
void register_desktop_commands(Dispatcher& d) {
  namespace dcd = desktop_commands_detail;
  d.add("desktop_click", {"state", "x", "y", "button"}, dcd::click);
  d.add("desktop_type_text", {"state", "text"}, dcd::type_text);
  d.add("desktop_hotkey", {"state", "keys"}, dcd::hotkey);
  d.add("desktop_run_sequence", {"state", "steps"}, dcd::run_sequence);
  d.add("desktop_screenshot", {"state"}, dcd::screenshot);
  d.add("desktop_screenshot_active", {"state"}, dcd::screenshot_active);
  d.add("desktop_clipboard_read", {"state"}, dcd::clipboard_read);
  d.add("desktop_clipboard_write", {"state", "text"}, dcd::clipboard_write);
  d.add("desktop_automation_status", {"state"}, dcd::status);
}

}  // namespace kelo::commands
