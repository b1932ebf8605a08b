/*
 * Plays a complete X application for a test, over two connections to one server. The test thread
 * sends most of its requests on one, while a recorder thread blocks on the other, storing input
 * events and serving or reading selections. Both threads share the Impl state under one mutex, and
 * a condition variable tells the test thread when something has arrived. A marker message sent
 * through the server shows a caller that the recorder has caught up. The recorder has to be woken
 * and joined before the connections are closed.
 */
#include "support/x_client.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <X11/Xatom.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

namespace kelo::test {

struct XTestClient::Impl {
  Display* ctl = nullptr;  // the test thread's requests
  Display* ev = nullptr;   // the recorder thread's events and selections
  Window root = 0;
  Window sel = 0;  // owns and reads selections, on `ev`
  Atom clipboard = 0, utf8 = 0, targets = 0, incr = 0, prop = 0, png = 0, wake = 0;
  std::thread recorder;
  int xkb_event = -1;

  // Guards what both threads touch: the events, the keymap snapshot, the stop flag, the markers,
  // the owned text and the read state. The recorder holds it while handling an event, not while
  // waiting for one.
  std::mutex m;
  std::condition_variable cv;
  std::vector<XInputEvent> events;
  int min_code = 8, max_code = 255, per = 0;
  std::vector<KeySym> snapshot;
  bool stop = false;
  // Markers sent through the server: once one is back, every event the
  // server made before it has been recorded.
  long marker_sent = 0, marker_seen = 0;
  // Ownership.
  std::string owned;
  OwnerMode mode = OwnerMode::Text;
  std::map<std::pair<Window, Atom>, std::size_t> outgoing;  // INCR offsets
  // A read in progress.
  bool reading = false, read_done = false, read_incr = false;
  std::optional<std::string> read_value;
  std::string read_buffer;
  std::vector<std::string> created_monitors;

  // Copies the server's map into one flat array, `per` keysyms for each keycode from min_code up.
  // The caller holds the mutex, except in the constructor, where the recorder does not run yet.
  void fetch_map_locked() {
    int count = max_code - min_code + 1;
    KeySym* syms = XGetKeyboardMapping(ev, static_cast<KeyCode>(min_code), count, &per);
    snapshot.assign(syms, syms + std::size_t(count) * per);
    XFree(syms);
  }

  // Only Shift counts; other modifiers leave the result alone. With min_code 8 and per 7, keycode
  // 38 starts at (38 - 8) * 7 = 210, so 210 holds the plain keysym and 211 the shifted one. A key
  // without a shifted keysym gives the plain one, a code outside the map gives 0.
  unsigned long lookup_locked(unsigned code, unsigned state) const {
    if (code < unsigned(min_code) || code > unsigned(max_code) || per == 0) return 0;
    std::size_t base = std::size_t(code - min_code) * per;
    KeySym lower = snapshot[base];
    KeySym upper = per > 1 ? snapshot[base + 1] : NoSymbol;
    if ((state & ShiftMask) && upper != NoSymbol) return upper;
    return lower;
  }

  // Ends a read with its text, or with nullopt for a refusal or failure. With `reading` cleared, a
  // later SelectionNotify is ignored.
  void finish_read(std::optional<std::string> v) {
    read_value = std::move(v);
    read_done = true;
    reading = false;
    cv.notify_all();
  }

