#pragma once
// The application shell: the window (or none), the command bridge into one
// handler, managed state, events out, plug-ins and the event loop. The rest of
// the program sees only this interface.
#include "core/dispatcher.hpp"
#include "core/state_registry.hpp"
#include "platform/event_sink.hpp"
#include "platform/page_settings.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

struct AppContext;

class Shell : public EventSink {
 public:
  using SetupHook = std::function<void(Shell&)>;
  // True when the call was taken; false makes the shell reject it.
  using CommandHandler = std::function<bool(CommandCall&)>;
  // A second launch's arguments and working folder.
  using SecondInstanceHandler = std::function<void(Shell&, std::vector<std::string> args, std::string cwd)>;

  Shell() : states_(std::make_shared<StateRegistry>()) {}

  // Plug-ins are initialised in registration order, before the setup hook.
  void register_plugin(std::string name) { plugins_.push_back(std::move(name)); }
  const std::vector<std::string>& plugins() const { return plugins_; }

  void set_setup_hook(SetupHook hook) { setup_ = std::move(hook); }
  void set_command_handler(CommandHandler handler) { handler_ = std::move(handler); }
  void set_second_instance_handler(SecondInstanceHandler handler) { second_ = std::move(handler); }

  StateRegistry& states() { return *states_; }
  std::shared_ptr<StateRegistry> states_handle() { return states_; }

  // The bridge's entry: hand a call to the command handler, rejecting it with
  // "Command {} not found" when nobody takes it.
  void invoke(CommandCall call) {
    if (handler_ && handler_(call)) return;
    call.resolver.reject(command_not_found(call.name));
  }

  // Runs the setup hook once, then the event loop until exit(); returns the
  // exit code.
  virtual int run() = 0;
  // Ends the event loop; callable from any thread.
  virtual void exit(int code) = 0;
  virtual void show_and_focus(std::string_view window_label) = 0;
  // Whether run() shows a window that can tell the user why start-up stopped.
  virtual bool shows_window() const { return false; }
  // The application context the window is built from; set before run().
  virtual void set_context(std::shared_ptr<const AppContext> context) { context_ = std::move(context); }
  const std::shared_ptr<const AppContext>& context() const { return context_; }
  // What the pages are told of the outside services; set by the setup hook,
  // before the window shows its first page.
  void set_page_settings(PageSettings settings) { page_settings_ = std::move(settings); }
  const PageSettings& page_settings() const { return page_settings_; }
  // A second launch's hand-over, from any thread; the callback runs on the
  // shell's main thread.
  virtual void deliver_second_instance(std::vector<std::string> args, std::string cwd) {
    on_second_instance(std::move(args), std::move(cwd));
  }
  // Runs the second-launch handler here and now (a window calls it on its
  // own thread).
  void on_second_instance(std::vector<std::string> args, std::string cwd) {
    if (second_) second_(*this, std::move(args), std::move(cwd));
  }

 protected:
  void run_setup() {
    if (setup_) setup_(*this);
  }

 private:
  std::shared_ptr<StateRegistry> states_;
  std::shared_ptr<const AppContext> context_;
  PageSettings page_settings_;
  std::vector<std::string> plugins_;
  SetupHook setup_;
  CommandHandler handler_;
  SecondInstanceHandler second_;
};

// The window a shell shows, where its code is loaded apart (the window
// module): the shell runs its setup hook first, so the back end starts while
// the window's libraries load, then hands the event loop to the window.
class ShellWindow {
 public:
  virtual ~ShellWindow() = default;
  // Builds and shows the window, opens the first page and runs the event
  // loop until exit(); returns the exit code.
  virtual int run() = 0;
  // The Shell calls of the same names, from any thread.
  virtual void exit(int code) = 0;
  virtual void show_and_focus(std::string_view window_label) = 0;
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  // Hands a second launch to the shell's handler on the window's thread.
  virtual void deliver_second_instance(std::vector<std::string> args, std::string cwd) = 0;
};

}  // namespace kelo
