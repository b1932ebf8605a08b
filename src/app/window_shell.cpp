/*
 * Opens the application's window from a library loaded at run time and carries calls between the
 * back end and that window. WindowShell::run starts a WindowModuleLoad, runs the setup hook while
 * the load thread works, waits for the result and then has the module build a window from the
 * callbacks that host() gathers. The window pointer is published once through an atomic, and calls
 * arriving before that are logged, dropped or handled by the shell itself. One mutex orders the
 * window's creation against exit(), so an early exit is not lost.
 */
#include "app/window_shell.hpp"

#include "core/atomic_file.hpp"
#include "core/logging.hpp"
#include "platform/app_context.hpp"
#include "platform/assets.hpp"
#include "platform/relaunch.hpp"

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include <dlfcn.h>
#include <pthread.h>

#include <cstdio>

namespace kelo {

namespace window_shell_detail {

// The page's road into the back end, as the window's module sees it.
class BridgeOnPage final : public PageBridge {
 public:
  explicit BridgeOnPage(Bridge::Deps deps) : bridge_(std::move(deps)) {}
  void on_message(std::string_view text, const CallOrigin& origin) override { bridge_.on_message(text, origin); }
  void emit(std::string_view event, const nlohmann::json& payload) override { bridge_.emit(event, payload); }

 private:
  Bridge bridge_;
};

// Both ways to fail come back as an Error: the loader refuses the file, or the file loads but
// lacks the entry symbol, returns null from it, or leaves open_display or make_window unset.
// Callers may therefore call those two without checking them.
Result<const WindowModule*> open_module(const std::filesystem::path& file) {
  // Every symbol bound now: a module that does not fit this program fails
  // here rather than at a later call. GTK cannot be unloaded: it stays.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* why = ::dlerror();
    return Error{std::string("cannot load the window module: ") + (why ? why : file.string())};
  }
  auto entry = reinterpret_cast<WindowModuleEntry>(::dlsym(handle, kWindowModuleEntry));
  const WindowModule* module = entry ? entry() : nullptr;
  if (!module || !module->open_display || !module->make_window) {
    return Error{file.string() + " is not Kelo's window module (it has no " + kWindowModuleEntry + ")"};
  }
  return module;
}

double kept_zoom_from(std::string_view text) {
  // With exceptions off, damaged text parses to a discarded value, which is not an object and so
  // gives 1.0. A file holding {"zoom": "big"} ends at 1.0 too, while any number still passes
  // through usable_zoom.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return 1.0;
  auto it = doc.find("zoom");
  return it != doc.end() && it->is_number() ? usable_zoom(it->get<double>()) : 1.0;
}

// The user's zoom, written on the blocking pool as it changes: each write
// takes the latest value, so the last one to run leaves the last change.
struct ZoomFile {
  std::filesystem::path file;
  std::mutex m;
  double latest = 1.0;

  void write() {
    // Held through the whole file write, so two pool threads cannot write the file at the same
    // time or read a half-set value.
    std::lock_guard lk(m);
    nlohmann::json doc = {{"zoom", latest}};
    if (auto st = atomic_file::write_file(file, doc.dump(2) + "\n"); !st) {
      log::get("kelo_lib::shell")->warn("[Shell] cannot keep the window's zoom in {}: {}", file.string(), st.error());
    }
  }
};

}  // namespace window_shell_detail

bool display_may_exist(const paths::EnvLookup& env) {
  // A variable that is set but empty counts as not set.
  auto named = [&env](std::string_view name) {
    auto v = env(name);
    return v && !v->empty();
  };
  if (named("DISPLAY") || named("WAYLAND_DISPLAY") || named("GDK_BACKEND")) return true;
  // Wayland's client library falls back to "wayland-0" in the runtime folder.
  auto runtime_dir = env("XDG_RUNTIME_DIR");
  if (!runtime_dir || runtime_dir->empty()) return false;
  std::error_code ec;
  // The error_code form does not throw: a folder that cannot be examined reads as no display.
  return std::filesystem::exists(std::filesystem::path(*runtime_dir) / "wayland-0", ec);
}

std::filesystem::path window_module_path() { return own_program().parent_path() / kWindowModuleFile; }

WindowModuleLoad::WindowModuleLoad(std::filesystem::path file) : file_(std::move(file)) {
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) {
    // No thread exists on this path, so the fields need no lock, and wait() returns the error at
    // once.
    done_ = true;
    result_ = Error{"the window module " + file_.string() + " is missing"};
    return;
  }
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "kelo-window");
    const auto begun = std::chrono::steady_clock::now();
    auto loaded = window_shell_detail::open_module(file_);
    // Measured before the lock is taken, so time spent waiting for a reader is not counted.
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begun);
    {
      std::lock_guard lk(m_);
      result_ = std::move(loaded);
      took_ = took;
      done_ = true;
    }
    cv_.notify_all();
  });
}

WindowModuleLoad::~WindowModuleLoad() {
  // The thread uses this object's members, so destruction waits for a running load to end. After a
  // missing file there is no thread to join.
  if (thread_.joinable()) thread_.join();
}

Result<const WindowModule*> WindowModuleLoad::wait() {
  std::unique_lock lk(m_);
  // The predicate covers a load that finished before the wait began, whose notification nobody
  // heard.
  cv_.wait(lk, [this] { return done_; });
  return result_;
}

