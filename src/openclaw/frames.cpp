/*
 * Writes requests as gateway JSON text, reads incoming text into a response or event frame, and
 * builds the connect parameters with their Ed25519 device proof. For the proof, signed_device_text
 * lays out the fields, the identity signs that text, and sign_device_auth returns the signature
 * with the values it covers, ready for the connect JSON. An identity is usable only after derive
 * has run on its seed, which both factory functions see to.
 */
#include "openclaw/frames.hpp"


#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>

namespace kelo::openclaw {


// The type keeps its default, "req"; to_text writes whatever type the frame holds, while text
// always writes "req".
RequestFrame RequestFrame::make(std::string id, std::string method, json params) {
  RequestFrame f;
  f.id = std::move(id);
  f.method = std::move(method);
  f.params = std::move(params);
  return f;
}

namespace frames_detail {

// A JSON string: plain printable ASCII as it stands, anything else through
// the JSON writer (which escapes it, and refuses text that is not UTF-8).
void append_json_string(std::string& out, std::string_view s) {
  bool plain = std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // JSON demands escapes for control characters, quotes and backslashes. Byte 0x7F passes as
    // plain, which JSON allows.
    return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
  });
  if (!plain) {
    out += json(std::string(s)).dump();
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

// Written by hand so that the four members keep their declared order; the
// params are the only part that goes through the JSON writer.
std::string request_text(std::string_view type, std::string_view id, std::string_view method, const json& params) {
  try {
    std::string out;
    // The fixed parts come to 44 bytes with the type "req", so 48 covers them; the params are not
    // counted and may make the string grow.
    out.reserve(48 + id.size() + method.size());
    out += R"({"type":)";
    append_json_string(out, type);
    out += R"(,"id":)";
    append_json_string(out, id);
    out += R"(,"method":)";
    append_json_string(out, method);
    out += R"(,"params":)";
    out += params.dump();
    out += '}';
    return out;
  } catch (const std::exception&) {
    // The writer throws on text that is not UTF-8, in the params too. A finished text starts with
    // a brace, so an empty one can only mean failure.
    return {};
  }
}

}  // namespace frames_detail

std::string RequestFrame::text(std::string_view id, std::string_view method, const json& params) {
  return frames_detail::request_text("req", id, method, params);
}

std::string RequestFrame::to_text(const RequestFrame& frame) {
  return frames_detail::request_text(frame.type, frame.id, frame.method, frame.params);
}

// Only quotes and backslashes are escaped, so a"b gives Some("a\"b"); control characters pass
// through unchanged.
std::string debug_optional_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (char c : *text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

std::string debug_protocol_error(const std::optional<ProtocolError>& error) { return models::debug_text(error); }

Result<IncomingFrame> parse_incoming_frame(std::string_view text) {
  // Parsing without exceptions yields a discarded value on bad input. Only then is the text parsed
  // a second time, to get the message for the error.
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded()) {
    try {
      auto again = json::parse(text);  // throws with the reader's own description
      (void)again;
    } catch (const json::exception& e) {
      return Error{e.what()};
    }
    return Error{"invalid JSON"};
  }
  // Stays empty for a value that is no object, or a type that is missing or not a string. Such a
  // frame matches neither branch below and ends as "Unknown frame type: None".
  std::optional<std::string> type;
  if (v.is_object()) {
    auto it = v.find("type");
    if (it != v.end() && it->is_string()) type = it->get<std::string>();
  }
  // The payload is taken out before the rest is read and moved into the
  // frame, so a large answer is never copied; any value is a valid payload.
  auto take_payload = [&v] {
    // Starts as JSON null, so a missing payload and an explicit null look the same to the callers.
    json payload;
    auto it = v.find("payload");
    if (it != v.end()) {
      payload = std::move(*it);
      v.erase(it);
    }
    return payload;
  };
  if (type == "res") {
    json payload = take_payload();
    // The answer as the gateway writes nearly every one, read without the
    // strict reader; anything else (an error, a mistyped member) goes
    // through it, which also words what is wrong.
    auto id = v.find("id");
    auto ok_member = v.find("ok");
    // An "error" member sends the frame to the strict reader even when it is null. A false "ok"
    // without one is still read here.
    if (id != v.end() && id->is_string() && ok_member != v.end() && ok_member->is_boolean() && !v.contains("error")) {
      ResponseFrame r;
      r.type = "res";
      r.id = std::move(id->get_ref<std::string&>());
      r.ok = ok_member->get<bool>();
      // A null payload leaves the response's field at its default, whereas the event branch below
      // assigns the null.
      if (!payload.is_null()) r.payload = std::move(payload);
      return IncomingFrame(std::move(r));
    }
    // The strict reader sees the frame without its payload, which has to be put back afterwards.
    auto r = ResponseFrame::read_json(v);
    if (!r) return Error{r.error()};
    if (!payload.is_null()) r->payload = std::move(payload);
    return IncomingFrame(std::move(*r));
  }
  if (type == "event") {
    json payload = take_payload();
    auto name = v.find("event");
    auto seq = v.find("seq");
    // The parser stores 7 as unsigned, so it passes; -1 and 7.0 do not and go to the strict
    // reader. A missing or null number is accepted and leaves the field unset.
    if (name != v.end() && name->is_string() && (seq == v.end() || seq->is_null() || seq->is_number_unsigned())) {
      EventFrame r;
      r.type = "event";
      r.event = std::move(name->get_ref<std::string&>());
      r.payload = std::move(payload);
      if (seq != v.end() && !seq->is_null()) r.seq = seq->get<std::uint64_t>();
      return IncomingFrame(std::move(r));
    }
    auto r = EventFrame::read_json(v);
    if (!r) return Error{r.error()};
    r->payload = std::move(payload);
    return IncomingFrame(std::move(*r));
  }
  return Error{"Unknown frame type: " + debug_optional_text(type)};
}

// An absent credential is left out rather than written as null; with neither set the result is an
// empty object.
json ConnectAuth::to_json() const {
  json j = json::object();
  if (token) j["token"] = *token;
  if (password) j["password"] = *password;
  return j;
}

json DeviceAuth::to_json() const {
  return json{{"id", id}, {"publicKey", public_key}, {"signature", signature}, {"signedAt", signed_at},
              {"nonce", nonce}};
}

// Optional members appear only when set. A list that is set but empty is still written, as [].
json ConnectParams::to_json() const {
  json j = json::object();
  j["minProtocol"] = min_protocol;
  j["maxProtocol"] = max_protocol;
  j["client"] = client.to_json();
  if (role) j["role"] = *role;
  if (scopes) j["scopes"] = *scopes;
  if (auth) j["auth"] = auth->to_json();
  if (device) j["device"] = device->to_json();
  if (caps) j["caps"] = *caps;
  if (commands) j["commands"] = *commands;
  return j;
}

// Built once and kept for the life of the program, so the reference stays valid. The order matters
// where the list is signed: signed_device_text joins scopes as given.
const std::vector<std::string>& connect_scopes() {
  static const std::vector<std::string> scopes = {"operator.admin", "operator.read", "operator.write",
                                                  "operator.approvals", "operator.pairing"};
  return scopes;
}

// The match is exact: "Node" would get the backend description. The id and mode chosen here also
// have fields in the signed device text.
ClientInfo client_info_for_role(const std::string& role) {
  ClientInfo c;
  bool node = role == "node";
  c.id = node ? "node-host" : "gateway-client";
  c.display_name = "Kelo";
  c.version = "0.1.0";
  c.platform = kClientPlatform;
  c.mode = node ? "node" : "backend";
  return c;
}

// ---- cryptography ---------------------------------------------------------

namespace frames_detail {
// These deleters let the OpenSSL objects be released on each return path, including the early ones
// in verify_ed25519.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
}  // namespace frames_detail

std::string sha256_hex(const std::uint8_t* data, std::size_t size) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(data, size, digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (auto b : digest) {
    // High half first, so 0x3F becomes "3f" and a digest gives 64 lowercase digits.
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

DeviceIdentity DeviceIdentity::generate() {
  DeviceIdentity id;
  // Throws instead of going on with a seed that was not filled, since the identity's keys follow
  // from it entirely.
  if (RAND_bytes(id.seed_.data(), static_cast<int>(id.seed_.size())) != 1) {
    throw std::runtime_error("system random source failed");
  }
  id.derive();
  return id;
}

std::optional<DeviceIdentity> DeviceIdentity::from_seed(const std::vector<std::uint8_t>& seed) {
  DeviceIdentity id;
  // Must come before the copy, which writes as many bytes as the input has into the fixed 32-byte
  // array.
  if (seed.size() != id.seed_.size()) return std::nullopt;
  std::copy(seed.begin(), seed.end(), id.seed_.begin());
  id.derive();
  return id;
}

std::string DeviceIdentity::seed_text() const { return base64url_encode(seed_.data(), seed_.size()); }

// The device id is the SHA-256 of the raw public key in hex, and the key text is the same bytes in
// base64url. Both follow from the seed alone, so a kept seed brings back the same device.
void DeviceIdentity::derive() {
  frames_detail::PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.data(), seed_.size()));
  std::uint8_t pub[32];
  std::size_t len = sizeof pub;
  EVP_PKEY_get_raw_public_key(key.get(), pub, &len);
  device_id_ = sha256_hex(pub, len);
  public_key_text_ = base64url_encode(pub, len);
}

std::string DeviceIdentity::sign(std::string_view message) const {
  frames_detail::PkeyPtr key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.data(), seed_.size()));
  frames_detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  std::uint8_t sig[64];
  std::size_t len = sizeof sig;
  // No digest is named because Ed25519 does its own hashing; OpenSSL takes the whole message in
  // one call for it.
  EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
  EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  return base64url_encode(sig, len);
}

