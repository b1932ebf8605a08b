// The X11 desktop. Xlib is not thread-safe, so one thread owns the display:
// it runs the posted operations in order and, between them, serves the
// requests other clients make of the clipboard we own. Run-time threads only
// post work and wait for its answer.
#include "platform/x11_desktop.hpp"

#include "core/channels.hpp"
#include "core/logging.hpp"
#include "desktop/key_names.hpp"
#include "platform/x11_desktop_data.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
// Xlib's macro would hide the code base's own Status.
#undef Status

namespace kelo::platform {

using desktop::DesktopKey;
using desktop::KeyAction;
using desktop::Monitor;
using desktop::MouseButton;
using desktop::NamedKey;
using desktop::RgbaImage;
using desktop::WindowRect;

namespace x11_desktop_detail {

constexpr const char* kLost = "X display connection lost";
// Used both when taking the clipboard fails and when its owner does not answer within
// kClipboardWait.
constexpr const char* kHeld = "The native clipboard is not accessible due to being held by another party.";
constexpr const char* kEmpty =
    "The clipboard contents were not available in the requested format or the clipboard is empty.";
constexpr auto kClipboardWait = std::chrono::seconds(2);
// Texts above this go out in INCR chunks of this size.
constexpr std::size_t kIncrChunk = 64 * 1024;

// Each display's calls run on its own thread, so the last X error belongs to
// the thread that caused it.
thread_local std::string t_x_error;
// Set on the thread that currently makes our display's calls. The error handlers compare it with
// the display they are given to tell our errors from those of other connections.
thread_local Display* t_display = nullptr;

// Handlers installed before ours (the window's toolkit) keep their displays.
XErrorHandler g_previous_error = nullptr;
XIOErrorHandler g_previous_io_error = nullptr;

// Xlib calls this while it reads from the connection, which may be well after the request that
// failed. It must not make requests of its own, so it only records the text for synced() or
// another check to pick up.
int on_x_error(Display* dpy, XErrorEvent* e) {
  if (dpy != t_display) return g_previous_error ? g_previous_error(dpy, e) : 0;
  char text[256] = {0};
  XGetErrorText(dpy, e->error_code, text, sizeof text);
  // The first error is kept, since later ones may merely follow from it. The text stays until a
  // check takes it or the next job clears it.
  if (t_x_error.empty()) {
    t_x_error = fmt::format("X error: {} (request {}.{})", text, int(e->request_code), int(e->minor_code));
  }
  return 0;
}

// Xlib's default prints and the default exit handler ends the process; a
// lost display of ours instead fails the calls until the controller
// reconnects.
int on_io_error(Display* dpy) {
  if (dpy != t_display && g_previous_io_error) return g_previous_io_error(dpy);
  // Returning is not the end of it: Xlib next calls the exit handler that init() set for this
  // display.
  return 0;
}

// Stands in for Xlib's exit() on our display. Because it returns, the Xlib call in progress
// returns too, with nothing useful, so callers must look at lost_ before they believe a result.
void on_io_error_exit(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

void install_handlers_once() {
  static std::once_flag once;
  // Once only: a second installation would save our own handlers as the previous ones, and they
  // would then call themselves without end for a foreign display.
  std::call_once(once, [] {
    XInitThreads();
    g_previous_error = XSetErrorHandler(on_x_error);
    g_previous_io_error = XSetIOErrorHandler(on_io_error);
  });
}

unsigned long keysym_of(const DesktopKey& k) {
  if (!k.named) return keysym_of_char(k.ch);
  switch (*k.named) {
    case NamedKey::Up: return XK_Up;
    case NamedKey::Down: return XK_Down;
    case NamedKey::Left: return XK_Left;
    case NamedKey::Right: return XK_Right;
    case NamedKey::Home: return XK_Home;
    case NamedKey::End: return XK_End;
    case NamedKey::PageUp: return XK_Page_Up;
    case NamedKey::PageDown: return XK_Page_Down;
    case NamedKey::Tab: return XK_Tab;
    case NamedKey::Escape: return XK_Escape;
    case NamedKey::Enter: return XK_Return;
    case NamedKey::Space: return XK_space;
    case NamedKey::Backspace: return XK_BackSpace;
    case NamedKey::Delete: return XK_Delete;
    case NamedKey::Shift: return XK_Shift_L;
    case NamedKey::Control: return XK_Control_L;
    case NamedKey::Alt: return XK_Alt_L;
    case NamedKey::Meta: return XK_Super_L;
    // The keys not listed above are the function keys. This relies on NamedKey numbering them in
    // sequence from F1, as the X keysyms do: F5 lies 4 after F1, giving XK_F1 + 4, which is XK_F5.
    default: return XK_F1 + (static_cast<int>(*k.named) - static_cast<int>(NamedKey::F1));
  }
}

// Where a keysym sits: its keycode, whether Shift selects it, and whether the
// keycode was remapped for it (to be restored afterwards).
struct KeyPlace {
  KeyCode code = 0;
  bool shift = false;
  // When true, the keycode is also in a list of spares, and restore_spares() must empty it again.
  bool spare = false;
};

// One connection to an X server with the thread that owns it. The public operations may be awaited
// elsewhere, but they only post jobs; the members without a lock belong to the desktop thread once
// start() has run.
class X11Desktop final : public desktop::DesktopBackend {
 public:
  X11Desktop(Display* dpy, std::shared_ptr<Clock> clock) : dpy_(dpy), clock_(std::move(clock)), xfd_(ctx_) {}
  ~X11Desktop() override;

  // On the calling thread, before the desktop thread starts.
  Status init();
  // To be called once, after init() has succeeded.
  void start();

  bool available() const override { return true; }
  std::string label() const override { return "XTest+XGetImage"; }
  bool lost() const override { return lost_.load(); }

  Task<Status> move_pointer(std::int32_t x, std::int32_t y) override;
  Task<Status> button(MouseButton b, KeyAction a) override;
  Task<Status> key(DesktopKey k, KeyAction a) override;
  Task<Status> type_text(std::string utf8) override;
  Task<Result<std::vector<Monitor>>> monitors() override;
  Task<Result<RgbaImage>> capture(Monitor m) override;
  Task<Result<std::optional<WindowRect>>> foreground_window() override;
  Task<Result<std::string>> clipboard_read() override;
  Task<Status> clipboard_write(std::string utf8) override;

 private:
  // Runs `fn` on the desktop thread and answers its result. Callers name
  // their lambda first: g++ 12 destroys one written inside a co_await
  // expression twice.
  template <class T, class F>
  Task<Result<T>> on_thread(F fn);

  // The error of the calls since the last check, after a round trip.
  Status synced();
  Status fake_key(KeyCode code, bool down);
  Result<std::vector<Monitor>> list_monitors();
  void load_keymap();
  Result<KeyPlace> place_of(unsigned long keysym, std::vector<KeyCode>& spares_in_use);
  void restore_spares(std::vector<KeyCode>& spares);
  Status press_place(const KeyPlace& p);
  Status release_place(const KeyPlace& p);
  Result<std::optional<WindowRect>> active_rect();
  bool live_window(Window w);
  // A format-32 property of another client's window, when it has the type.
  LongProperty long_property(Window w, Atom property, Atom type, long count);
  // Filled anew by each long_property() call, whose result is built from it; finish with one
  // result before asking for the next.
  std::vector<unsigned long> property_items_;

  void watch();
  void drain_events();
  void handle(XEvent& ev);
  void serve_request(const XSelectionRequestEvent& req);
  void continue_outgoing(Window requestor, Atom property);
  void on_selection_notify(const XSelectionEvent& ev);
  void on_incoming_chunk();
  struct Reply {
    Atom type = 0;
    int format = 0;
    std::string bytes;
  };
  // Reads and deletes the property the owner answered in.
  std::optional<Reply> take_reply();
  // Ends the read on bad data or once the text is complete.
  void continue_read(bool good);
  void finish_read(Result<std::string> r);
  void fail_all_lost();
  void shutdown_on_thread();

  Display* dpy_;
  std::shared_ptr<Clock> clock_;
  // Declared before work_ and xfd_, which are built on it, so that it is destroyed after them.
  asio::io_context ctx_;
  // Keeps ctx_.run() going while nothing is queued; the destructor drops it to let the loop end.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  // Watches the display's socket without owning it. It is released before XCloseDisplay(), which
  // closes the descriptor itself.
  asio::posix::stream_descriptor xfd_;
  std::thread thread_;
  // Atomic because callers ask lost() from other threads. Nothing sets it back, so a lost backend
  // stays lost.
  std::atomic<bool> lost_{false};

  Window root_ = 0;
  Window owner_ = 0;  // the hidden window that owns CLIPBOARD and receives replies
  Atom clipboard_ = 0, utf8_ = 0, targets_ = 0, incr_ = 0, reply_prop_ = 0, active_ = 0, extents_ = 0, text_ = 0;
  bool has_randr_ = false;

  // Keyboard map as last read: `per_` keysyms for each code from `min_code_`.
  int min_code_ = 8, max_code_ = 255, per_ = 0;
  // Symbol l of keycode c sits at (c - min_code_) * per_ + l. With min_code_ 8 and 7 symbols per
  // code, level 1 of keycode 38 is at 30 * 7 + 1 = 211. Loans of spare keys are written here as
  // well as to the server.
  std::vector<KeySym> map_;
  KeyCode shift_code_ = 0;
  // Keys a hotkey holds down, with how they were pressed.
  std::map<unsigned long, KeyPlace> held_;
  // Spare keys lent to held keys; they go back once no key is held.
  std::vector<KeyCode> held_spares_;

  // The clipboard text we own.
  std::string owned_;
  bool owning_ = false;
  // Our INCR transfers to other clients, by (requestor, property).
  struct Outgoing {
    OutgoingTransfer data;
    Atom type = 0;
  };
  // An entry lives from the INCR announcement until its last chunk is written or the display is
  // lost.
  std::map<std::pair<Window, Atom>, Outgoing> outgoing_;
  // The read waiting for the owner's answer.
  struct PendingRead {
    std::uint64_t serial = 0;
    OneShotSender<Result<std::string>> done;
    SelectionAssembler text;
    // The format asked for last, UTF8_STRING first and then STRING. It also decides how the
    // finished bytes are decoded.
    Atom target = 0;
  };
  std::optional<PendingRead> read_;
  // Numbers the reads, so that a caller whose wait ran out forgets its own read and not a newer
  // one.
  std::uint64_t read_serial_ = 0;
};

// Carries a call from a coroutine to the desktop thread and its answer back through a one-shot
// channel. Jobs run one at a time in the order posted, so `fn` may use the desktop thread's
// members without a lock. A job dropped before it answers ends the wait with kLost.
template <class T, class F>
Task<Result<T>> X11Desktop::on_thread(F fn) {
  auto [tx, rx] = make_oneshot<Result<T>>();
  auto job = [this, fn = std::move(fn), tx = std::move(tx)]() mutable {
    if (lost_.load()) {
      tx.send(Result<T>(Error{kLost}));
      return;
    }
    // Serving events between jobs may have left an error that is not this call's.
    t_x_error.clear();
    Result<T> r = fn();
    // A result gained while the connection broke may rest on calls that did nothing, so success is
    // turned into an error.
    if (lost_.load() && r) r = Result<T>(Error{kLost});
    tx.send(std::move(r));
    // The calls in `fn` may have moved events from the socket into Xlib's queue, where the wait on
    // the socket cannot see them. Without this, another client's clipboard request could lie there
    // until more data arrives.
    drain_events();
  };
  asio::post(ctx_, std::move(job));
  auto v = co_await rx.recv();
  if (!v) co_return Error{kLost};
  co_return std::move(*v);
}

Status X11Desktop::synced() {
  // Requests are buffered and their errors come later. The round trip makes the server handle
  // everything sent so far, so any error has reached on_x_error() before the text is checked.
  XSync(dpy_, False);
  if (lost_.load()) return Error{kLost};
  if (!t_x_error.empty()) return Error{std::exchange(t_x_error, {})};
  return ok();
}

Status X11Desktop::init() {
  // Until the desktop thread takes over, the opening thread makes the calls.
  t_display = dpy_;
  // Must come before the first request: until then, a broken connection would end the whole
  // process.
  XSetIOErrorExitHandler(dpy_, on_io_error_exit, &lost_);
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy_, &ev, &err, &major, &minor)) return Error{"The X display lacks the XTEST extension"};
  has_randr_ = XRRQueryExtension(dpy_, &ev, &err) != 0;
  root_ = DefaultRootWindow(dpy_);
  XSetWindowAttributes attrs{};
  // An INCR transfer announces each chunk by a property change on this window; without the mask,
  // large texts would never get past the marker.
  attrs.event_mask = PropertyChangeMask;
  owner_ = XCreateWindow(dpy_, root_, -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, CWEventMask, &attrs);
  clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
  utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
  targets_ = XInternAtom(dpy_, "TARGETS", False);
  incr_ = XInternAtom(dpy_, "INCR", False);
  text_ = XInternAtom(dpy_, "TEXT", False);
  reply_prop_ = XInternAtom(dpy_, "KELO_SELECTION", False);
  active_ = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False);
  extents_ = XInternAtom(dpy_, "_NET_FRAME_EXTENTS", False);
  XDisplayKeycodes(dpy_, &min_code_, &max_code_);
  shift_code_ = XKeysymToKeycode(dpy_, XK_Shift_L);
  t_x_error.clear();
  Status s = synced();
  // Ends this thread's turn with the display. The desktop thread claims it in start(), and two
  // threads must not use it at once.
  t_display = nullptr;
  return s;
}