  // Answers another client's request for the clipboard: the data goes into a property on the
  // requestor's window, then a SelectionNotify names that property. Runs on the recorder thread
  // with the mutex held.
  void serve(const XSelectionRequestEvent& r) {
    XEvent event{};
    XSelectionEvent& reply = event.xselection;
    reply.type = SelectionNotify;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    // Stays 0, which tells the requestor it was refused, unless a branch below has written the
    // data.
    reply.property = 0;
    // No reply at all, so the requestor is left to its own timeout.
    if (mode == OwnerMode::Silent) return;
    if (r.target == targets) {
      // ImageOnly sends just the first two entries, so that no text target is offered.
      Atom list[3] = {targets, mode == OwnerMode::Text ? utf8 : png, XA_STRING};
      XChangeProperty(ev, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list), mode == OwnerMode::Text ? 3 : 2);
      reply.property = r.property;
    } else if (mode == OwnerMode::ImageOnly && r.target == png) {
      static const unsigned char sig[] = {0x89, 'P', 'N', 'G'};
      XChangeProperty(ev, r.requestor, r.property, png, 8, PropModeReplace, sig, 4);
      reply.property = r.property;
    } else if (mode == OwnerMode::Text && (r.target == utf8 || r.target == XA_STRING)) {
      constexpr std::size_t kChunk = 100 * 1000;
      if (owned.size() > kChunk) {
        // Selected before the property is written: the requestor's deletions of it are what drive
        // the transfer.
        XSelectInput(ev, r.requestor, PropertyChangeMask);
        // Xlib takes format 32 data as an array of long, even where long has 64 bits.
        long size = long(owned.size());
        XChangeProperty(ev, r.requestor, r.property, incr, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size), 1);
        outgoing[{r.requestor, r.property}] = 0;
      } else {
        XChangeProperty(ev, r.requestor, r.property, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(owned.data()), int(owned.size()));
      }
      reply.property = r.property;
    }
    XSendEvent(ev, r.requestor, False, NoEventMask, &event);
    XFlush(ev);
  }

  // Sends the next piece once the requestor has deleted the previous one. A text of 250000 bytes
  // goes out as 100000, 100000, 50000 and then 0 bytes. Deletions that belong to no transfer find
  // no entry and are ignored.
  void continue_outgoing(Window w, Atom a) {
    auto it = outgoing.find({w, a});
    if (it == outgoing.end()) return;
    constexpr std::size_t kChunk = 100 * 1000;
    std::size_t n = std::min(kChunk, owned.size() - it->second);
    XChangeProperty(ev, w, a, utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(owned.data() + it->second),
                    int(n));
    it->second += n;
    // The empty piece marks the end for the requestor, so the entry is dropped only after that has
    // been written.
    if (n == 0) outgoing.erase(it);
    XFlush(ev);
  }

  // Reads the property and deletes it in the same request. The deletion is also the signal by
  // which an INCR owner sends its next piece. Data that is not in 8-bit units, such as the INCR
  // size, comes back as an empty string; the caller then goes by the type.
  std::optional<std::string> take_property(Atom* type_out) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so 1 << 24 allows 64 MiB.
    if (XGetWindowProperty(ev, sel, prop, 0, 1 << 24, True, AnyPropertyType, &type, &format, &n, &after, &data) != Success)
      return std::nullopt;
    std::string out = data ? std::string(reinterpret_cast<char*>(data), format == 8 ? n : 0) : std::string();
    if (data) XFree(data);
    *type_out = type;
    return out;
  }

  void loop() {
    for (;;) {
      XEvent e;
      // Waits without the mutex, otherwise the test thread could not take it while no events come.
      XNextEvent(ev, &e);
      std::lock_guard lk(m);
      if (stop) return;
      switch (e.type) {
        case ClientMessage:
          // Only positive values are markers; the destructor's message carries 0.
          if (e.xclient.message_type == wake && e.xclient.data.l[0] > 0) {
            marker_seen = e.xclient.data.l[0];
            cv.notify_all();
          }
          break;
        case MappingNotify:
          XRefreshKeyboardMapping(&e.xmapping);
          fetch_map_locked();
          break;
        case ButtonPress:
        case ButtonRelease:
          // Notifying before the push is fine: the waiter needs the mutex to look, and that is
          // held until this event is done.
          cv.notify_all();
          events.push_back({e.type == ButtonPress ? XInputEvent::ButtonDown : XInputEvent::ButtonUp, e.xbutton.button,
                            e.xbutton.state, e.xbutton.x_root, e.xbutton.y_root, 0, 0});
          break;
        case KeyPress:
        case KeyRelease:
          cv.notify_all();
          // Keysyms are resolved now, so a later keymap change does not alter what was recorded.
          events.push_back({e.type == KeyPress ? XInputEvent::KeyDown : XInputEvent::KeyUp, e.xkey.keycode,
                            e.xkey.state, 0, 0, lookup_locked(e.xkey.keycode, e.xkey.state),
                            lookup_locked(e.xkey.keycode, 0)});
          break;
        case SelectionRequest:
          serve(e.xselectionrequest);
          break;
        case SelectionNotify:
          if (reading) {
            if (e.xselection.property == 0) {
              finish_read(std::nullopt);
              break;
            }
            Atom type = 0;
            auto v = take_property(&type);
            // The type alone tells an incremental transfer from a complete text. Taking the
            // property has already deleted it, which asks the owner for the first piece.
            if (type == incr) {
              read_incr = true;
              read_buffer.clear();
            } else {
              finish_read(v);
            }
          }
          break;
        case PropertyNotify:
          // The owner's first write of the property comes before its SelectionNotify, when
          // read_incr is still false, so it is not mistaken for a piece.
          if (e.xproperty.window == sel && e.xproperty.atom == prop && e.xproperty.state == PropertyNewValue && reading &&
              read_incr) {
            Atom type = 0;
            auto v = take_property(&type);
            if (!v) {
              finish_read(std::nullopt);
            } else if (v->empty()) {
              // A zero-length piece ends the transfer; the buffer now holds the whole text.
              finish_read(read_buffer);
            } else {
              read_buffer += *v;
            }
          } else if (e.xproperty.state == PropertyDelete) {
            continue_outgoing(e.xproperty.window, e.xproperty.atom);
          }
          break;
        default:
          // Keymap changes reach an XKB client as XKB's own events.
          if (e.type == xkb_event && reinterpret_cast<XkbAnyEvent&>(e).xkb_type == XkbMapNotify) fetch_map_locked();
          break;
      }
    }
  }
};

