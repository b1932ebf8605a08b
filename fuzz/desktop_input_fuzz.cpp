// What reaches the desktop controller from outside: sequence steps and key
// names from the agent and the front-end, window properties and selection
// data (whole or in INCR chunks) from other X clients.
#include "fuzz_target.hpp"
#include "core/base64.hpp"
#include "core/clock.hpp"
#include "desktop/image.hpp"
#include "desktop/key_names.hpp"
#include "desktop/relay.hpp"
#include "platform/x11_desktop_data.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace desktop_fuzz {

using namespace kelo;
using namespace kelo::desktop;

// A back end that accepts everything and counts.
struct Accepting final : DesktopBackend {
  bool available() const override { return true; }
  std::string label() const override { return "fuzz"; }
  Task<Status> move_pointer(std::int32_t, std::int32_t) override { co_return ok(); }
  Task<Status> button(MouseButton, KeyAction) override { co_return ok(); }
  Task<Status> key(DesktopKey, KeyAction) override { co_return ok(); }
  Task<Status> type_text(std::string) override { co_return ok(); }
  Task<Result<std::vector<Monitor>>> monitors() override { co_return std::vector<Monitor>{{0, 0, 4, 4}}; }
  // 64 bytes are 4 by 4 pixels of four channels, matching the one monitor reported above.
  Task<Result<RgbaImage>> capture(Monitor) override { co_return RgbaImage{4, 4, std::vector<std::uint8_t>(64, 7)}; }
  // Success holding an empty optional: there is no foreground window, which is not an error.
  Task<Result<std::optional<WindowRect>>> foreground_window() override { co_return std::optional<WindowRect>(); }
  Task<Result<std::string>> clipboard_read() override { co_return std::string(); }
  Task<Status> clipboard_write(std::string) override { co_return ok(); }
};

// Every pause ends at once.
struct InstantClock final : Clock {
  Steady::time_point steady_now() const override { return Steady::time_point(); }
  Wall::time_point wall_now() const override { return Wall::time_point(); }
  // The callback runs before schedule returns, so the caller does not have the timer's id yet when
  // it fires. Nothing is ever pending, which is why cancel has nothing to do.
  TimerId schedule(Steady::time_point, std::function<void()> fire) override {
    fire();
    return ++next;
  }
  void cancel(TimerId) override {}
  TimerId next = 0;
};

void steps(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  // At most 64 steps, which bounds the work one input can cause.
  if (j.is_discarded() || !j.is_array() || j.size() > 64) return;
  asio::io_context io;
  auto clock = std::make_shared<InstantClock>();
  DesktopCell cell(DesktopRelay(std::make_shared<Accepting>()), clock);
  bool done = false;
  asio::co_spawn(io, [&]() -> Task<void> {
    auto r = co_await run_sequence(cell, j);
    // A sequence may be refused with an error. One that succeeds must carry a results array with
    // no more entries than there were steps.
    if (r && (!r->contains("results") || !(*r)["results"].is_array())) std::abort();
    if (r && (*r)["results"].size() > j.size()) std::abort();
    done = true;
  }, asio::detached);
  io.run();
  // run() returns once no work is left, so a coroutine still suspended with nothing to wake it
  // shows up here as done being false.
  if (!done) std::abort();
}

void key_name(std::string_view text) {
  DesktopKey k = parse_key_name(text);
  // ch counts only when no named key was recognised, and must then lie within the Unicode range.
  if (!k.named && k.ch > 0x10FFFF) std::abort();
  std::size_t used = 0;
  char32_t c = first_code_point(text, &used);
  // Non-empty text must use up at least one byte and no more than there are; valid_utf8 advances
  // by this count and would loop forever on zero.
  if (!text.empty() && (used == 0 || used > text.size() || c > 0x10FFFF)) std::abort();
}

std::vector<unsigned long> longs(std::string_view data) {
  std::vector<unsigned long> out;
  // Copied with memcpy because the input need not be aligned for a long. Leftover bytes are
  // dropped: with 8-byte longs, 20 bytes give two values.
  for (std::size_t i = 0; i + sizeof(unsigned long) <= data.size(); i += sizeof(unsigned long)) {
    unsigned long v = 0;
    std::memcpy(&v, data.data() + i, sizeof v);
    out.push_back(v);
  }
  return out;
}

void window_properties(std::string_view data) {
  if (data.empty()) return;
  // The low two bits choose the format: 0 gives 8, 1 gives 16, and 2 or 3 give 32, so half of all
  // first bytes reach the 32-bit case.
  const int format = (data[0] & 3) == 0 ? 8 : (data[0] & 3) == 1 ? 16 : 32;
  auto items = longs(data.substr(1));
  platform::LongProperty p{format, items};
  auto w = platform::window_from_property(p);
  // X resource ids have their top three bits clear, so a window id is non-zero and fits in 29
  // bits.
  if (w && (*w == 0 || *w > 0x1FFFFFFFul)) std::abort();
  auto frame = platform::frame_extents_from_property(p);
  // The cast keeps the low 32 bits as a signed number, so 0xFFFFFFFF becomes -1 and positions left
  // of or above the origin are tried. Missing items count as zero.
  std::int64_t x = items.size() > 0 ? static_cast<std::int32_t>(items[0]) : 0;
  std::int64_t y = items.size() > 1 ? static_cast<std::int32_t>(items[1]) : 0;
  auto r = platform::outer_rect(x, y, items.size() > 2 ? items[2] : 0, items.size() > 3 ? items[3] : 0,
                                items.size() > 4 ? items[4] : 0, frame);
  auto region = window_region(r, Monitor{0, 0, 1920, 1080});
  // Whatever the rectangle, its region must stay inside the monitor. The sums are made in 64 bits
  // so that they cannot wrap and hide an overrun.
  if (std::uint64_t(region.x) + region.width > 1920 || std::uint64_t(region.y) + region.height > 1080) std::abort();
}

bool valid_utf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t used = 0;
    char32_t c = first_code_point(std::string_view(s).substr(i), &used);
    // A replacement character decoded from a single high byte marks a malformed sequence. One
    // genuinely present in the text takes three bytes and passes.
    if (c == U'\uFFFD' && used == 1 && static_cast<unsigned char>(s[i]) >= 0x80) return false;
    i += used;
  }
  return true;
}

void selection_data(std::string_view data) {
  auto clean = platform::clean_utf8(data);
  if (!valid_utf8(clean)) std::abort();
  // Cleaning must be stable: text already cleaned comes back unchanged.
  if (platform::clean_utf8(clean) != clean) std::abort();
  auto latin = platform::latin1_to_utf8(data);
  // Every byte is a Latin-1 character, so the round trip is exact: E9 becomes C3 A9 and then E9
  // again.
  if (!valid_utf8(latin) || platform::utf8_to_latin1(latin) != data) std::abort();
  platform::SelectionAssembler a;
  if (a.start(false, 8, data) && a.bytes() != data) std::abort();
  auto b64 = base64::decode(data);
  // Only the canonical spelling may decode. "QQ==" stands for "A"; were "QR==" accepted as "A"
  // too, it would encode back to "QQ==" and fail here.
  if (b64 && base64::encode(std::span<const std::uint8_t>(*b64)) != data) std::abort();
}

// Chunks: each prefixed by its length byte; a zero length ends the transfer.
void incr_chunks(std::string_view data) {
  platform::SelectionAssembler a;
  if (!a.start(true, 32, {})) std::abort();
  std::string whole;
  std::size_t i = 0;
  while (i < data.size() && !a.done()) {
    std::size_t n = static_cast<unsigned char>(data[i++]);
    // A length past the end is cut to what remains: the bytes 3, 'a', 'b' give the chunk "ab". A
    // length byte standing last therefore gives an empty chunk, which also ends the transfer.
    n = std::min(n, data.size() - i);
    std::string_view chunk = data.substr(i, n);
    i += n;
    if (!a.chunk(8, chunk)) std::abort();
    whole.append(chunk);
  }
  if (a.bytes() != whole) std::abort();
  // Once the empty chunk has ended the transfer, further data must be refused.
  if (a.done() && a.chunk(8, "x")) std::abort();
  // And what we send: the chunks add up to the text, the last one empty.
  platform::OutgoingTransfer out(std::string(data), data.empty() ? 1 : 1 + static_cast<unsigned char>(data[0]) % 64);
  std::string sent;
  std::size_t rounds = 0;
  while (!out.finished()) {
    sent.append(out.next());
    // One byte at a time is the slowest case: a round for each byte and one for the closing empty
    // chunk. Going beyond size + 2 means the transfer does not finish.
    if (++rounds > data.size() + 2) std::abort();
  }
  if (sent != data) std::abort();
}

}  // namespace desktop_fuzz

KELO_FUZZ_TARGET_MAIN(desktop_input) {
  // Without a first byte there is nothing to pick a reader with.
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: desktop_fuzz::steps(rest); break;
    case 1: desktop_fuzz::key_name(rest); break;
    case 2: desktop_fuzz::window_properties(rest); break;
    case 3: desktop_fuzz::selection_data(rest); break;
    default: desktop_fuzz::incr_chunks(rest); break;
  }
  return 0;
}