bool verify_ed25519(const std::vector<std::uint8_t>& public_key, std::string_view message,
                    const std::vector<std::uint8_t>& signature) {
  // An Ed25519 public key is 32 bytes and a signature 64; other lengths are refused before OpenSSL
  // sees them.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  frames_detail::PkeyPtr key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  frames_detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only exactly 1 means a valid signature; OpenSSL reports errors with other values, some of them
  // negative.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string signed_device_text(const std::string& device_id, const std::string& client_id,
                               const std::string& client_mode, const std::string& role,
                               const std::vector<std::string>& scopes, std::uint64_t signed_at,
                               const std::string& token, const std::string& nonce) {
  std::string joined;
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    if (i) joined += ',';
    joined += scopes[i];
  }
  std::string out = "v3";
  // Order and bars are part of what is signed, and an empty field keeps its bar. Device d, client
  // c, mode m, role r, scopes a and b, time 5, token t and nonce n begin "v3|d|c|m|r|a,b|5|t|n|".
  for (const std::string& field : {device_id, client_id, client_mode, role, joined, std::to_string(signed_at), token,
                                   nonce, std::string(kClientPlatform), std::string()}) {
    out += '|';
    out += field;
  }
  return out;
}

// The time and nonce returned are the very ones signed. Changing either afterwards, or sending
// other scopes or another token than those given here, leaves a signature that no longer fits.
DeviceAuth sign_device_auth(const DeviceIdentity& identity, const std::string& client_id,
                            const std::string& client_mode, const std::string& role,
                            const std::vector<std::string>& scopes, const std::string& token,
                            const std::string& nonce, std::uint64_t signed_at_ms) {
  auto text = signed_device_text(identity.device_id(), client_id, client_mode, role, scopes, signed_at_ms, token,
                                 nonce);
  DeviceAuth a;
  a.id = identity.device_id();
  a.public_key = identity.public_key();
  a.signature = identity.sign(text);
  a.signed_at = signed_at_ms;
  a.nonce = nonce;
  return a;
}

}  // namespace kelo::openclaw