void X11Desktop::start() {
  xfd_.assign(ConnectionNumber(dpy_));
  work_.emplace(ctx_.get_executor());
  // Both the work guard and the first wait are in place before the thread starts, so run() finds
  // work at once and these members are not touched from two threads.
  watch();
  thread_ = std::thread([this] {
    t_display = dpy_;
    ctx_.run();
  });
}

X11Desktop::~X11Desktop() {
  // A running desktop thread must close the display itself, so the closing is posted behind the
  // jobs already queued, and the join waits for all of them. Without a thread, as after a failed
  // init(), the calling thread closes it.
  if (thread_.joinable()) {
    asio::post(ctx_, [this] { shutdown_on_thread(); });
    work_.reset();
    thread_.join();
  } else {
    if (xfd_.is_open()) xfd_.release();
    t_display = dpy_;
    XCloseDisplay(dpy_);
    t_display = nullptr;
  }
}

void X11Desktop::shutdown_on_thread() {
  if (read_) read_.reset();  // its waiter sees the sender gone
  boost::system::error_code ec;
  // The cancelled wait completes with an error, so watch() does not arm it again and run() can
  // return.
  xfd_.cancel(ec);
  xfd_.release();
  if (!lost_.load() && owner_) XDestroyWindow(dpy_, owner_);
  XCloseDisplay(dpy_);
}

