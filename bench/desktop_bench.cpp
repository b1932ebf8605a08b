// Desktop control on a private Xvfb: a busy full-screen screenshot to PNG
// base64 against bare libpng on the same pixels, a click until the client
// sees its ButtonRelease, and typing 100 characters until the last key
// arrives. Built only with the tests, whose X client and server it uses.
#if defined(KELO_TEST_SUPPORT)

#include "core/base64.hpp"
#include "core/clock.hpp"
#include "desktop/image.hpp"
#include "desktop/relay.hpp"
#include "fakes/test_runtime.hpp"
#include "platform/x11_desktop.hpp"
#include "support/x_client.hpp"
#include "support/xvfb.hpp"

#include <benchmark/benchmark.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

namespace desktop_bench {

using namespace kelo;

struct Desk {
  Desk() {
    auto b = platform::open_x11_desktop(clock, xvfb.name());
    if (!b) throw std::runtime_error(b.error());
    cell = std::make_shared<desktop::DesktopCell>(desktop::DesktopRelay(*b), clock);
  }
  test::Xvfb xvfb;
  test::XTestClient client{xvfb.name()};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  test::TestRuntime rt;
  std::shared_ptr<desktop::DesktopCell> cell;
};

// Noise in runs, as text and photos give: hard to compress, like a real desktop.
desktop::RgbaImage busy_pixels() {
  desktop::RgbaImage img{1920, 1080, std::vector<std::uint8_t>(std::size_t(1920) * 1080 * 4)};
  std::mt19937 rng(7);
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
    const std::uint8_t v = (i / 4) % 7 < 3 ? std::uint8_t(rng()) : img.pixels[i >= 4 ? i - 4 : 0];
    img.pixels[i] = v;
    img.pixels[i + 1] = std::uint8_t(v ^ 0x5a);
    img.pixels[i + 2] = std::uint8_t(rng() & 0xf0);
    img.pixels[i + 3] = 255;
  }
  return img;
}

// The controller's whole screenshot: capture, PNG, base64.
void BM_ScreenshotToBase64(benchmark::State& state) {
  Desk d;
  d.client.paint_root(busy_pixels().pixels);
  std::size_t size = 0;
  for (auto _ : state) {
    auto r = d.rt.run(d.cell->relay.screenshot());
    if (!r) state.SkipWithError(r.error().c_str());
    size = r ? r->size() : 0;
  }
  state.counters["base64_bytes"] = double(size);
}

// The reference: libpng's own simplified writer on the same pixels.
void BM_BareLibpngEncode(benchmark::State& state) {
  Desk d;
  d.client.paint_root(busy_pixels().pixels);
  auto shot = d.rt.run(d.cell->relay.backend().capture(desktop::Monitor{0, 0, 1920, 1080}));
  if (!shot) {
    state.SkipWithError(shot.error().c_str());
    return;
  }
  std::size_t size = 0;
  for (auto _ : state) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = shot->width;
    img.height = shot->height;
    img.format = PNG_FORMAT_RGBA;
    png_alloc_size_t n = 0;
    png_image_write_to_memory(&img, nullptr, &n, 0, shot->pixels.data(), 0, nullptr);
    std::vector<std::uint8_t> out(n);
    png_image_write_to_memory(&img, out.data(), &n, 0, shot->pixels.data(), 0, nullptr);
    size = n;
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["png_bytes"] = double(size);
}

// From the click's start until the client has its ButtonRelease.
void BM_ClickToButtonRelease(benchmark::State& state) {
  Desk d;
  d.client.window(0, 0, 1920, 1080, 0x202020);
  std::vector<double> us;
  for (auto _ : state) {
    d.client.clear_events();
    auto t0 = std::chrono::steady_clock::now();
    Status s = d.rt.run(d.cell->relay.click(10, 10, "left"));
    d.client.wait_for_event(test::XInputEvent::ButtonUp);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!s) state.SkipWithError(s.error().c_str());
  }
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us.empty() ? 0 : us[us.size() / 2];
}

// 100 characters, ASCII and a few that need a borrowed key.
void BM_Type100Characters(benchmark::State& state) {
  Desk d;
  auto w = d.client.window(0, 0, 800, 600, 0x202020);
  d.client.focus(w);
  std::string text;
  while (text.size() < 95) text += "Kelo types: ";
  text.resize(95);
  text += "öäüß!";  // 100 characters
  for (auto _ : state) {
    d.client.clear_events();
    Status s = d.rt.run(d.cell->relay.type_text(text));
    if (!s) state.SkipWithError(s.error().c_str());
    d.client.wait_for_event(test::XInputEvent::KeyUp, 100);
  }
}

BENCHMARK(BM_ScreenshotToBase64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareLibpngEncode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClickToButtonRelease)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Type100Characters)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace desktop_bench

#endif