std::chrono::microseconds WindowModuleLoad::took() {
  std::lock_guard lk(m_);
  return took_;
}

bool WindowModuleLoad::failed() {
  std::lock_guard lk(m_);
  // result_ starts out holding an error, so done_ must be tested as well; a load still running is
  // not a failure.
  return done_ && !result_;
}

WindowShell::WindowShell(std::filesystem::path module, asio::thread_pool* blocking,
                         std::vector<std::string> launch_args)
    : module_(std::move(module)), blocking_(blocking), launch_args_(std::move(launch_args)) {}

WindowShell::~WindowShell() = default;

int WindowShell::run() {
  load_ = std::make_unique<WindowModuleLoad>(module_);
  // A module that is not there: nothing starts.
  if (load_->failed()) return fail(load_->wait().error());
  // The back end starts while the module loads: the gateways take longer.
  run_setup();
  const auto waiting = std::chrono::steady_clock::now();
  auto module = load_->wait();
  if (!module) return fail(module.error());
  const std::chrono::duration<double, std::milli> waited = std::chrono::steady_clock::now() - waiting;
  log::get("kelo_lib::shell")
      ->debug("[Shell] The window module loaded in {} ms on its own thread; the window waited {:.1f} ms for it",
              load_->took().count() / 1000.0, waited.count());
  if (!(*module)->open_display()) {
    log::get("kelo")->info("No display found: running without a window.");
    return wait_for_exit();
  }
  ShellWindow* window = nullptr;
  {
    // Held across the check, the creation and the store: an exit() on another thread either comes
    // first and is seen in exiting_, or comes later and finds window_. The mutex is not recursive,
    // so nothing make_window runs on this thread may call exit().
    std::lock_guard lk(m_);
    if (exiting_) return code_;
    owned_ = (*module)->make_window(host());
    window = owned_.get();
    window_.store(window, std::memory_order_release);
  }
  // Called with m_ released, since exit() needs that lock to reach the running window.
  return window->run();
}

int WindowShell::fail(const std::string& error) {
  log::get("kelo")->error("The window cannot be shown: {}", error);
  std::fprintf(stderr, "kelo: The window cannot be shown: %s\n", error.c_str());
  return kModuleFailed;
}

int WindowShell::wait_for_exit() {
  std::unique_lock lk(m_);
  cv_.wait(lk, [this] { return exiting_; });
  return code_;
}

// Without a window the first code wins: exit(0) followed by exit(3) makes run() return 0. Once a
// window exists, each call is passed on to it.
void WindowShell::exit(int code) {
  std::lock_guard lk(m_);
  if (auto* window = window_.load(std::memory_order_acquire)) {
    window->exit(code);
    return;
  }
  if (exiting_) return;
  exiting_ = true;
  code_ = code;
  cv_.notify_all();
}

void WindowShell::show_and_focus(std::string_view window_label) {
  // A request made before the window exists is dropped.
  if (auto* window = window_.load(std::memory_order_acquire)) window->show_and_focus(window_label);
}

void WindowShell::emit(std::string_view event, const nlohmann::json& payload) {
  if (auto* window = window_.load(std::memory_order_acquire)) {
    window->emit(event, payload);
    return;
  }
  // No page listens yet. Payloads may carry tokens: only the name is logged.
  log::get("kelo_lib::shell")->debug("event {}", event);
}

void WindowShell::deliver_second_instance(std::vector<std::string> args, std::string cwd) {
  if (auto* window = window_.load(std::memory_order_acquire)) {
    window->deliver_second_instance(std::move(args), std::move(cwd));
    return;
  }
  // With no window to take it, the launch is handled here on the caller's thread.
  on_second_instance(std::move(args), std::move(cwd));
}

// The serve and page_script callbacks capture this shell, so it must outlive their use. They read
// the page settings at each call, not once when the host is built.
WindowHost WindowShell::host() {
  WindowHost h;
  h.shell = this;
  h.blocking = blocking_;
  h.launch_args = launch_args_;
  h.log = log::get("kelo_lib::shell");
  h.serve = [this](std::string_view path) {
    return serve_asset(embedded_assets(), path, context()->csp, kAssetOrigin, page_settings());
  };
  h.page_script = [this] { return bridge_script(page_settings()); };
  h.make_bridge = [](Bridge::Deps deps) -> std::unique_ptr<PageBridge> {
    return std::make_unique<window_shell_detail::BridgeOnPage>(std::move(deps));
  };
  // Shared with the callback and each posted write, so the path and mutex live until the last
  // write has run, even if the window is gone by then.
  auto kept = std::make_shared<window_shell_detail::ZoomFile>();
  kept->file = paths::app_home() / kWindowSettingsFile;
  // A file that is absent or cannot be read leaves the host's default zoom in place.
  if (auto text = atomic_file::read_file_if_present(kept->file); text && *text) {
    h.zoom = window_shell_detail::kept_zoom_from(**text);
  }
  h.keep_zoom = [kept, pool = blocking_](double zoom) {
    {
      // The lock ends with this block because write() takes the same mutex, and without a pool it
      // runs right here. For quick changes to 1.1 and then 1.2, the first write may already save
      // 1.2 and the second saves it again.
      std::lock_guard lk(kept->m);
      kept->latest = zoom;
    }
    if (pool) asio::post(*pool, [kept] { kept->write(); });
    else kept->write();
  };
  return h;
}

}  // namespace kelo
