// Screenshots of the first monitor and of the foreground window.
#include "desktop/desktop_rig.hpp"
#include "desktop/image.hpp"
#include "desktop/png_reader.hpp"

namespace kelo::test {
namespace {

using nlohmann::json;

// Sends a screenshot command through the rig and decodes its image_base64 answer back into pixels,
// checking the wrapping on the way. A failed answer is reported and yields a default image, so the
// calling test goes on with that instead of stopping here.
desktop::RgbaImage shot(DesktopRig& rig, const char* command) {
  auto a = rig.call(command);
  EXPECT_TRUE(a.ok) << a.value.dump();
  if (!a.ok) return {};
  const std::string b64 = a.value.at("image_base64").get<std::string>();
  // Padded base64 comes in groups of four characters, so a remainder would mean the padding was
  // dropped.
  EXPECT_EQ(b64.size() % 4, 0u);
  auto raw = base64::decode(b64);
  // The size test comes first and guards the indexing; a PNG opens with an eight-byte signature
  // whose first four bytes are checked here.
  EXPECT_TRUE(raw && raw->size() > 8 && (*raw)[0] == 0x89 && (*raw)[1] == 'P' && (*raw)[2] == 'N' && (*raw)[3] == 'G');
  auto img = decode_png_base64(b64);
  EXPECT_TRUE(img.has_value());
  return img.value_or(desktop::RgbaImage{});
}

// The small windows probe exact edges: the red one covers x 100 to 109, so x 110 must already show
// the background, and the green one ends at 1920 by 1080, so its last pixel is the last of the
// image.
TEST(DesktopScreenshot, TheFirstMonitorWithThePaintedPixels) {
  DesktopRig rig;
  rig.client.window(0, 0, 1920, 1080, 0x102030);
  rig.client.window(100, 200, 10, 10, 0xff0000);
  rig.client.window(1910, 1070, 10, 10, 0x00ff80);
  auto img = shot(rig, "desktop_screenshot");
  ASSERT_EQ(img.width, 1920u);
  ASSERT_EQ(img.height, 1080u);
  EXPECT_EQ(rgb_at(img, 0, 0), 0x102030u);
  EXPECT_EQ(rgb_at(img, 105, 205), 0xff0000u);
  EXPECT_EQ(rgb_at(img, 110, 205), 0x102030u);
  EXPECT_EQ(rgb_at(img, 1919, 1079), 0x00ff80u);
  // Pixels are stored as R, G, B, A, so index 3 is the alpha of the top left pixel, which must be
  // opaque.
  EXPECT_EQ(img.pixels[3], 255);
}

// The monitor captured is the one flagged true, although it is second in the list: pixel 0,0 has
// the colour painted from x 960 on, not the background found at x 0.
TEST(DesktopScreenshot, ANarrowFirstMonitor) {
  DesktopRig rig;
  rig.client.window(0, 0, 1920, 1080, 0x102030);
  rig.client.window(960, 0, 960, 1080, 0x405060);
  rig.client.set_monitors({{0, 0, 960, 1080, false}, {960, 0, 960, 1080, true}});
  auto img = shot(rig, "desktop_screenshot");
  EXPECT_EQ(img.width, 960u);
  EXPECT_EQ(img.height, 1080u);
  EXPECT_EQ(rgb_at(img, 0, 0), 0x405060u);
}

TEST(WindowRegion, ClipsToTheMonitorInItsOwnPixels) {
  struct Case {
    desktop::WindowRect window;
    desktop::Monitor monitor;
    desktop::Region region;
  };
  const desktop::Monitor full{0, 0, 1920, 1080};
  // Windows are given as left, top, right, bottom, regions as x, y, width, height counted from the
  // monitor's corner. So 1000 to 1100 on a monitor starting at 960 gives x 40 and width 100. A
  // window that only touches the edge, or whose right lies left of its left, gives all zeros. The
  // INT32 row spans more than a 32-bit signed width can hold.
  const Case cases[] = {
      {{-8, -8, 1928, 1088}, full, {0, 0, 1920, 1080}},
      {{-100, 50, 200, 150}, full, {0, 50, 200, 100}},
      {{1920, 0, 2000, 10}, full, {0, 0, 0, 0}},
      {{100, 100, 50, 50}, full, {0, 0, 0, 0}},
      {{1000, 10, 1100, 20}, {960, 0, 960, 1080}, {40, 10, 100, 10}},
      {{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}, full, {0, 0, 1920, 1080}},
  };
  for (const auto& c : cases) {
    auto r = desktop::window_region(c.window, c.monitor);
    EXPECT_EQ(r.x, c.region.x);
    EXPECT_EQ(r.y, c.region.y);
    EXPECT_EQ(r.width, c.region.width);
    EXPECT_EQ(r.height, c.region.height);
  }
}

// Every channel survives, alpha included, and rows stay in their order.
TEST(EncodePng, DecodesToTheSamePixels) {
  desktop::RgbaImage image;
  image.width = 3;
  image.height = 2;
  // Pixel 4 is fully transparent yet has colour 160, 251, 28, so an encoder that drops or
  // premultiplies colour under zero alpha would fail the comparison below.
  for (int i = 0; i < 6; ++i) {
    image.pixels.insert(image.pixels.end(), {std::uint8_t(40 * i), std::uint8_t(255 - i), std::uint8_t(7 * i),
                                             std::uint8_t(i == 4 ? 0 : 255 - 50 * i)});
  }
  auto png = desktop::encode_png(image);
  ASSERT_TRUE(png) << png.error();
  auto back = decode_png_base64(base64::encode(*png));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->width, 3u);
  EXPECT_EQ(back->height, 2u);
  EXPECT_EQ(back->pixels, image.pixels);
}

// What libpng refuses (a row or a column past its million-pixel limit) comes
// back as its own text, like the images refused before libpng sees them.
TEST(EncodePng, RefusedImagesAreErrorResults) {
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    std::size_t bytes;
    std::string error;
  };
  // A 2 by 2 image needs 16 bytes, so 15 is one short. The oversized rows carry exactly 1,000,001
  // times 4 bytes, which gets them past the size check and on to libpng.
  const Case cases[] = {
      {0, 0, 0, "Image has zero width or height"},
      {2, 2, 15, "Image buffer has the wrong size"},
      {1'000'001, 1, 4'000'004, "Invalid IHDR data"},
      {1, 1'000'001, 4'000'004, "Invalid IHDR data"},
  };
  for (const auto& c : cases) {
    desktop::RgbaImage image;
    image.width = c.width;
    image.height = c.height;
    image.pixels.assign(c.bytes, 0x80);
    auto png = desktop::encode_png(image);
    ASSERT_FALSE(png) << c.width << "x" << c.height;
    EXPECT_EQ(png.error(), c.error) << c.width << "x" << c.height;
  }
}