XTestClient::XTestClient(const std::string& display) : impl_(std::make_unique<Impl>()) {
  // Comes before any other Xlib call, because both threads use the `ev` connection.
  XInitThreads();
  auto& i = *impl_;
  i.ctl = XOpenDisplay(display.c_str());
  i.ev = XOpenDisplay(display.c_str());
  if (!i.ctl || !i.ev) throw std::runtime_error("test client cannot open " + display);
  i.root = DefaultRootWindow(i.ctl);
  XSetWindowAttributes a{};
  a.event_mask = PropertyChangeMask;
  // Never mapped: it exists to own and receive selections and to be the address of the wake
  // messages. Its PropertyChangeMask is what lets INCR pieces be noticed.
  i.sel = XCreateWindow(i.ev, DefaultRootWindow(i.ev), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                        CWEventMask, &a);
  i.clipboard = XInternAtom(i.ev, "CLIPBOARD", False);
  i.utf8 = XInternAtom(i.ev, "UTF8_STRING", False);
  i.targets = XInternAtom(i.ev, "TARGETS", False);
  i.incr = XInternAtom(i.ev, "INCR", False);
  i.prop = XInternAtom(i.ev, "TEST_SELECTION", False);
  i.png = XInternAtom(i.ev, "image/png", False);
  i.wake = XInternAtom(i.ev, "TEST_WAKE", False);
  XDisplayKeycodes(i.ev, &i.min_code, &i.max_code);
  int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (XkbQueryExtension(i.ev, &opcode, &i.xkb_event, &error, &major, &minor)) {
    XkbSelectEvents(i.ev, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
  }
  i.fetch_map_locked();
  // The window must exist on the server before `ctl`, a separate connection, sends messages to it.
  XSync(i.ev, False);
  i.recorder = std::thread([&i] { i.loop(); });
}

XTestClient::~XTestClient() {
  auto& i = *impl_;
  {
    std::lock_guard lk(i.m);
    // Set before the message is sent, so that the recorder finds it when the event wakes it from
    // XNextEvent.
    i.stop = true;
  }
  XEvent event{};
  XClientMessageEvent& wake = event.xclient;
  wake.type = ClientMessage;
  wake.window = i.sel;
  wake.message_type = i.wake;
  wake.format = 32;
  XSendEvent(i.ctl, i.sel, False, NoEventMask, &event);
  XFlush(i.ctl);
  i.recorder.join();
  // Still needs `ctl`, so the test's monitors are removed before the connections close.
  set_monitors({});
  XCloseDisplay(i.ev);
  XCloseDisplay(i.ctl);
}

// `rgb` is used directly as a pixel value, which fits a visual laid out as 0xRRGGBB.
// Override-redirect keeps a window manager from placing or framing the window.
unsigned long XTestClient::window(int x, int y, unsigned w, unsigned h, std::uint32_t rgb) {
  auto& i = *impl_;
  XSetWindowAttributes a{};
  a.background_pixel = rgb;
  a.override_redirect = True;
  Window win = XCreateWindow(i.ctl, i.root, x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWBackPixel | CWOverrideRedirect, &a);
  XMapRaised(i.ctl, win);
  // The window was made on `ctl`; without this sync, selecting input on it from `ev` could reach
  // the server first and fail with BadWindow.
  XSync(i.ctl, False);
  XSelectInput(i.ev, win, ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask);
  XSync(i.ev, False);
  // Mapped and painted before anyone looks.
  XClearWindow(i.ctl, win);
  XSync(i.ctl, False);
  return win;
}

void XTestClient::destroy(unsigned long w) {
  XDestroyWindow(impl_->ctl, w);
  XSync(impl_->ctl, False);
}

void XTestClient::focus(unsigned long w) {
  // With window 0 the server discards key events until a new focus is set.
  XSetInputFocus(impl_->ctl, w ? Window(w) : Window(0), RevertToNone, CurrentTime);
  XSync(impl_->ctl, False);
}

void XTestClient::set_active(unsigned long w) {
  auto& i = *impl_;
  Atom active = XInternAtom(i.ctl, "_NET_ACTIVE_WINDOW", False);
  if (w == 0) {
    XDeleteProperty(i.ctl, i.root, active);
  } else {
    // A long, not a 32-bit integer, is what Xlib reads for format 32.
    long v = long(w);
    XChangeProperty(i.ctl, i.root, active, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&v), 1);
  }
  XSync(i.ctl, False);
}

