// The CLIPBOARD both ways with another client, INCR included.
#include "desktop/desktop_rig.hpp"
#include "support/async.hpp"

namespace kelo::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The tests compare this text and the next one whole with the error that desktop_clipboard_read
// answers, so a change in wording there fails them.
const char* kEmpty = "The clipboard contents were not available in the requested format or the clipboard is empty.";
const char* kHeld = "The native clipboard is not accessible due to being held by another party.";

// Grows past 1 MiB (1u << 20 bytes) so that the transfer is big enough for INCR. A line ends with
// the length of the text before it, 0 for the first, so no two lines are equal and a lost or
// swapped chunk shows in the comparison.
std::string big_text() {
  std::string s;
  const std::string line = "Zeile 1 — 日本語 ✓ ";
  while (s.size() < (1u << 20)) s += line + std::to_string(s.size()) + "\n";
  return s;
}

TEST(DesktopClipboard, AnotherClientReadsWhatKeloWrote) {
  DesktopRig rig;
  for (const std::string& text : {std::string("one line"), std::string("zwei\nΓραμμές\n日本語 ✓\r\n"), big_text()}) {
    ASSERT_EQ(rig.call("desktop_clipboard_write", {{"text", text}}), (Answer{true, {{"ok", true}}}));
    auto got = rig.client.read_clipboard();
    ASSERT_TRUE(got.has_value()) << text.size();
    EXPECT_EQ(*got, text) << text.size();
    // And Kelo reads its own.
    EXPECT_EQ(rig.call("desktop_clipboard_read"), (Answer{true, {{"text", text}}}));
  }
  EXPECT_FALSE(rig.call("desktop_clipboard_write", {{"text", 5}}).ok);
}

TEST(DesktopClipboard, KeloReadsAForeignOwner) {
  DesktopRig rig;
  // Kelo owns the selection first, so a read that answered from its own copy would give "ours" and
  // fail below.
  ASSERT_EQ(rig.call("desktop_clipboard_write", {{"text", "ours"}}).ok, true);
  for (const std::string& text : {std::string("zwei\nΓραμμές\n日本語 ✓"), big_text()}) {
    rig.client.own_clipboard(text);
    EXPECT_EQ(rig.call("desktop_clipboard_read"), (Answer{true, {{"text", text}}})) << text.size();
  }
}

TEST(DesktopClipboard, NoOwnerAndImageOnlyAreNotText) {
  DesktopRig rig;
  // This read has to come before own_clipboard, while the fresh display still has no owner.
  EXPECT_EQ(rig.call("desktop_clipboard_read"), (Answer{false, kEmpty}));
  rig.client.own_clipboard("", OwnerMode::ImageOnly);
  EXPECT_EQ(rig.call("desktop_clipboard_read"), (Answer{false, kEmpty}));
}

// An owner that never answers holds the read for two seconds of the clock;
// a later read still works.
TEST(DesktopClipboard, ASilentOwnerIsHeldByAnotherParty) {
  DesktopRig rig;
  rig.client.own_clipboard("never sent", OwnerMode::Silent);
  auto fut = rig.start("desktop_clipboard_read");
  // The clock may move only once the read has set its timer; advancing earlier could leave the
  // deadline 1999 ms too late.
  ASSERT_TRUE(eventually([&] { return rig.clock->pending_timers() == 1; }));
  rig.clock->advance(1999ms);
  // The 50 ms are real time, a chance for an answer given too early to show up.
  EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout);
  rig.clock->advance(1ms);
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fut.get(), (Answer{false, kHeld}));
  rig.client.own_clipboard("now");
  EXPECT_EQ(rig.call("desktop_clipboard_read"), (Answer{true, {{"text", "now"}}}));
}

}  // namespace
}  // namespace kelo::test