void X11Desktop::watch() {
  if (lost_.load()) return;
  // One wait at a time: each completion drains the events and arms the next. After a loss it is
  // not armed again, since the dead socket would stay readable and the loop would spin; later jobs
  // still run and answer kLost.
  xfd_.async_wait(asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& ec) {
    if (ec) return;
    drain_events();
    if (lost_.load()) {
      fail_all_lost();
      return;
    }
    watch();
  });
}

void X11Desktop::drain_events() {
  // XPending reads what has arrived; after a lost connection it returns at
  // once through the error handlers.
  while (!lost_.load() && XPending(dpy_) > 0) {
    XEvent ev;
    XNextEvent(dpy_, &ev);
    handle(ev);
  }
  if (lost_.load()) fail_all_lost();
}

void X11Desktop::fail_all_lost() {
  // Answers the waiting reader at once instead of letting it run into its timeout.
  if (read_) finish_read(Error{kLost});
  outgoing_.clear();
}

void X11Desktop::handle(XEvent& ev) {
  switch (ev.type) {
    case SelectionRequest:
      serve_request(ev.xselectionrequest);
      break;
    case SelectionClear:
      if (ev.xselectionclear.window == owner_ && ev.xselectionclear.selection == clipboard_) {
        // Another client has taken the clipboard, so our text is no longer the answer to anyone
        // and its memory is freed.
        owning_ = false;
        owned_.clear();
      }
      break;
    case SelectionNotify:
      on_selection_notify(ev.xselection);
      break;
    case PropertyNotify:
      // Property changes serve both directions of INCR. A new value on our reply property is a
      // chunk for us; a deletion may mean that a requestor took our last chunk and wants the next.
      // Deletions that belong to no transfer are ignored by continue_outgoing().
      if (ev.xproperty.window == owner_ && ev.xproperty.atom == reply_prop_ && ev.xproperty.state == PropertyNewValue) {
        on_incoming_chunk();
      } else if (ev.xproperty.state == PropertyDelete) {
        continue_outgoing(ev.xproperty.window, ev.xproperty.atom);
      }
      break;
    default:
      break;
  }
}

