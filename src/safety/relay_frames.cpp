/*
 * Passes a WebSocket byte stream on unchanged while reading its text messages, and adds a frame of
 * its own after a message that reports a tab's page moving. `pass` splits the stream into frames,
 * unmasks and joins text payloads, and gives each whole message to `after`, which keeps the map
 * from sessions to tabs and builds the added frame. Parser state and map last between calls, so
 * one object serves one connection and must get its bytes in order.
 */
#include "safety/relay_frames.hpp"

#include "core/crypto.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace kelo::safety {

namespace relay_frames_detail {

using nlohmann::json;

// A missing member, one of another type and a value that is no object all read as empty text, so
// callers treat absent and empty alike.
std::string text_at(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a reference into `j`, or to a shared empty object, so lookups can be chained without
// checks. It must not outlive `j`.
const json& object_at(const json& j, const char* key) {
  static const json kNone = json::object();
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? *it : kNone;
}

// The frame head's length once its first two bytes are known.
std::size_t head_length(unsigned char second) {
  // The low seven bits are the payload length, or 126 or 127 for a length in the next 2 or 8
  // bytes; the top bit announces a 4-byte mask. For 0xFE that makes 2 + 2 + 4 = 8.
  const unsigned code = second & 0x7f;
  return 2 + (code == 126 ? 2 : code == 127 ? 8 : 0) + ((second & 0x80) != 0 ? 4 : 0);
}

// One text message as a client sends it: a single frame, masked.
std::string client_text_frame(std::string_view text) {
  std::string frame;
  // The final-frame bit together with the opcode for text.
  frame.push_back(static_cast<char>(0x81));
  const std::uint64_t n = text.size();
  if (n < 126) {
    frame.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    // Longer lengths follow with the high byte first: 300 bytes give 0xFE, 0x01, 0x2C.
    frame.push_back(static_cast<char>(0x80 | 126));
    for (int shift : {8, 0}) frame.push_back(static_cast<char>((n >> shift) & 0xff));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  // The protocol requires a client's frames to be masked, with a fresh unpredictable key for each.
  const std::string key = crypto::random_bytes(4);
  frame += key;
  for (std::size_t i = 0; i < text.size(); ++i) frame.push_back(static_cast<char>(text[i] ^ key[i % 4]));
  return frame;
}

}  // namespace relay_frames_detail

std::string ExtensionFrames::after(const std::string& text) {
  using namespace relay_frames_detail;
  // Parsing without exceptions gives a discarded value for bad JSON, which is no object and so
  // ends here with nothing to add.
  auto message = json::parse(text, nullptr, false);
  if (!message.is_object() || text_at(message, "method") != "forwardCDPEvent") return {};
  const json& event = object_at(message, "params");
  const std::string method = text_at(event, "method");
  const json& params = object_at(event, "params");
  // The relay's own reading of the tabs the extension attaches and lets go.
  if (method == "Target.attachedToTarget") {
    const json& info = object_at(params, "targetInfo");
    const std::string type = info.contains("type") ? text_at(info, "type") : "page";
    const std::string session = text_at(params, "sessionId");
    const std::string target = text_at(info, "targetId");
    // A target without a type counts as a page. Empty ids are not stored, so an event without a
    // session id finds no tab further down.
    if (type == "page" && !session.empty() && !target.empty()) tab_of_session_[session] = target;
    return {};
  }
  auto forget_target = [&](const std::string& target) {
    // Goes through the whole map because several sessions may belong to one target.
    std::erase_if(tab_of_session_, [&](const auto& entry) { return entry.second == target; });
  };
  if (method == "Target.detachedFromTarget") {
    if (auto session = text_at(params, "sessionId"); !session.empty()) {
      tab_of_session_.erase(session);
    } else if (auto target = text_at(params, "targetId"); !target.empty()) {
      forget_target(target);
    }
    return {};
  }
  if (method == "Target.targetDestroyed" || method == "Target.targetCrashed") {
    if (auto target = text_at(params, "targetId"); !target.empty()) forget_target(target);
    return {};
  }
  // A move of a tab's own page (not of a frame inside it), in the address
  // the gateway's Playwright gives the page: a new document's address and
  // fragment, or a move within the document.
  auto tab = tab_of_session_.find(text_at(event, "sessionId"));
  // Moves are told only for sessions recorded as attached pages.
  if (tab == tab_of_session_.end()) return {};
  std::string address;
  if (method == "Page.frameNavigated") {
    const json& frame = object_at(params, "frame");
    // A frame with a parent is embedded in the page, and its address is not the tab's.
    if (!text_at(frame, "parentId").empty() || !frame.contains("url")) return {};
    address = text_at(frame, "url") + text_at(frame, "urlFragment");
  } else if (method == "Page.navigatedWithinDocument") {
    if (text_at(params, "frameId") != tab->second || !params.contains("url")) return {};
    address = text_at(params, "url");
  } else {
    return {};
  }
  const json changed{{"method", "forwardCDPEvent"},
                     {"params",
                      {{"method", "Target.targetInfoChanged"},
                       {"params", {{"targetInfo", {{"targetId", tab->second}, {"url", std::move(address)}}}}}}}};
  return client_text_frame(changed.dump());
}

// Input may be cut anywhere, even inside a head or a mask; the members carry the position over to
// the next call.
std::string ExtensionFrames::pass(std::string_view bytes) {
  using namespace relay_frames_detail;
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (!in_payload_) {
      head_.push_back(bytes[i]);
      out.push_back(bytes[i]);
      ++i;
      // The size test comes first because the head's length depends on its second byte.
      if (head_.size() < 2 || head_.size() < head_length(static_cast<unsigned char>(head_[1]))) continue;
      const auto first = static_cast<unsigned char>(head_[0]);
      const auto second = static_cast<unsigned char>(head_[1]);
      const unsigned code = second & 0x7f;
      std::uint64_t length = code;
      std::size_t at = 2;
      if (code >= 126) {
        length = 0;
        for (std::size_t k = 0; k < (code == 126 ? 2u : 8u); ++k) length = (length << 8) | static_cast<unsigned char>(head_[at++]);
      }
      // A zero mask leaves the bytes as they are under XOR, so unmasked frames take the same path
      // below.
      mask_ = {};
      if ((second & 0x80) != 0) {
        for (auto& m : mask_) m = static_cast<unsigned char>(head_[at++]);
      }
      const unsigned opcode = first & 0x0f;
      fin_ = (first & 0x80) != 0;
      control_ = (opcode & 0x08) != 0;
      // Continuation frames (opcode 0) and control frames skip this, so a ping between two
      // fragments does not lose the text collected so far.
      if (!control_ && opcode != 0) {
        // A message begins: text is read, unless it is compressed.
        reading_ = opcode == 1 && (first & 0x40) == 0;
        message_.clear();
      }
      head_.clear();
      left_ = length;
      at_ = 0;
      in_payload_ = true;
    } else {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size() - i));
      if (reading_ && !control_) {
        // The limit counts the joined message, not one frame. Beyond it the rest of the message is
        // no longer collected, but its bytes still go out.
        if (message_.size() + n > kMaxRead) {
          reading_ = false;
          message_.clear();
        } else {
          // The mask repeats from the start of the frame's payload, not of this chunk: if 3 bytes
          // came earlier, the next one uses mask byte 3.
          for (std::size_t k = 0; k < n; ++k) message_.push_back(static_cast<char>(bytes[i + k] ^ mask_[(at_ + k) % 4]));
        }
      }
      out.append(bytes.substr(i, n));
      i += n;
      left_ -= n;
      at_ += n;
    }
    // Tested after the head as well as after payload, so a frame with an empty payload ends at
    // once.
    if (in_payload_ && left_ == 0) {
      // The frame's end: after a whole message, what follows it.
      in_payload_ = false;
      // Adding text only after a message's final frame keeps the new frame from landing inside
      // another frame or between fragments. A control frame's end leaves the collected message
      // alone.
      if (!control_ && fin_) {
        if (reading_) out += after(message_);
        reading_ = false;
        message_.clear();
      }
    }
  }
  return out;
}

}  // namespace kelo::safety
