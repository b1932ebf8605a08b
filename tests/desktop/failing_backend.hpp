/*
 * Injects one error into a run of desktop operations so that tests can watch the clean-up. Each
 * operation first steps a shared count; the one that hits the chosen number returns the error
 * without reaching the real back end, and the others are awaited there. A test that wants a given
 * operation to fail must therefore know how many come before it.
 */
#pragma once
// A desktop back end that fails its n-th operation (counted from 1) and
// passes every other one to the real back end.
#include "desktop/backend.hpp"

#include <memory>

namespace kelo::test {

class FailingBackend final : public desktop::DesktopBackend {
 public:
  FailingBackend(std::shared_ptr<desktop::DesktopBackend> real, int fail_at) : real_(std::move(real)), fail_at_(fail_at) {}

  // Status questions such as this and label() do not step the count.
  bool available() const override { return real_->available(); }
  std::string label() const override { return real_->label(); }
  // Includes the operation that failed.
  int calls() const { return calls_; }

  Task<Status> move_pointer(std::int32_t x, std::int32_t y) override {
    if (failing()) co_return Error{kInjected};
    co_return co_await real_->move_pointer(x, y);
  }
  Task<Status> button(desktop::MouseButton b, desktop::KeyAction a) override {
    if (failing()) co_return Error{kInjected};
    co_return co_await real_->button(b, a);
  }
  Task<Status> key(desktop::DesktopKey k, desktop::KeyAction a) override {
    if (failing()) co_return Error{kInjected};
    co_return co_await real_->key(k, a);
  }
  Task<Status> type_text(std::string t) override {
    if (failing()) co_return Error{kInjected};
    co_return co_await real_->type_text(std::move(t));
  }
  Task<Result<std::vector<desktop::Monitor>>> monitors() override {
    if (failing()) co_return Error{kInjected};
    co_return co_await real_->monitors();
  }
  Task<Result<desktop::RgbaImage>> capture(desktop::Monitor m) override {
    if (failing()) co_return Error{kInjected};
    co_return co_await real_->capture(m);
  }
  Task<Result<std::optional<desktop::WindowRect>>> foreground_window() override {
    if (failing()) co_return Error{kInjected};
    co_return co_await real_->foreground_window();
  }
  Task<Result<std::string>> clipboard_read() override {
    if (failing()) co_return Error{kInjected};
    co_return co_await real_->clipboard_read();
  }
  Task<Status> clipboard_write(std::string t) override {
    if (failing()) co_return Error{kInjected};
    co_return co_await real_->clipboard_write(std::move(t));
  }

  static constexpr const char* kInjected = "injected X11 failure";

 private:
  // Steps before comparing, so the first operation is number 1, and a fail_at_ of 0 or less never
  // matches. The count runs on past the failure: with fail_at_ 2, operation 3 reaches the real
  // back end again, which lets key releases through.
  bool failing() { return ++calls_ == fail_at_; }
  std::shared_ptr<desktop::DesktopBackend> real_;
  int fail_at_;
  int calls_ = 0;
};

}  // namespace kelo::test