// ---- input ----------------------------------------------------------------

Result<std::vector<Monitor>> X11Desktop::list_monitors() {
  std::vector<Monitor> out;
  if (has_randr_) {
    int n = 0;
    // True asks for active monitors only.
    XRRMonitorInfo* info = XRRGetMonitors(dpy_, root_, True, &n);
    if (info) {
      for (int i = 0; i < n; ++i) {
        Monitor m{info[i].x, info[i].y, static_cast<std::uint32_t>(std::max(info[i].width, 0)),
                  static_cast<std::uint32_t>(std::max(info[i].height, 0))};
        if (m.width == 0 || m.height == 0) continue;
        // The primary monitor first, the others in the server's order.
        if (info[i].primary) {
          out.insert(out.begin(), m);
        } else {
          out.push_back(m);
        }
      }
      XRRFreeMonitors(info);
    }
  }
  // No XSync is needed: XRRGetMonitors() waits for its reply, so its error has already arrived.
  if (!t_x_error.empty()) return Error{std::exchange(t_x_error, {})};
  // Only a server without RandR gets the whole screen as its one monitor. With RandR an empty list
  // stays empty, and callers must cope with that.
  if (out.empty() && !has_randr_) {
    Screen* s = DefaultScreenOfDisplay(dpy_);
    out.push_back(Monitor{0, 0, static_cast<std::uint32_t>(WidthOfScreen(s)), static_cast<std::uint32_t>(HeightOfScreen(s))});
  }
  return out;
}

Task<Status> X11Desktop::move_pointer(std::int32_t x, std::int32_t y) {
  auto work = [this, x, y]() -> Status {
    // Positions count from the first monitor, as screenshots do.
    auto list = list_monitors();
    if (!list) return Error{list.error()};
    // With the first monitor at x = 1920, a requested x of 10 becomes 1930 on the root window. The
    // sum is taken in 64 bits, so it cannot overflow before it is clamped to int.
    std::int64_t ox = list->empty() ? 0 : list->front().x;
    std::int64_t oy = list->empty() ? 0 : list->front().y;
    auto clamp = [](std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX)); };
    // Screen -1 stands for the one the pointer is on.
    XTestFakeMotionEvent(dpy_, -1, clamp(x + ox), clamp(y + oy), CurrentTime);
    return synced();
  };
  co_return co_await on_thread<void>(std::move(work));
}

Task<Status> X11Desktop::button(MouseButton b, KeyAction a) {
  auto work = [this, b, a]() -> Status {
    // X numbers the buttons 1 left, 2 middle, 3 right.
    unsigned n = b == MouseButton::Left ? 1 : b == MouseButton::Middle ? 2 : 3;
    // A click is neither Press nor Release, so it passes both tests and sends down, then up. If
    // down fails, up is not sent.
    if (a != KeyAction::Release) {
      XTestFakeButtonEvent(dpy_, n, True, CurrentTime);
      if (Status s = synced(); !s) return s;
    }
    if (a != KeyAction::Press) {
      XTestFakeButtonEvent(dpy_, n, False, CurrentTime);
      return synced();
    }
    return ok();
  };
  co_return co_await on_thread<void>(std::move(work));
}

void X11Desktop::load_keymap() {
  int count = max_code_ - min_code_ + 1;
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(min_code_), count, &per);
  map_.clear();
  // Stays 0 when the map cannot be read; place_of() then reports an error instead of indexing an
  // empty map.
  per_ = 0;
  if (!syms) return;
  per_ = per;
  map_.assign(syms, syms + std::size_t(count) * per);
  XFree(syms);
}

Result<KeyPlace> X11Desktop::place_of(unsigned long keysym, std::vector<KeyCode>& spares_in_use) {
  const int count = max_code_ - min_code_ + 1;
  if (per_ > 0) {
    // Levels are the outer loop, so a key that gives the symbol without Shift wins over any that
    // needs it. For a key with 'a' and 'A', the search for 'A' ends at level 1 with `shift` set.
    // Higher levels need other modifiers, which press_place() does not press.
    for (int level = 0; level < std::min(per_, 2); ++level) {
      for (int i = 0; i < count; ++i) {
        if (map_[std::size_t(i) * per_ + level] == keysym) {
          return KeyPlace{static_cast<KeyCode>(min_code_ + i), level == 1, false};
        }
      }
    }
  }
  // No key gives it: borrow a key without symbols for this call.
  for (int i = count - 1; i >= 0 && per_ > 0; --i) {
    auto code = static_cast<KeyCode>(min_code_ + i);
    bool empty = true;
    for (int l = 0; l < per_ && empty; ++l) empty = map_[std::size_t(i) * per_ + l] == NoSymbol;
    if (!empty || std::find(spares_in_use.begin(), spares_in_use.end(), code) != spares_in_use.end()) continue;
    std::vector<KeySym> syms(std::size_t(per_), NoSymbol);
    syms[0] = keysym;
    // The same symbol on both levels makes the result independent of Shift.
    if (per_ > 1) syms[1] = keysym;
    XChangeKeyboardMapping(dpy_, code, per_, syms.data(), 1);
    if (Status s = synced(); !s) return Error{s.error()};
    // Our copy must follow the server's, or the next search would take this key for empty.
    std::copy(syms.begin(), syms.end(), map_.begin() + std::ptrdiff_t(i) * per_);
    spares_in_use.push_back(code);
    return KeyPlace{code, false, true};
  }
  return Error{fmt::format("No key can produce the keysym 0x{:x}", keysym)};
}

