#pragma once
// The desktop window: GTK 3 with one WebKitGTK web view showing the embedded
// front-end from its own URI scheme. No GTK header leaks out of this pair.
#include "platform/shell.hpp"

#include <boost/asio/thread_pool.hpp>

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
bool has_gpu_render_node(std::string_view dri_dir = "/dev/dri");

// How the web view paints on a machine with or without a GPU. Without one,
// WebKit's GL is Mesa's software rasterizer: Skia paints on the CPU, and the
// page is painted straight into the view's backing store rather than into
// composited layers, each held a second time in the rasterizer's textures
// (some 75 MiB of the signed-in chat page's web process).
struct WebViewPainting {
  bool cpu_painting = false;  // WEBKIT_SKIA_ENABLE_CPU_RENDERING
  bool composited = true;     // the hardware-acceleration policy WebKit picks
};
WebViewPainting web_view_painting(bool gpu);

// Tells the web processes, through the environment they inherit, how to
// paint on this machine: without a GPU, on the CPU. Call before any thread
// starts (the environment is not safe to change once others may read it).
void prepare_web_view_environment();

class GtkShell final : public Shell {
 public:
  GtkShell(asio::thread_pool* blocking, std::vector<std::string> launch_args);
  ~GtkShell() override;

  // Opens the display (on the main thread); false when there is none.
  static bool open_display();

  int run() override;
  void exit(int code) override;
  void show_and_focus(std::string_view window_label) override;
  void emit(std::string_view event, const nlohmann::json& payload) override;
  void deliver_second_instance(std::vector<std::string> args, std::string cwd) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelo
