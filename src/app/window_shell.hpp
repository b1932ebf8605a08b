#pragma once
// The window from its module: the module (GTK and WebKit with it) loads on a
// thread of its own while the back end starts, and a run without a display
// never loads it.
#include "core/paths.hpp"
#include "core/result.hpp"
#include "platform/gtk_shell.hpp"
#include "platform/shell.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelo {

// Whether GTK may find a display here: an X display named, a Wayland one
// named or at its default socket in the runtime folder, or a GDK backend
// chosen. Without one GTK cannot open a window, and its module is not loaded.
bool display_may_exist(const paths::EnvLookup& env);

// The window's own settings in the data folder: {"zoom": <the user's zoom
// of the pages over the desktop's text scaling>}.
inline constexpr const char* kWindowSettingsFile = "window.json";

namespace window_shell_detail {
// The zoom a settings file keeps; 1 (the desktop's size) for a file that
// is damaged or holds none the window can use.
double kept_zoom_from(std::string_view text);
}  // namespace window_shell_detail

// The window module's file: beside the executable.
std::filesystem::path window_module_path();

// One load of the window module, on a thread of its own.
class WindowModuleLoad {
 public:
  // Starts loading `file`; a file that is not there fails at once.
  explicit WindowModuleLoad(std::filesystem::path file);
  ~WindowModuleLoad();
  WindowModuleLoad(const WindowModuleLoad&) = delete;
  WindowModuleLoad& operator=(const WindowModuleLoad&) = delete;

  // The module's entry, or why it cannot be had: waits for the load.
  Result<const WindowModule*> wait();
  // Whether the load has ended in an error already (so nothing need start).
  bool failed();
  // How long the loader took (GTK's and WebKit's libraries with it).
  std::chrono::microseconds took();

 private:
  std::filesystem::path file_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  Result<const WindowModule*> result_{Error{"not loaded"}};
  std::chrono::microseconds took_{0};
  std::thread thread_;
};

// The shell of a run with a display: the module starts loading and the
// setup hook runs, so the back end starts while the module loads; then the
// module's window takes the event loop. Where the module cannot be loaded the
// run ends with an error; where the display cannot be opened it goes on
// without a window.
//
// The loader holds the lock that a new thread's start needs while it maps
// and binds the module's libraries: the load begins once the threads of the
// program's own start (the log's, the run time's, the single-instance
// listener's) exist, so that none of them waits for it.
class WindowShell final : public Shell {
 public:
  // The exit code of a run whose window module cannot be loaded.
  static constexpr int kModuleFailed = 1;

  WindowShell(std::filesystem::path module, asio::thread_pool* blocking, std::vector<std::string> launch_args);
  ~WindowShell() override;

  int run() override;
  void exit(int code) override;
  void show_and_focus(std::string_view window_label) override;
  bool shows_window() const override { return true; }
  void emit(std::string_view event, const nlohmann::json& payload) override;
  void deliver_second_instance(std::vector<std::string> args, std::string cwd) override;

 private:
  // The window's error, in the log and on standard error.
  int fail(const std::string& error);
  // Until exit() without a window.
  int wait_for_exit();
  WindowHost host();

  std::filesystem::path module_;
  std::unique_ptr<WindowModuleLoad> load_;
  asio::thread_pool* blocking_;
  std::vector<std::string> launch_args_;
  std::mutex m_;
  std::condition_variable cv_;
  bool exiting_ = false;
  int code_ = 0;
  // Set once, under m_, before the window runs; read by any thread.
  std::unique_ptr<ShellWindow> owned_;
  std::atomic<ShellWindow*> window_{nullptr};
};

}  // namespace kelo