void X11Desktop::restore_spares(std::vector<KeyCode>& spares) {
  if (spares.empty() || per_ <= 0 || lost_.load()) {
    spares.clear();
    return;
  }
  // NoSymbol on every level is exactly the state place_of() required before lending the key, so
  // nothing else has to be remembered.
  std::vector<KeySym> none(std::size_t(per_), NoSymbol);
  for (KeyCode code : spares) {
    XChangeKeyboardMapping(dpy_, code, per_, none.data(), 1);
    std::copy(none.begin(), none.end(), map_.begin() + std::ptrdiff_t(code - min_code_) * per_);
  }
  spares.clear();
  XSync(dpy_, False);
}

Status X11Desktop::fake_key(KeyCode code, bool down) {
  XTestFakeKeyEvent(dpy_, code, down ? True : False, CurrentTime);
  return synced();
}

Status X11Desktop::press_place(const KeyPlace& p) {
  if (p.shift && shift_code_) {
    if (Status s = fake_key(shift_code_, true); !s) return s;
  }
  // Shift is already down here and stays down for release_place() to lift, so the receiver reads
  // the key at its shifted level.
  Status s = fake_key(p.code, true);
  if (!s && p.shift && shift_code_) {
    // Shift is let go again; should that fail too, Shift may stay down on the
    // user's keyboard, and the error says so.
    if (Status u = fake_key(shift_code_, false); !u) return Error{s.error() + "; Shift stays pressed: " + u.error()};
  }
  return s;
}

// Lifts the key before Shift, the reverse of pressing. Shift is let go even when the key's release
// failed, and the first error is the one returned.
Status X11Desktop::release_place(const KeyPlace& p) {
  Status s = fake_key(p.code, false);
  if (p.shift && shift_code_) {
    Status u = fake_key(shift_code_, false);
    if (s && !u) s = u;
  }
  return s;
}

Task<Status> X11Desktop::key(DesktopKey k, KeyAction a) {
  auto work = [this, k, a]() -> Status {
    const unsigned long sym = keysym_of(k);
    if (a == KeyAction::Release) {
      auto it = held_.find(sym);
      // Releasing a key that is not held here counts as success, so a repeated release does no
      // harm.
      if (it == held_.end()) return ok();
      // The place noted at the press is used, not a new search: the layout may have changed since,
      // and the release must reach the same keycode.
      KeyPlace p = it->second;
      held_.erase(it);
      Status s = release_place(p);
      // Other held keys may still sit on lent keycodes, so the spares go back only when the last
      // one is up.
      if (held_.empty()) restore_spares(held_spares_);
      return s;
    }
    load_keymap();
    std::vector<KeyCode> spares;
    // A Press borrows into held_spares_, which outlasts this call; a Click borrows into the local
    // list, given back below.
    auto place = place_of(sym, a == KeyAction::Press ? held_spares_ : spares);
    if (!place) return Error{place.error()};
    Status s = press_place(*place);
    if (s && a == KeyAction::Click) s = release_place(*place);
    if (a == KeyAction::Press && s) held_[sym] = *place;
    restore_spares(spares);
    // Covers a press that failed after borrowing: with no key held, no later release would give
    // the spare back.
    if (held_.empty()) restore_spares(held_spares_);
    return s;
  };
  co_return co_await on_thread<void>(std::move(work));
}

Task<Status> X11Desktop::type_text(std::string utf8) {
  auto work = [this, text = std::move(utf8)]() -> Status {
    if (text.empty()) return ok();
    load_keymap();
    std::vector<unsigned long> syms;
    for (std::size_t i = 0; i < text.size();) {
      std::size_t used = 0;
      syms.push_back(keysym_of_char(desktop::first_code_point(std::string_view(text).substr(i), &used)));
      // Moves on by at least one byte, so a decoder that consumed nothing cannot stall the loop.
      i += used ? used : 1;
    }
    // Keys are lent for the missing characters before the first one is
    // typed, so that other clients hold the new map when the keys arrive.
    std::vector<KeyCode> spares;
    // One place per distinct character, so a repeated letter does not use up a second spare key.
    std::map<unsigned long, KeyPlace> places;
    for (unsigned long sym : syms) {
      if (places.contains(sym)) continue;
      auto place = place_of(sym, spares);
      if (!place) break;  // out of spare keys: the rest is lent as it comes
      places[sym] = *place;
    }
    Status result;
    for (unsigned long sym : syms) {
      auto known = places.find(sym);
      KeyPlace p;
      if (known != places.end()) {
        p = known->second;
      } else {
        // Every spare key is lent out: give them back and lend anew.
        restore_spares(spares);
        // Those places point to keycodes that have just been emptied. With two spare keys and
        // three missing characters, the first two are lent at the start; at the third, both are
        // given back and one is lent to it.
        std::erase_if(places, [](const auto& e) { return e.second.spare; });
        auto place = place_of(sym, spares);
        if (!place) {
          result = Error{place.error()};
          break;
        }
        p = places[sym] = *place;
      }
      result = press_place(p);
      if (result) result = release_place(p);
      if (!result) break;
    }
    // Reached on success and on failure alike, so no lent key stays behind in the user's keyboard
    // map.
    restore_spares(spares);
    return result;
  };
  co_return co_await on_thread<void>(std::move(work));
}

// ---- capture ----------------------------------------------------------------

Task<Result<std::vector<Monitor>>> X11Desktop::monitors() {
  auto work = [this] { return list_monitors(); };
  co_return co_await on_thread<std::vector<Monitor>>(std::move(work));
}

namespace {
// The position of the lowest set bit: 0xff00 gives 8, and an empty mask gives 0.
int mask_shift(unsigned long mask) {
  int s = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++s;
  }
  return s;
}
}  // namespace

