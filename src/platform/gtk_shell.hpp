#pragma once
// The desktop window: GTK 3 with one WebKitGTK web view showing the embedded
// front-end from its own URI scheme. It builds as a module of its own
// (libkelo_window.so beside the executable), loaded only when a window will
// be shown, so a run without a display never loads GTK or WebKit. No GTK
// header leaks out of this pair, and the module links no code of the
// program's own: what it needs of the program comes in a `WindowHost`.
#include "platform/asset_server.hpp"
#include "platform/bridge.hpp"
#include "platform/shell.hpp"

#include <boost/asio/thread_pool.hpp>

#include <spdlog/logger.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

// The origin the front-end is served from.
inline constexpr const char* kAssetScheme = "kelo-app";
inline constexpr const char* kAssetOrigin = "kelo-app://localhost";

// The environment variable with which the end-to-end harness lets
// WebKitWebDriver drive the window; unset for users.
inline constexpr const char* kAutomationEnv = "KELO_WEBDRIVER_AUTOMATION";

// Whether `dri_dir` holds a DRM render node (renderD*), the device through
// which the web view's GL reaches a GPU. Without one, WebKit's GL runs on
// Mesa's software rasterizer.
inline bool has_gpu_render_node(std::string_view dri_dir = "/dev/dri") {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

// How the web view paints on a machine with or without a GPU. Without one,
// WebKit's GL is Mesa's software rasterizer: Skia paints on the CPU, and the
// page is painted straight into the view's backing store rather than into
// composited layers, each held a second time in the rasterizer's textures
// (some 75 MiB of the signed-in chat page's web process).
struct WebViewPainting {
  bool cpu_painting = false;  // WEBKIT_SKIA_ENABLE_CPU_RENDERING
  bool composited = true;     // the hardware-acceleration policy WebKit picks
};
inline WebViewPainting web_view_painting(bool gpu) {
  if (gpu) return {};
  return {.cpu_painting = true, .composited = false};
}

// Tells the web processes, through the environment they inherit, how to
// paint on this machine: without a GPU, on the CPU. Call before any thread
// starts (the environment is not safe to change once others may read it).
inline void prepare_web_view_environment() {
  // WebKit paints with Skia on the GPU by default. Without one that is Mesa's
  // software rasterizer: emulated GL, whose textures and painting threads
  // hold some 85 MiB of the chat page's web process for nothing that painting
  // on the CPU (WebKit's own other path) lacks. A value the user set stays.
  if (web_view_painting(has_gpu_render_node()).cpu_painting) setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
}

// The zoom steps of Ctrl+plus and Ctrl+minus (and Ctrl with the wheel), over
// the desktop's text scaling: 1 is the desktop's own size.
inline constexpr double kZoomSteps[] = {0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};

// The step after `zoom`, larger when `up`: a zoom between steps goes to the
// nearest step that way, and at either end it stays.
inline double next_zoom(double zoom, bool up) {
  constexpr double eps = 1e-6;
  if (up) {
    for (double s : kZoomSteps) {
      if (s > zoom + eps) return s;
    }
    return std::size(kZoomSteps) ? kZoomSteps[std::size(kZoomSteps) - 1] : zoom;
  }
  for (auto it = std::rbegin(kZoomSteps); it != std::rend(kZoomSteps); ++it) {
    if (*it < zoom - eps) return *it;
  }
  return kZoomSteps[0];
}

// A kept zoom as the window takes it: one outside the steps' range (or not a
// number) is the desktop's size.
inline double usable_zoom(double zoom) {
  return zoom >= kZoomSteps[0] && zoom <= kZoomSteps[std::size(kZoomSteps) - 1] ? zoom : 1.0;
}

// The window's view of the page's road into the back end (a `Bridge` the
// program makes).
class PageBridge {
 public:
  virtual ~PageBridge() = default;
  virtual void on_message(std::string_view text, const CallOrigin& origin) = 0;
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
};

// What the window takes from the program.
struct WindowHost {
  // The shell the window shows: its context, page settings, managed state,
  // command handler and second-launch handler.
  Shell* shell = nullptr;
  asio::thread_pool* blocking = nullptr;
  std::vector<std::string> launch_args;
  // The shell's log (target kelo_lib::shell).
  std::shared_ptr<spdlog::logger> log;
  // One request of the embedded front-end, by its path.
  std::function<AssetResponse(std::string_view path)> serve;
  // The script injected at the first page's document start.
  std::function<std::string()> page_script;
  // The page's road into the back end over the window's own outlets.
  std::function<std::unique_ptr<PageBridge>(Bridge::Deps)> make_bridge;
  // The user's zoom of the pages over the desktop's text scaling, as kept
  // from the last start, and where each change the user makes goes (called
  // on the window's thread).
  double zoom = 1.0;
  std::function<void(double)> keep_zoom;
};

// The module's one entry, found by name (kWindowModuleEntry), and what it
// hands the program.
struct WindowModule {
  // Opens the display (on the main thread); false when there is none.
  bool (*open_display)();
  // The window of `host`; built and shown when it runs.
  std::unique_ptr<ShellWindow> (*make_window)(WindowHost host);
};
inline constexpr const char* kWindowModuleFile = "libkelo_window.so";
inline constexpr const char* kWindowModuleEntry = "kelo_window_module";
using WindowModuleEntry = const WindowModule* (*)();

}  // namespace kelo
