#pragma once
// The browser extension's WebSocket to the gateway's relay, read by the
// browser guard on its way there. The relay lists each tab it attached with
// the address the tab showed then, and changes that address only on a
// `Target.targetInfoChanged` of the tab, which the browser never sends it
// (the relay asks it for no target events); the gateway finds a tab by that
// address, so a tab whose page moved on (a link, a redirect, a form, the
// page's own script) was lost to it. After each move of a tab's page that
// the extension forwards, the change of the tab's address follows here, as
// a message of the extension's in the form the relay reads.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace kelo::safety {

class ExtensionFrames {
 public:
  // Messages longer than this go on unread: no page's move is told at such
  // a length (a screenshot's answer may be).
  static constexpr std::size_t kMaxRead = 1 << 20;
  // What to send on to the relay for the extension's next `bytes`: those
  // bytes as they came, with a message of the guard's own after each
  // message that moved a tab's page.
  std::string pass(std::string_view bytes);

 private:
  // What follows the extension's message `text` (a whole text message).
  std::string after(const std::string& text);

  std::string head_;             // the frame's head, until it is whole
  std::uint64_t left_ = 0;       // the frame's payload bytes still to come
  std::uint64_t at_ = 0;         // where in the payload the next byte is
  std::array<unsigned char, 4> mask_{};
  bool in_payload_ = false;
  bool fin_ = false;
  bool control_ = false;
  bool reading_ = false;         // whether the message at hand is read
  std::string message_;          // the message at hand, unmasked
  // The relay's session of each tab the extension attached: the tab's
  // target id, which is also its top frame's id.
  std::map<std::string, std::string> tab_of_session_;
};

}  // namespace kelo::safety