void XTestClient::set_frame_extents(unsigned long w, unsigned left, unsigned right, unsigned top, unsigned bottom) {
  auto& i = *impl_;
  Atom extents = XInternAtom(i.ctl, "_NET_FRAME_EXTENTS", False);
  long v[4] = {long(left), long(right), long(top), long(bottom)};
  XChangeProperty(i.ctl, w, extents, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(v), 4);
  XSync(i.ctl, False);
}

void XTestClient::set_monitors(const std::vector<Mon>& monitors) {
  auto& i = *impl_;
  // Earlier monitors go first, since the names start again at TEST-0 on each call.
  for (const auto& name : i.created_monitors) XRRDeleteMonitor(i.ctl, i.root, XInternAtom(i.ctl, name.c_str(), False));
  i.created_monitors.clear();
  int n = 0;
  for (const auto& mon : monitors) {
    std::string name = "TEST-" + std::to_string(n++);
    // No outputs are attached, so the monitor is purely a rectangle of the screen.
    XRRMonitorInfo* info = XRRAllocateMonitor(i.ctl, 0);
    info->name = XInternAtom(i.ctl, name.c_str(), False);
    info->primary = mon.primary ? True : False;
    info->automatic = False;
    info->x = mon.x;
    info->y = mon.y;
    info->width = int(mon.w);
    info->height = int(mon.h);
    // Millimetres at four pixels each: 1920 pixels become 480 mm, about 102 dpi.
    info->mwidth = int(mon.w) / 4;
    info->mheight = int(mon.h) / 4;
    XRRSetMonitor(i.ctl, i.root, info);
    XRRFreeMonitors(info);
    i.created_monitors.push_back(name);
  }
  XSync(i.ctl, False);
}

// Sends a numbered marker from `ctl` to the recorder's window and waits until it has been handled,
// then returns a copy of the list. Waiting releases the mutex, which the recorder needs to get
// there. Throws after ten seconds without an answer.
std::vector<XInputEvent> XTestClient::events() {
  auto& i = *impl_;
  std::unique_lock lk(i.m);
  const long marker = ++i.marker_sent;
  XEvent event{};
  XClientMessageEvent& msg = event.xclient;
  msg.type = ClientMessage;
  msg.window = i.sel;
  msg.message_type = i.wake;
  msg.format = 32;
  msg.data.l[0] = marker;
  XSendEvent(i.ctl, i.sel, False, NoEventMask, &event);
  XFlush(i.ctl);
  if (!i.cv.wait_for(lk, std::chrono::seconds(10), [&i, marker] { return i.marker_seen >= marker; })) {
    throw std::runtime_error("the test client's recorder did not answer");
  }
  return i.events;
}

// Expects at least 1920 * 1080 * 4 = 8294400 bytes. Each call puts up a new window on top, made by
// window(), so input that lands on it is recorded too.
void XTestClient::paint_root(const std::vector<std::uint8_t>& rgba) {
  auto& i = *impl_;
  const unsigned w = 1920, h = 1080;
  Window win = window(0, 0, w, h, 0);
  auto* data = static_cast<char*>(std::malloc(std::size_t(w) * h * 4));
  for (std::size_t p = 0; p < std::size_t(w) * h; ++p) {
    // RGBA becomes blue, green, red, unused: the pixel 10, 20, 30 is stored as 30, 20, 10, 0.
    // Alpha is dropped.
    data[p * 4] = char(rgba[p * 4 + 2]);
    data[p * 4 + 1] = char(rgba[p * 4 + 1]);
    data[p * 4 + 2] = char(rgba[p * 4]);
    data[p * 4 + 3] = 0;
  }
  XImage* img = XCreateImage(i.ctl, DefaultVisual(i.ctl, DefaultScreen(i.ctl)), 24, ZPixmap, 0, data, w, h, 32, 0);
  GC gc = XCreateGC(i.ctl, win, 0, nullptr);
  XPutImage(i.ctl, win, gc, img, 0, 0, 0, 0, w, h);
  XFreeGC(i.ctl, gc);
  XDestroyImage(img);  // frees `data`
  XSync(i.ctl, False);
}

