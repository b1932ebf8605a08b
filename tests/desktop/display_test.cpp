// Without a display, and when the display goes away mid-run.
#include "desktop/desktop_rig.hpp"
#include "platform/x11_desktop.hpp"

#include <cstdlib>

namespace kelo::test {
namespace {

using nlohmann::json;

TEST(NoDisplay, TheNullBackEndFailsEveryCallAndSaysSo) {
  auto clock = std::make_shared<ManualClock>();
  const char* old = std::getenv("DISPLAY");
  std::string saved = old ? old : "";
  unsetenv("DISPLAY");
  auto relay = desktop::DesktopRelay::create(platform::x11_desktop_opener(clock));
  EXPECT_EQ(relay.status(), (json{{"available", false}, {"backend", "none"}}));
  TestRuntime rt;
  const std::string expected = "Desktop automation unavailable: no X display (DISPLAY is not set)";
  EXPECT_EQ(rt.run(relay.click(1, 1, "left")).error(), expected);
  EXPECT_EQ(rt.run(relay.screenshot()).error(), "Monitor::all failed: " + expected);
  EXPECT_EQ(rt.run(relay.screenshot_active()).error(), expected);
  EXPECT_EQ(rt.run(relay.clipboard_read()).error(), expected);
  EXPECT_EQ(rt.run(relay.hotkey({"ctrl"}, "c")).error(), expected);
  if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
}

// A killed server fails the calls with a text and no crash; once a server is
// back on the display, the controller opens it anew.
TEST(LostDisplay, CallsFailThenTheControllerReconnects) {
  auto clock = std::make_shared<ManualClock>();
  TestRuntime rt;
  auto xvfb = std::make_unique<Xvfb>();
  const int number = xvfb->number();
  const std::string name = xvfb->name();
  auto first = platform::open_x11_desktop(clock, name);
  ASSERT_TRUE(first) << first.error();
  desktop::BackendFactory reopen = [clock, name]() -> std::shared_ptr<desktop::DesktopBackend> {
    auto b = platform::open_x11_desktop(clock, name);
    return b ? *b : desktop::make_null_backend(b.error());
  };
  desktop::DesktopRelay relay(*first, reopen);
  ASSERT_TRUE(rt.run(relay.click(1, 1, "left")));
  xvfb->kill();
  // A request written out before the server's end is seen can still look
  // sent; the loss shows on the next call at the latest, and every call
  // after it fails too while no server is back.
  bool failed = false;
  for (int i = 0; i < 3 && !failed; ++i) {
    Status s = rt.run(relay.click(1, 1, "left"));
    if (!s) {
      failed = true;
      EXPECT_FALSE(s.error().empty());
    }
  }
  ASSERT_TRUE(failed) << "every call succeeded after the server was killed";
  Status after = rt.run(relay.click(1, 1, "left"));
  ASSERT_FALSE(after);
  EXPECT_FALSE(after.error().empty());
  EXPECT_FALSE(rt.run(relay.screenshot()));
  Xvfb again(number);
  ASSERT_EQ(again.number(), number);
  ASSERT_TRUE(rt.run(relay.click(4, 5, "left")));
  XTestClient client(again.name());
  EXPECT_EQ(client.pointer(), (std::pair<int, int>{4, 5}));
  EXPECT_EQ(relay.status(), (json{{"available", true}, {"backend", "XTest+XGetImage"}}));
}

}  // namespace
}  // namespace kelo::test