Task<Result<RgbaImage>> X11Desktop::capture(Monitor m) {
  auto work = [this, m]() -> Result<RgbaImage> {
    // The server refuses a rectangle that reaches outside the root window, which gives a null
    // image and an X error. A monitor list gone stale after a resolution change can cause this.
    XImage* img = XGetImage(dpy_, root_, m.x, m.y, m.width, m.height, AllPlanes, ZPixmap);
    if (!img) {
      XSync(dpy_, False);
      return Error{t_x_error.empty() ? std::string("XGetImage returned no image") : std::exchange(t_x_error, {})};
    }
    RgbaImage out;
    out.width = static_cast<std::uint32_t>(img->width);
    out.height = static_cast<std::uint32_t>(img->height);
    // Four bytes a pixel in the order red, green, blue, alpha, without padding: 1920 x 1080 needs
    // 8294400 bytes.
    out.pixels.resize(std::size_t(out.width) * out.height * 4);
    const int rs = mask_shift(img->red_mask), gs = mask_shift(img->green_mask), bs = mask_shift(img->blue_mask);
    std::uint8_t* o = out.pixels.data();
    // The usual 32-bit layout holds blue, green, red and an unused byte in memory, so it is copied
    // directly. Other layouts take the slower way through XGetPixel() below.
    if (img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xff0000 &&
        img->green_mask == 0xff00 && img->blue_mask == 0xff) {
      for (int y = 0; y < img->height; ++y) {
        // Rows may be padded, so each one starts at a multiple of bytes_per_line rather than where
        // the last pixel ended.
        const auto* row = reinterpret_cast<const std::uint8_t*>(img->data + std::ptrdiff_t(y) * img->bytes_per_line);
        for (int x = 0; x < img->width; ++x, o += 4) {
          o[0] = row[x * 4 + 2];
          o[1] = row[x * 4 + 1];
          o[2] = row[x * 4];
          o[3] = 255;
        }
      }
    } else {
      // Stretches a channel of any width to 0-255. A red mask of 0xf800 has shift 11 and maximum
      // 31, so 31 becomes 255 and 16 becomes 16 * 255 / 31 = 131. A zero mask gives 0 instead of a
      // division by zero.
      auto scale = [](unsigned long v, unsigned long mask, int shift) -> std::uint8_t {
        unsigned long max = mask >> shift;
        return max ? static_cast<std::uint8_t>(((v & mask) >> shift) * 255 / max) : 0;
      };
      for (int y = 0; y < img->height; ++y) {
        for (int x = 0; x < img->width; ++x, o += 4) {
          unsigned long px = XGetPixel(img, x, y);
          o[0] = scale(px, img->red_mask, rs);
          o[1] = scale(px, img->green_mask, gs);
          o[2] = scale(px, img->blue_mask, bs);
          o[3] = 255;
        }
      }
    }
    XDestroyImage(img);
    return out;
  };
  co_return co_await on_thread<RgbaImage>(std::move(work));
}

// Asks for the window's attributes just to see whether the server still knows it. A dead window is
// an expected answer, so its error is wiped and does not reach the caller's next synced().
bool X11Desktop::live_window(Window w) {
  XWindowAttributes a;
  t_x_error.clear();
  const bool got = XGetWindowAttributes(dpy_, w, &a) != 0;
  XSync(dpy_, False);
  bool alive = got && t_x_error.empty() && !lost_.load();
  t_x_error.clear();
  return alive;
}

LongProperty X11Desktop::long_property(Window w, Atom property, Atom type, long count) {
  property_items_.clear();
  Atom got = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy_, w, property, 0, count, False, type, &got, &format, &n, &after, &data) == Success && data) {
    if (got == type && format == 32) {
      // Xlib hands out 32-bit items as C longs, which take eight bytes each on 64-bit Linux;
      // reading them as 32-bit integers would give wrong values.
      const auto* items = reinterpret_cast<const unsigned long*>(data);
      property_items_.assign(items, items + n);
    }
    XFree(data);
  }
  t_x_error.clear();  // a window gone meanwhile simply has no property
  return LongProperty{property_items_.empty() ? 0 : 32, property_items_};
}

Result<std::optional<WindowRect>> X11Desktop::active_rect() {
  Window target = 0;
  // The window manager's word comes first. The property can still name a window that has just
  // closed, hence the liveness check; when it fails, the input focus is used instead.
  if (auto w = window_from_property(long_property(root_, active_, XA_WINDOW, 1)); w && live_window(*w)) target = *w;
  if (!target) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy_, &focus, &revert);
    // No focus, focus that follows the pointer, or focus on the root means there is no foreground
    // window: an empty result, not an error.
    if (focus == 0 || focus == PointerRoot || focus == root_ || !live_window(focus)) return std::optional<WindowRect>();
    // Up to the child of the root: the top-level window that has the focus.
    Window w = focus;
    for (;;) {
      Window root_ret = 0, parent = 0, *children = nullptr;
      unsigned int nchildren = 0;
      // A window that vanishes during the climb ends it at the last one reached.
      if (!XQueryTree(dpy_, w, &root_ret, &parent, &children, &nchildren)) break;
      if (children) XFree(children);
      if (parent == 0 || parent == root_) break;
      w = parent;
    }
    target = w;
  }
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy_, target, &a)) {
    XSync(dpy_, False);
    return Error{t_x_error.empty() ? std::string("The window's attributes could not be read") : std::exchange(t_x_error, {})};
  }
  int x = 0, y = 0;
  Window child = 0;
  // A window's own x and y count from its parent, which may be a window manager's frame, so its
  // origin is translated to the root.
  XTranslateCoordinates(dpy_, target, root_, 0, 0, &x, &y, &child);
  // Checked before the frame property is read, since long_property() wipes the error text.
  if (Status s = synced(); !s) return Error{s.error()};
  const std::optional<FrameExtents> frame = frame_extents_from_property(long_property(target, extents_, XA_CARDINAL, 4));
  // The translated origin is inside the border.
  const std::int64_t bw = a.border_width;
  // With a border of 3 and a translated x of 103, the outer left edge is 100.
  return std::optional<WindowRect>(outer_rect(std::int64_t(x) - bw, std::int64_t(y) - bw, std::uint64_t(std::max(a.width, 0)),
                                              std::uint64_t(std::max(a.height, 0)), std::uint64_t(std::max(a.border_width, 0)),
                                              frame));
}