// Gives up after ten seconds without reporting it, so a caller that depends on the count has to
// check events() itself.
void XTestClient::wait_for_event(XInputEvent::Kind kind, std::size_t count) {
  auto& i = *impl_;
  std::unique_lock lk(i.m);
  i.cv.wait_for(lk, std::chrono::seconds(10), [&] {
    return std::size_t(std::count_if(i.events.begin(), i.events.end(), [kind](const XInputEvent& e) { return e.kind == kind; })) >= count;
  });
}

void XTestClient::clear_events() {
  events();  // what is on its way is cleared too
  // Taken only after events() has returned, as that locks the same non-recursive mutex.
  std::lock_guard lk(impl_->m);
  impl_->events.clear();
}

std::string XTestClient::typed_text() {
  std::string out;
  // Appends one code point as UTF-8: U+20AC takes the three-byte branch and becomes E2 82 AC.
  auto put = [&out](char32_t c) {
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  };
  for (const auto& e : events()) {
    if (e.kind != XInputEvent::KeyDown) continue;
    unsigned long s = e.keysym;
    if (s == XK_Shift_L || s == XK_Shift_R) continue;
    if (s == XK_Return) {
      put(U'\n');
    } else if (s == XK_Tab) {
      put(U'\t');
    } else if ((s >= 0x20 && s <= 0x7e) || (s >= 0xa0 && s <= 0xff)) {
      put(char32_t(s));
    } else if ((s & 0xff000000ul) == 0x01000000ul) {
      put(char32_t(s & 0x00ffffff));
    } else {
      // Any other key, a Control or an arrow for instance, shows up as a question mark rather than
      // vanishing.
      out += '?';
    }
  }
  return out;
}

std::vector<unsigned> XTestClient::keys_down() {
  char keys[32] = {0};
  XQueryKeymap(impl_->ctl, keys);
  std::vector<unsigned> out;
  for (unsigned c = 0; c < 256; ++c) {
    // One bit for each keycode: 38 is bit 6 of byte 4.
    if (keys[c / 8] & (1 << (c % 8))) out.push_back(c);
  }
  return out;
}

// Asks the server directly, unlike keysym_of_code(), which reads the recorder's snapshot and
// follows a change only once its notification has been handled.
std::vector<unsigned long> XTestClient::keymap() {
  auto& i = *impl_;
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(i.ctl, KeyCode(i.min_code), i.max_code - i.min_code + 1, &per);
  std::vector<unsigned long> out(syms, syms + std::size_t(i.max_code - i.min_code + 1) * per);
  XFree(syms);
  return out;
}

std::pair<int, int> XTestClient::pointer() {
  Window r = 0, c = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(impl_->ctl, impl_->root, &r, &c, &rx, &ry, &wx, &wy, &mask);
  return {rx, ry};
}

unsigned long XTestClient::keysym_of_code(unsigned code) {
  std::lock_guard lk(impl_->m);
  return impl_->lookup_locked(code, 0);
}

// Text and mode are stored before ownership is claimed, so that the first request already finds
// them.
void XTestClient::own_clipboard(std::string text, OwnerMode mode) {
  auto& i = *impl_;
  {
    std::lock_guard lk(i.m);
    i.owned = std::move(text);
    i.mode = mode;
  }
  XSetSelectionOwner(i.ev, i.clipboard, i.sel, CurrentTime);
  XSync(i.ev, False);
}

std::optional<std::string> XTestClient::read_clipboard() {
  auto& i = *impl_;
  std::unique_lock lk(i.m);
  // Reset under the mutex before the request goes out, so the answer meets a fresh state.
  i.reading = true;
  i.read_done = false;
  i.read_incr = false;
  i.read_value.reset();
  XConvertSelection(i.ev, i.clipboard, i.utf8, i.prop, i.sel, CurrentTime);
  XFlush(i.ev);
  if (!i.cv.wait_for(lk, std::chrono::seconds(10), [&i] { return i.read_done; })) {
    // An answer that comes after the timeout is then ignored.
    i.reading = false;
    return std::nullopt;
  }
  return i.read_value;
}

}  // namespace kelo::test