// The three steps build on each other: the focus stays on the first window throughout, which is
// why destroying the active one brings the 300 wide image back.
TEST(DesktopScreenshotActive, TheForegroundWindowsArea) {
  DesktopRig rig;
  rig.client.window(0, 0, 1920, 1080, 0x102030);
  auto inside = rig.client.window(100, 100, 300, 200, 0xaa0000);
  auto other = rig.client.window(600, 600, 50, 40, 0x00aa00);

  // Focus alone decides without _NET_ACTIVE_WINDOW.
  rig.client.focus(inside);
  auto img = shot(rig, "desktop_screenshot_active");
  EXPECT_EQ(img.width, 300u);
  EXPECT_EQ(img.height, 200u);
  EXPECT_EQ(rgb_at(img, 0, 0), 0xaa0000u);

  // _NET_ACTIVE_WINDOW goes before the focus.
  rig.client.set_active(other);
  img = shot(rig, "desktop_screenshot_active");
  EXPECT_EQ(img.width, 50u);
  EXPECT_EQ(img.height, 40u);
  EXPECT_EQ(rgb_at(img, 10, 10), 0x00aa00u);

  // A destroyed active window gives way to the focus.
  rig.client.destroy(other);
  img = shot(rig, "desktop_screenshot_active");
  EXPECT_EQ(img.width, 300u);
}