Task<Result<std::optional<WindowRect>>> X11Desktop::foreground_window() {
  auto work = [this] { return active_rect(); };
  co_return co_await on_thread<std::optional<WindowRect>>(std::move(work));
}

// ---- clipboard --------------------------------------------------------------

Task<Status> X11Desktop::clipboard_write(std::string utf8) {
  auto work = [this, text = std::move(utf8)]() mutable -> Status {
    XSetSelectionOwner(dpy_, clipboard_, owner_, CurrentTime);
    if (Status s = synced(); !s) return s;
    // A refused claim raises no X error, so the server is asked who owns the clipboard now. The
    // text is stored only after that, leaving an earlier one in place on failure.
    if (XGetSelectionOwner(dpy_, clipboard_) != owner_) return Error{kHeld};
    owned_ = std::move(text);
    owning_ = true;
    return ok();
  };
  co_return co_await on_thread<void>(std::move(work));
}

void X11Desktop::serve_request(const XSelectionRequestEvent& req) {
  XEvent event{};
  XSelectionEvent& reply = event.xselection;
  reply.type = SelectionNotify;
  reply.display = req.display;
  reply.requestor = req.requestor;
  reply.selection = req.selection;
  reply.target = req.target;
  reply.time = req.time;
  // Zero tells the requestor that it was refused. It is replaced only once data has been written,
  // and an answer is sent either way, so the other client is not left waiting.
  reply.property = 0;
  // Old clients leave the property out and mean the target.
  const Atom property = req.property ? req.property : req.target;
  if (owning_ && req.selection == clipboard_ && req.owner == owner_) {
    if (req.target == targets_) {
      Atom list[] = {targets_, utf8_, XA_STRING, text_};
      XChangeProperty(dpy_, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list), 4);
      reply.property = property;
    } else if (req.target == utf8_ || req.target == XA_STRING || req.target == text_) {
      // STRING means Latin-1 in the X conventions, so the text is converted for it. TEXT leaves
      // the encoding to the owner, and the reply's type says UTF-8.
      std::string data = req.target == XA_STRING ? utf8_to_latin1(owned_) : owned_;
      const Atom type = req.target == XA_STRING ? XA_STRING : utf8_;
      // A text of exactly 65536 bytes still goes out whole; one byte more starts a chunked
      // transfer.
      if (data.size() > kIncrChunk) {
        // Too large for one property: the requestor deletes each chunk to
        // ask for the next one.
        XSelectInput(dpy_, req.requestor, PropertyChangeMask);
        long size = static_cast<long>(data.size());
        XChangeProperty(dpy_, req.requestor, property, incr_, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&size), 1);
        // Keyed by window and property, so a repeated request for the same pair starts over with
        // the current text. The transfer keeps its own copy and is not disturbed when the
        // clipboard changes meanwhile.
        outgoing_.insert_or_assign({req.requestor, property}, Outgoing{OutgoingTransfer(std::move(data), kIncrChunk), type});
      } else {
        XChangeProperty(dpy_, req.requestor, property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
      }
      reply.property = property;
    }
  }
  // Sent after the property is written, since the requestor reads it as soon as this arrives.
  XSendEvent(dpy_, req.requestor, False, NoEventMask, &event);
  XSync(dpy_, False);
  t_x_error.clear();  // a requestor that went away is its own affair
}

void X11Desktop::continue_outgoing(Window requestor, Atom property) {
  auto it = outgoing_.find({requestor, property});
  if (it == outgoing_.end()) return;
  std::string_view chunk = it->second.data.next();
  const Atom type = it->second.type;
  XChangeProperty(dpy_, requestor, property, type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(chunk.data()), static_cast<int>(chunk.size()));
  if (it->second.data.finished()) {
    outgoing_.erase(it);
    bool more = false;
    // Transfers to one window share its event mask. Deletions are no longer watched only when none
    // is left; otherwise the others would stop halfway.
    for (const auto& [key, t] : outgoing_) more = more || key.first == requestor;
    if (!more) XSelectInput(dpy_, requestor, NoEventMask);
  }
  XSync(dpy_, False);
  t_x_error.clear();
}

