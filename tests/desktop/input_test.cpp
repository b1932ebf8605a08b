// Mouse and keyboard through the desktop commands, checked by the tests' own
// X client on a private Xvfb.
#include "desktop/desktop_rig.hpp"
#include "desktop/key_names.hpp"


namespace kelo::test {
namespace {

using desktop::DesktopKey;
using desktop::NamedKey;
using nlohmann::json;

// Keysyms of the keys the hotkeys press.
constexpr unsigned long XK_Control_L = 0xffe3, XK_Shift_L = 0xffe1, XK_Tab = 0xff09, XK_q = 0x71;

// Covers both outcomes of parse_key_name: a known name in any mix of case, or else the first
// character of the text.
TEST(KeyNames, NamesAndLiteralCharacters) {
  struct Case {
    const char* name;
    DesktopKey key;
  };
  // A text that matches no name falls back to its first code point with its case kept: "Qx" gives
  // Q, "capslock" gives c, and "f13" gives f because the name is unknown. The empty text gives a
  // space.
  const Case cases[] = {
      {"Ctrl", {NamedKey::Control}},     {"CONTROL", {NamedKey::Control}}, {"ctrl", {NamedKey::Control}},
      {"Page_Down", {NamedKey::PageDown}}, {"pageup", {NamedKey::PageUp}},  {"RETURN", {NamedKey::Enter}},
      {"Esc", {NamedKey::Escape}},       {"command", {NamedKey::Meta}},     {"F12", {NamedKey::F12}},
      {"del", {NamedKey::Delete}},
      {"a", {std::nullopt, U'a'}},       {"A", {std::nullopt, U'A'}},       {"capslock", {std::nullopt, U'c'}},
      {"f13", {std::nullopt, U'f'}},     {"", {std::nullopt, U' '}},        {" ", {std::nullopt, U' '}},
      {"+", {std::nullopt, U'+'}},       {"Qx", {std::nullopt, U'Q'}},      {"ö", {std::nullopt, U'ö'}},
      {"日本", {std::nullopt, U'日'}},
  };
  for (const auto& c : cases) {
    auto k = desktop::parse_key_name(c.name);
    EXPECT_EQ(k.named, c.key.named) << c.name;
    // The character matters only when no name matched, so it goes unchecked for named keys.
    if (!c.key.named) EXPECT_EQ(k.ch, c.key.ch) << c.name;
  }
}

struct ButtonCase {
  json button;  // null: left out
  // True leaves the member out of the arguments. False with a null button sends an explicit null,
  // and both must click left.
  bool absent;
  unsigned expected;
};

// Each click lands where asked, with the button the text names exactly.
TEST(DesktopClick, ButtonsAndPositions) {
  DesktopRig rig;
  // The window covers the whole screen so that clicks at the tested positions are delivered to the
  // client.
  rig.client.window(0, 0, 1920, 1080, 0x202020);
  // The match is exact: "Right" differs from "right" in case and falls back to button 1, as does
  // the unknown "double", which also makes a single click.
  const ButtonCase cases[] = {
      {nullptr, true, 1}, {nullptr, false, 1}, {"Right", false, 1}, {"double", false, 1},
      {"middle", false, 2}, {"right", false, 3}, {"left", false, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    rig.client.clear_events();
    // The position moves by one per case, from 100, 200 to 101, 201 and so on, so a click left at
    // the previous place would fail.
    json args = {{"x", 100 + n}, {"y", 200 + n}};
    if (!c.absent) args["button"] = c.button;
    ASSERT_EQ(rig.call("desktop_click", args), (Answer{true, {{"ok", true}}})) << args.dump();
    auto ev = rig.client.events();
    ASSERT_EQ(ev.size(), 2u) << args.dump();
    EXPECT_EQ(ev[0].kind, XInputEvent::ButtonDown);
    EXPECT_EQ(ev[1].kind, XInputEvent::ButtonUp);
    EXPECT_EQ(ev[0].detail, c.expected) << args.dump();
    EXPECT_EQ(ev[0].x, 100 + n);
    EXPECT_EQ(ev[0].y, 200 + n);
    ++n;
  }
  // Off the screen: passed on, and the server keeps the pointer at its edge.
  ASSERT_EQ(rig.call("desktop_click", {{"x", -20}, {"y", 10}}), (Answer{true, {{"ok", true}}}));
  // x goes from -20 to the edge at 0, while y stays at 10.
  EXPECT_EQ(rig.client.pointer(), (std::pair<int, int>{0, 10}));
}

TEST(DesktopClick, FractionsAndWideValuesAreRefusedBeforeAnythingMoves) {
  DesktopRig rig;
  rig.client.window(0, 0, 1920, 1080, 0x202020);
  // Puts the pointer at a known place, which the last check needs to prove that no refused call
  // moved it.
  ASSERT_EQ(rig.call("desktop_click", {{"x", 5}, {"y", 5}}).ok, true);
  rig.client.clear_events();
  // 4294967296 is 2^32, whose low 32 bits are 0: a plain cast would click at x 0 instead of
  // refusing. The text "10" is refused too; it is not converted to a number.
  for (json x : {json(10.5), json(4294967296LL), json("10")}) {
    auto a = rig.call("desktop_click", {{"x", x}, {"y", 10}});
    EXPECT_FALSE(a.ok) << x.dump();
    EXPECT_NE(a.value.get<std::string>().find("invalid args `x` for command `desktop_click`"), std::string::npos)
        << a.value.dump();
  }
  EXPECT_TRUE(rig.client.events().empty());
  EXPECT_EQ(rig.client.pointer(), (std::pair<int, int>{5, 5}));
}

// Positions count from the first monitor, as screenshots do.
TEST(DesktopClick, CountsFromTheFirstMonitor) {
  DesktopRig rig;
  rig.client.window(0, 0, 1920, 1080, 0x202020);
  // The monitor at x 960 carries the flag and counts as the first although it stands second in the
  // list, so x 10 lands at 960 + 10 = 970.
  rig.client.set_monitors({{0, 0, 960, 1080, false}, {960, 0, 960, 1080, true}});
  ASSERT_EQ(rig.call("desktop_click", {{"x", 10}, {"y", 10}}).ok, true);
  auto ev = rig.client.events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0].x, 970);
  EXPECT_EQ(ev[0].y, 10);
}

TEST(DesktopType, TextArrivesInOrderAndTheKeymapIsRestored) {
  DesktopRig rig;
  auto w = rig.client.window(0, 0, 800, 600, 0x202020);
  rig.client.focus(w);
  // Taken before typing, because borrowed keys change the map and the test must find it as it was.
  const auto before = rig.client.keymap();
  const std::string text = "Hello wörld ✓ 日本\n";
  ASSERT_EQ(rig.call("desktop_type_text", {{"text", text}}), (Answer{true, {{"ok", true}}}));
  // A character no key gives goes on a key borrowed for the call. The client
  // reads the keymap when it gets to the event, which may be after the key
  // was given back: it then sees a key without symbols ('?'), never another
  // character.
  const std::string typed = rig.client.typed_text();
  // Two byte offsets are needed, since a '?' takes one byte where the wanted ✓ takes three in
  // UTF-8.
  std::size_t t = 0, e = 0;
  while (t < typed.size() && e < text.size()) {
    std::size_t tu = 0, eu = 0;
    char32_t got = desktop::first_code_point(std::string_view(typed).substr(t), &tu);
    char32_t want = desktop::first_code_point(std::string_view(text).substr(e), &eu);
    EXPECT_TRUE(got == want || (got == U'?' && want > 0x7f)) << "at " << e << " in " << typed;
    t += tu;
    e += eu;
  }
  // The loop stops at the end of the shorter text, so both offsets must be at their ends to rule
  // out lost or extra characters.
  EXPECT_EQ(t, typed.size());
  EXPECT_EQ(e, text.size());
  EXPECT_EQ(rig.client.keymap(), before);
  EXPECT_TRUE(rig.client.keys_down().empty());
  // Nothing to type sends nothing.
  rig.client.clear_events();
  ASSERT_EQ(rig.call("desktop_type_text", {{"text", ""}}), (Answer{true, {{"ok", true}}}));
  EXPECT_TRUE(rig.client.events().empty());
}

// One expected key event. The keysym is the unshifted one: a literal Q is listed as XK_q with
// Shift in the state.
struct KeyStep {
  XInputEvent::Kind kind;
  unsigned long keysym;
  unsigned state;  // modifiers before the event
};

// A wrong count ends this helper before it indexes past the events, but the calling test goes on.
void expect_keys(const std::vector<XInputEvent>& ev, const std::vector<KeyStep>& want) {
  ASSERT_EQ(ev.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(ev[i].kind, want[i].kind) << i;
    EXPECT_EQ(ev[i].base, want[i].keysym) << i;
    // Other modifier bits are masked out, so just Shift and Control are compared.
    EXPECT_EQ(ev[i].state & (kShiftMask | kControlMask), want[i].state) << i;
  }
}

TEST(DesktopHotkey, PressesInOrderAndReleasesInReverse) {
  DesktopRig rig;
  auto w = rig.client.window(0, 0, 800, 600, 0x202020);
  rig.client.focus(w);
  using K = XInputEvent;
  // The mixed case of the names must make no difference to the keys pressed.
  ASSERT_EQ(rig.call("desktop_hotkey", {{"keys", {"CTRL", "Shift", "Tab"}}}), (Answer{true, {{"ok", true}}}));
  expect_keys(rig.client.events(), {{K::KeyDown, XK_Control_L, 0},
                                    {K::KeyDown, XK_Shift_L, kControlMask},
                                    {K::KeyDown, XK_Tab, kControlMask | kShiftMask},
                                    {K::KeyUp, XK_Tab, kControlMask | kShiftMask},
                                    {K::KeyUp, XK_Shift_L, kControlMask | kShiftMask},
                                    {K::KeyUp, XK_Control_L, kControlMask}});
  // Without this the six events of the first hotkey would be counted with those of the next.
  rig.client.clear_events();
  // The literal Q: the q key with Shift added, inside Control.
  ASSERT_EQ(rig.call("desktop_hotkey", {{"keys", {"ctrl", "Q"}}}), (Answer{true, {{"ok", true}}}));
  expect_keys(rig.client.events(), {{K::KeyDown, XK_Control_L, 0},
                                    {K::KeyDown, XK_Shift_L, kControlMask},
                                    {K::KeyDown, XK_q, kControlMask | kShiftMask},
                                    {K::KeyUp, XK_q, kControlMask | kShiftMask},
                                    {K::KeyUp, XK_Shift_L, kControlMask | kShiftMask},
                                    {K::KeyUp, XK_Control_L, kControlMask}});
  EXPECT_TRUE(rig.client.keys_down().empty());
}

TEST(DesktopHotkey, FewerThanTwoKeysFailWithoutTheLock) {
  DesktopRig rig;
  // The test holds the controller's lock until its end. A hotkey that waited for the lock before
  // counting its keys would answer "timeout" after 30 seconds. The cell goes in as a parameter,
  // which the coroutine frame keeps.
  auto held = rig.run([](std::shared_ptr<desktop::DesktopCell> c) -> Task<AsyncMutex::Guard> {
    co_return co_await c->mutex.lock();
  }(rig.cell));
  EXPECT_EQ(rig.call("desktop_hotkey", {{"keys", {"enter"}}}), (Answer{false, "Hotkey requires at least 2 keys"}));
  EXPECT_FALSE(rig.call("desktop_hotkey", {{"keys", {"ctrl", 7}}}).ok);
}

// A failure part-way leaves no key down: what was pressed is released, last
// first, and the first error is the answer.
TEST(DesktopHotkey, AFailureReleasesWhatWasPressed) {
  // The failing operation never reaches the display, so the events are the presses before it plus
  // their releases. Failing at 2 leaves Control down and up, 2 events; failing at 3 leaves Control
  // and Shift down, then Shift and Control up, 4 events.
  struct Case {
    int fail_at;  // 1 Control, 2 Shift, 3 the click of T
    std::size_t events;
  };
  for (const Case c : {Case{2, 2}, Case{3, 4}}) {
    DesktopRig rig;
    auto w = rig.client.window(0, 0, 800, 600, 0x202020);
    rig.client.focus(w);
    // Has to come before the call, since it swaps in a new controller and starts the count at
    // zero.
    rig.fail_at(c.fail_at);
    EXPECT_EQ(rig.call("desktop_hotkey", {{"keys", {"ctrl", "shift", "T"}}}),
              (Answer{false, FailingBackend::kInjected}));
    EXPECT_TRUE(rig.client.keys_down().empty()) << c.fail_at;
    auto ev = rig.client.events();
    EXPECT_EQ(ev.size(), c.events) << c.fail_at;
    // The last event must be a release.
    if (!ev.empty()) EXPECT_EQ(ev.back().kind, XInputEvent::KeyUp);
  }
}

TEST(DesktopInput, CommandsNeedTheState) {
  Xvfb xvfb;
  TestRuntime rt;
  // Nothing is put under management here, so the commands are found by name but have no controller
  // to work on.
  auto states = std::make_shared<StateRegistry>();
  Dispatcher d(rt.rt.executor(), states);
  commands::register_desktop_commands(d);
  for (const char* name : {"desktop_click", "desktop_automation_status", "desktop_clipboard_read"}) {
    std::promise<Answer> p;
    auto f = p.get_future();
    CommandCall c{name, {{"x", 1}, {"y", 1}}, Resolver([&p](bool ok, json v) { p.set_value({ok, v}); })};
    // Dispatch itself succeeds; the missing state comes back through the resolver as an error that
    // names the command.
    ASSERT_TRUE(d.dispatch(c));
    auto a = f.get();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, state_not_managed("state", name)) << name;
  }
}

}  // namespace
}  // namespace kelo::test