// Frame extents widen the captured area before it is clipped: 8 on each side makes the first
// window span -8 to 1928, cut back to 1920. The second spans -100 to 200, leaving 200 columns. The
// third starts past 1920, so nothing is left and the encoder's zero-size error comes back as the
// answer.
TEST(DesktopScreenshotActive, EdgesOfTheMonitor) {
  struct Case {
    int x, y;
    unsigned w, h;
    unsigned extents;  // on each side
    bool ok;
    unsigned width, height;
  };
  const Case cases[] = {
      {0, 0, 1920, 1080, 8, true, 1920, 1080},  // maximized, its frame beyond every edge
      {-100, 50, 300, 100, 0, true, 200, 100},  // partly off the left
      {2000, 10, 100, 100, 0, false, 0, 0},     // wholly right of the monitor
  };
  for (const auto& c : cases) {
    // A fresh rig for each case keeps earlier windows and the active window from leaking into the
    // next.
    DesktopRig rig;
    rig.client.window(0, 0, 1920, 1080, 0x102030);
    auto w = rig.client.window(c.x, c.y, c.w, c.h, 0x334455);
    if (c.extents) rig.client.set_frame_extents(w, c.extents, c.extents, c.extents, c.extents);
    rig.client.set_active(w);
    if (!c.ok) {
      EXPECT_EQ(rig.call("desktop_screenshot_active"), (Answer{false, "Image has zero width or height"}));
      continue;
    }
    auto img = shot(rig, "desktop_screenshot_active");
    EXPECT_EQ(img.width, c.width) << c.x;
    EXPECT_EQ(img.height, c.height) << c.x;
    if (img.width) EXPECT_EQ(rgb_at(img, 0, 0), 0x334455u);
  }
}

// A window is on screen, but with both the focus and the active window cleared it must not be
// picked as a fallback.
TEST(DesktopScreenshotActive, NoFocusNoWindow) {
  DesktopRig rig;
  rig.client.window(0, 0, 1920, 1080, 0x102030);
  rig.client.focus(0);
  rig.client.set_active(0);
  EXPECT_EQ(rig.call("desktop_screenshot_active"), (Answer{false, "No foreground window found"}));
}

TEST(DesktopScreenshot, CaptureFailuresCarryTheirPrefix) {
  struct Case {
    const char* command;
    int fail_at;
    std::string error;
  };
  const std::string injected = FailingBackend::kInjected;
  // The number picks which step fails. For the whole monitor, 1 hits the listing of monitors and 2
  // the capture, each with its own prefix; the foreground command passes the injected text on bare
  // at all three steps.
  const Case cases[] = {
      {"desktop_screenshot", 1, "Monitor::all failed: " + injected},
      {"desktop_screenshot", 2, "capture_image failed: " + injected},
      {"desktop_screenshot_active", 1, injected},
      {"desktop_screenshot_active", 2, injected},
      {"desktop_screenshot_active", 3, injected},
  };
  for (const auto& c : cases) {
    DesktopRig rig;
    rig.client.window(0, 0, 1920, 1080, 0x102030);
    // Without an active window the foreground command could end in its own "not found" error
    // rather than the injected one.
    rig.client.set_active(rig.client.window(10, 10, 10, 10, 0));
    rig.fail_at(c.fail_at);
    EXPECT_EQ(rig.call(c.command), (Answer{false, c.error})) << c.command << c.fail_at;
  }
}

}  // namespace
}  // namespace kelo::test