Task<Result<std::string>> X11Desktop::clipboard_read() {
  auto [tx, rx] = make_oneshot<Result<std::string>>();
  // Both the job that fills this in and the one that compares it run on the desktop thread, so the
  // plain number needs no lock.
  auto serial = std::make_shared<std::uint64_t>(0);
  auto job = [this, tx = std::move(tx), serial]() mutable {
    if (lost_.load()) {
      tx.send(Error{kLost});
      return;
    }
    t_x_error.clear();
    // The server's word, not our flag: a SelectionClear may still be on its
    // way to us.
    Window owner = XGetSelectionOwner(dpy_, clipboard_);
    // Our own text is answered directly, without a request to ourselves.
    if (owner == owner_ && owning_) {
      tx.send(std::string(owned_));
      return;
    }
    if (owner == 0) {
      tx.send(Error{kEmpty});
      return;
    }
    // Removes what an abandoned read may have left, so it cannot be taken for this answer.
    XDeleteProperty(dpy_, owner_, reply_prop_);
    XConvertSelection(dpy_, clipboard_, utf8_, reply_prop_, owner_, CurrentTime);
    XFlush(dpy_);
    // All reads share one reply property, so only one can wait at a time and a new one takes the
    // place of the old.
    read_.reset();
    PendingRead p;
    p.serial = ++read_serial_;
    p.done = std::move(tx);
    p.target = utf8_;
    *serial = p.serial;
    read_.emplace(std::move(p));
    drain_events();
  };
  asio::post(ctx_, std::move(job));
  bool timed_out = false;
  // Only the caller waits here. The desktop thread goes on serving events, which it must do to
  // receive the answer at all.
  auto v = co_await rx.recv_for(*clock_, kClipboardWait, &timed_out);
  if (v) co_return std::move(*v);
  if (timed_out) {
    // The owner never answered: forget the read, so a late answer is dropped.
    asio::post(ctx_, [this, serial] {
      // The read may have been answered or replaced before this job runs; the serial keeps it from
      // dropping another caller's read.
      if (read_ && read_->serial == *serial) read_.reset();
    });
    co_return Error{kHeld};
  }
  co_return Error{kLost};
}

void X11Desktop::finish_read(Result<std::string> r) {
  if (!read_) return;
  read_->done.send(std::move(r));
  read_.reset();
}

void X11Desktop::on_selection_notify(const XSelectionEvent& ev) {
  // An answer nobody waits for any more is dropped here.
  if (!read_ || ev.requestor != owner_ || ev.selection != clipboard_) return;
  if (ev.property == 0) {
    // No UTF-8 text: ask once more for Latin-1, then give up.
    if (read_->target == utf8_) {
      read_->target = XA_STRING;
      XConvertSelection(dpy_, clipboard_, XA_STRING, reply_prop_, owner_, CurrentTime);
      XFlush(dpy_);
      return;
    }
    finish_read(Error{kEmpty});
    return;
  }
  // Deleting the INCR marker asks the owner for the first chunk.
  auto reply = take_reply();
  const bool incremental = reply && reply->type == incr_;
  const bool text = incremental || (reply && (reply->type == utf8_ || reply->type == XA_STRING || reply->type == text_));
  // start() runs only when `text` holds, and `text` implies a reply, so the pointer is valid. For
  // an INCR marker the text is not complete yet, and the chunks follow through
  // on_incoming_chunk().
  continue_read(text && read_->text.start(incremental, reply->format, reply->bytes));
}

void X11Desktop::on_incoming_chunk() {
  // A plain answer also raises a property change, before its SelectionNotify. It must stay
  // untouched here, or on_selection_notify() would find the property already deleted; only after
  // the INCR marker do changes mean chunks.
  if (!read_ || !read_->text.incremental() || read_->text.done()) return;
  auto reply = take_reply();
  // A zero-length property ends an INCR transfer, so an empty one is let through whatever its
  // format.
  continue_read(reply && (reply->format == 8 || reply->bytes.empty()) && read_->text.chunk(8, reply->bytes));
}

std::optional<X11Desktop::Reply> X11Desktop::take_reply() {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // The length is counted in units of four bytes, hence the division. True deletes the property,
  // which the server does only if it was read to its end; during INCR, that deletion is what asks
  // the owner for the next chunk.
  if (XGetWindowProperty(dpy_, owner_, reply_prop_, 0, long(SelectionAssembler::kMaxBytes / 4), True, AnyPropertyType,
                         &type, &format, &n, &after, &data) != Success) {
    return std::nullopt;
  }
  Reply r{type, format, {}};
  // Only format-8 data is text; the INCR marker's size hint is not needed.
  if (data && format == 8) r.bytes.assign(reinterpret_cast<const char*>(data), n);
  if (data) XFree(data);
  XFlush(dpy_);
  if (after != 0) return std::nullopt;  // beyond what a selection may hold
  return r;
}

void X11Desktop::continue_read(bool good) {
  if (!good) {
    finish_read(Error{kEmpty});
    return;
  }
  // When the text is neither bad nor complete, nothing happens and the next property change brings
  // the following chunk.
  if (read_->text.done()) {
    const std::string& raw = read_->text.bytes();
    // `raw` refers into read_, which finish_read() resets; the converted text is a finished result
    // of its own before that call begins.
    finish_read(read_->target == XA_STRING ? latin1_to_utf8(raw) : clean_utf8(raw));
  }
}

}  // namespace x11_desktop_detail

Result<std::shared_ptr<desktop::DesktopBackend>> open_x11_desktop(std::shared_ptr<Clock> clock, std::string display) {
  using namespace x11_desktop_detail;
  if (display.empty()) {
    const char* env = std::getenv("DISPLAY");
    if (!env || !*env) return Error{"DISPLAY is not set"};
    display = env;
  }
  install_handlers_once();
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return Error{fmt::format("cannot open display {}", display)};
  // From here the backend owns the display, so a failed init() closes it through the destructor.
  auto backend = std::make_shared<X11Desktop>(dpy, std::move(clock));
  if (Status s = backend->init(); !s) return Error{s.error()};
  backend->start();
  return std::shared_ptr<desktop::DesktopBackend>(std::move(backend));
}

std::function<std::shared_ptr<desktop::DesktopBackend>()> x11_desktop_opener(std::shared_ptr<Clock> clock) {
  return [clock] {
    // Each call opens a new connection, so the opener can be used again after a loss. A failure
    // still yields a backend, one that is given the reason, rather than a null pointer.
    auto x11 = open_x11_desktop(clock);
    if (!x11) return desktop::make_null_backend(x11.error());
    return std::move(*x11);
  };
}

}  // namespace kelo::platform
