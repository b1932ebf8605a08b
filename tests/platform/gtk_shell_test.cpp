// Whether the window's web view has a GPU to paint with: only a DRM render
// node counts; a primary node alone, an empty or a missing device folder
// mean Mesa's software rasterizer, and the page is painted on the CPU
// straight into the view, without composited layers.
#include "platform/gtk_shell.hpp"
#include "support/subprocess.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

using namespace kelo;
namespace fs = std::filesystem;

namespace {

TEST(GpuRenderNode, OnlyARenderNodeCountsAndDecidesThePainting) {
  struct Case {
    const char* what;
    std::vector<const char*> nodes;  // nullptr: no device folder at all
    bool gpu;
  } cases[] = {
      {"no device folder", {nullptr}, false},
      {"an empty device folder", {}, false},
      {"a primary node alone", {"card0"}, false},
      {"a primary and a render node", {"card0", "renderD128"}, true},
      {"a second GPU's render node", {"card1", "by-path", "renderD129"}, true},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    fs::path dri = tmp.path() / "dri";
    if (c.nodes.empty() || c.nodes.front()) fs::create_directories(dri);
    for (const char* n : c.nodes) {
      if (n) std::ofstream(dri / n).put('\n');
    }
    bool gpu = has_gpu_render_node(dri.string());
    EXPECT_EQ(gpu, c.gpu) << c.what;
    WebViewPainting painting = web_view_painting(gpu);
    EXPECT_EQ(painting.cpu_painting, !c.gpu) << c.what;
    EXPECT_EQ(painting.composited, c.gpu) << c.what;
  }
}

}  // namespace
