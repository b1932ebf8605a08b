/*
 * Checks the text forms exchanged with the gateway: incoming frames parsed into responses or
 * events, outgoing requests and connect parameters written as exact JSON, and the signed device
 * proof. Parsing is tested against fixed tables and also against the records' own read_json, so
 * that both readers must agree. The writers are compared character by character, which makes
 * member order and left-out members part of what is tested.
 */
#include "openclaw/frames.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace kelo::openclaw {
namespace {

struct ParseCase {
  const char* text;
  const char* expect;  // "res", "event" or the start of the error
};

TEST(FramesParse, ReadsResponsesEventsAndRejectsTheRest) {
  // Unknown members are ignored and a null seq counts as absent, but a negative or fractional one
  // is refused. The type must match exactly, so "RES" and " res" are unknown types. The error
  // shows such a type quoted and escaped, and None when the type is missing or is no string.
  const ParseCase cases[] = {
      {R"({"type":"event","event":"tick"})", "event"},
      {R"({"type":"event","event":"tick","seq":null,"extra":1})", "event"},
      {R"({"type":"event","event":"tick","seq":-1})", "error"},
      {R"({"type":"event","event":"tick","seq":1.5})", "error"},
      {R"({"type":"res","id":"a","ok":true,"payload":null})", "res"},
      {R"({"type":"res","id":"a"})", "missing field `ok`"},
      {R"({"type":"res","id":"a","ok":"yes"})", "error"},
      {R"({"type":"RES","id":"a","ok":true})", "Unknown frame type: Some(\"RES\")"},
      {R"({"type":" res"})", "Unknown frame type: Some(\" res\")"},
      {R"({"type":"a\"b\\c"})", "Unknown frame type: Some(\"a\\\"b\\\\c\")"},
      {R"([1,2])", "Unknown frame type: None"},
      {R"({"id":"x"})", "Unknown frame type: None"},
      {R"({"type":5})", "Unknown frame type: None"},
      {R"(not json)", "error"},
  };
  for (const auto& c : cases) {
    auto r = parse_incoming_frame(c.text);
    std::string want = c.expect;
    if (want == "res") {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_TRUE(std::holds_alternative<ResponseFrame>(*r)) << c.text;
    } else if (want == "event") {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_TRUE(std::holds_alternative<EventFrame>(*r)) << c.text;
    } else {
      // A plain "error" accepts whatever text comes; anything else must be how the error begins.
      ASSERT_FALSE(r) << c.text;
      if (want != "error") {
        EXPECT_EQ(r.error().rfind(want, 0), 0u) << c.text << " -> " << r.error();
      }
    }
  }
}

// The two records differ here: an event without a payload holds a JSON null, while a response
// holds an empty optional whether the payload was null or absent.
TEST(FramesParse, AbsentAndNullMemberAreTheSame) {
  auto ev = parse_incoming_frame(R"({"type":"event","event":"agent","seq":7})");
  ASSERT_TRUE(ev);
  EXPECT_TRUE(std::get<EventFrame>(*ev).payload.is_null());
  EXPECT_EQ(std::get<EventFrame>(*ev).seq, 7u);
  auto nul = parse_incoming_frame(R"({"type":"event","event":"agent","seq":null})");
  EXPECT_FALSE(std::get<EventFrame>(*nul).seq);
  auto a = parse_incoming_frame(R"({"type":"res","id":"r","ok":true,"payload":null})");
  auto b = parse_incoming_frame(R"({"type":"res","id":"r","ok":true})");
  EXPECT_FALSE(std::get<ResponseFrame>(*a).payload);
  EXPECT_FALSE(std::get<ResponseFrame>(*b).payload);
}

// Whatever way a frame is read, it comes out as the records' strict reader
// reads the same object: members it ignores, null and absent members, an
// error beside the payload, and the wrong types it refuses.
TEST(FramesParse, EveryFrameReadsAsTheStrictReaderReadsIt) {
  // Includes a repeated id, where json::parse keeps the last, so the frame reader must also settle
  // on "b". The refused frames matter as much as the good ones.
  const char* responses[] = {
      R"({"type":"res","id":"req-1","ok":true,"payload":{"runId":"r"}})",
      R"({"ok":false,"payload":[1],"id":"req-2","type":"res","extra":{"x":1}})",
      R"({"type":"res","id":"req-3","ok":true,"error":null})",
      R"({"type":"res","id":"req-4","ok":false,"error":{"code":"C","message":"m","details":[1]}})",
      R"({"type":"res","id":"req-5","ok":true,"payload":1,"error":{"code":"C","message":"m"}})",
      R"({"type":"res","id":"a","id":"b","ok":true})",
      R"({"type":"res","id":7,"ok":true})",
      R"({"type":"res","id":"req-6","ok":1})",
      R"({"type":"res","id":"req-7","ok":null})",
      R"({"type":"res","ok":true})",
      R"({"type":"res","id":"req-8","ok":true,"error":"bad"})",
  };
  for (const char* text : responses) {
    json v = json::parse(text);
    json payload = v.contains("payload") ? v["payload"] : json();
    // The payload is taken out before the strict reader runs and put back by hand, so the
    // comparison does not depend on how read_json treats it.
    v.erase("payload");
    auto want = ResponseFrame::read_json(v);
    // A null payload is not put back, because a response has to show it as absent.
    if (want && !payload.is_null()) want->payload = payload;
    auto got = parse_incoming_frame(text);
    // Only success or failure has to agree; the wording of the errors may differ.
    ASSERT_EQ(bool(got), bool(want)) << text;
    if (want) EXPECT_EQ(std::get<ResponseFrame>(*got), *want) << text;
  }
  // 18446744073709551615 is the largest 64-bit unsigned number. One more no longer fits, and
  // json::parse turns it into a floating-point number; both readers must treat that alike.
  const char* events[] = {
      R"({"type":"event","event":"agent","payload":{"runId":"r"},"seq":3})",
      R"({"seq":0,"event":"tick","type":"event","other":true})",
      R"({"type":"event","event":"tick","seq":18446744073709551615})",
      R"({"type":"event","event":"tick","seq":18446744073709551616})",
      R"({"type":"event","event":"tick","seq":"1"})",
      R"({"type":"event","event":5})",
      R"({"type":"event","payload":1})",
  };
  for (const char* text : events) {
    json v = json::parse(text);
    json payload = v.contains("payload") ? v["payload"] : json();
    v.erase("payload");
    auto want = EventFrame::read_json(v);
    // Unlike a response, an event takes the payload even when it is null.
    if (want) want->payload = payload;
    auto got = parse_incoming_frame(text);
    ASSERT_EQ(bool(got), bool(want)) << text;
    if (want) EXPECT_EQ(std::get<EventFrame>(*got), *want) << text;
  }
}

TEST(FramesText, RequestKeepsDeclaredOrderAndWritesNullParams) {
  EXPECT_EQ(RequestFrame::to_text(RequestFrame::make("req-1", "chat.abort", nullptr)),
            R"({"type":"req","id":"req-1","method":"chat.abort","params":null})");
  // Only the frame's own members keep their declared order; inside params the names come out
  // sorted at every depth.
  EXPECT_EQ(RequestFrame::to_text(RequestFrame::make("fire-2", "x", {{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}})),
            R"({"type":"req","id":"fire-2","method":"x","params":{"a":{"b":3,"y":2},"z":1}})");
}

// Plain ids and methods are written as they stand; anything else must come
// out as the JSON writer would write it, and text that is not UTF-8 makes no
// frame at all.
TEST(FramesText, RequestEscapesIdAndMethodAsTheJsonWriter) {
  struct Case {
    std::string id;
    std::string method;
  };
  // Covers quotes, backslashes, control characters and UTF-8 beyond ASCII. The text with a zero
  // byte gives its length of 4, since a plain literal would end at that byte.
  const Case cases[] = {
      {"req-7", "chat.send"},     {"a\"b", "x\\y"},          {"tab\there", "nl\n"},
      {"caf\xc3\xa9", "\xe2\x9c\x93"}, {std::string("n\0ul", 4), "\x7f"}, {"", ""},
  };
  for (const auto& c : cases) {
    json params = {{"k", c.id}};
    std::string want = R"({"type":"req","id":)" + json(c.id).dump() + R"(,"method":)" + json(c.method).dump() +
                       R"(,"params":)" + params.dump() + "}";
    // text and to_text must give the same result, so a change to one has to be made to the other.
    EXPECT_EQ(RequestFrame::text(c.id, c.method, params), want) << c.id;
    EXPECT_EQ(RequestFrame::to_text(RequestFrame::make(c.id, c.method, params)), want) << c.id;
    EXPECT_EQ(json::parse(want)["id"], c.id);
  }
  // The byte 0xff never occurs in UTF-8. The empty string is the sign of failure, so a caller has
  // to test for it before sending.
  EXPECT_EQ(RequestFrame::text("bad\xff", "m", nullptr), "");
  EXPECT_EQ(RequestFrame::text("r", "m", json("bad\xff")), "");
}

TEST(FramesParse, PayloadOfEveryKindArrivesWhole) {
  // 0 and false are here because a reader that tested for truth would take them for a missing
  // payload. Null is left out, as a response reads it as absent.
  const char* payloads[] = {R"({"a":[1,{"b":"c"}],"d":null})", "[1,2]", "\"text\"", "0", "false"};
  for (const char* p : payloads) {
    auto res = parse_incoming_frame(std::string(R"({"type":"res","id":"r","ok":true,"payload":)") + p + "}");
    ASSERT_TRUE(res) << p;
    EXPECT_EQ(std::get<ResponseFrame>(*res).payload, json::parse(p)) << p;
    auto ev = parse_incoming_frame(std::string(R"({"type":"event","event":"e","payload":)") + p + "}");
    ASSERT_TRUE(ev) << p;
    EXPECT_EQ(std::get<EventFrame>(*ev).payload, json::parse(p)) << p;
  }
}

TEST(FramesText, RejectionRendersTheOptionalError) {
  EXPECT_EQ(debug_protocol_error(std::nullopt), "None");
  EXPECT_EQ(debug_protocol_error(ProtocolError{"BAD", "no \"way\"", std::nullopt}),
            R"(Some(ProtocolError { code: "BAD", message: "no \"way\"", details: None }))");
  // Details appear in a debug notation that names the kind of each JSON value, not as JSON text.
  EXPECT_EQ(debug_protocol_error(ProtocolError{"X", "y", nlohmann::json{{"k", 1}}}),
            R"(Some(ProtocolError { code: "X", message: "y", details: Some(Object {"k": Number(1)}) }))");
}

TEST(DeviceProof, IdentityIsFreshAndIdIsHashOfRawKey) {
  auto a = DeviceIdentity::generate();
  auto b = DeviceIdentity::generate();
  EXPECT_NE(a.device_id(), b.device_id());
  EXPECT_NE(a.public_key(), b.public_key());
  // 32 bytes are 256 bits; at 6 bits a character, without padding, that makes 43.
  ASSERT_EQ(a.public_key().size(), 43u);
  auto raw = base64url_decode(a.public_key());
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 32u);
  EXPECT_EQ(a.device_id(), sha256_hex(raw->data(), raw->size()));
  // Hashing the encoded text instead of the raw bytes would give a different id.
  EXPECT_NE(a.device_id(), sha256_hex(reinterpret_cast<const std::uint8_t*>(a.public_key().data()), 43));
}

TEST(DeviceProof, SignedTextHasElevenFieldsAndVerifies) {
  auto id = DeviceIdentity::generate();
  auto auth = sign_device_auth(id, "node-host", "node", "node", connect_scopes(), "tok", "n-1", 1767225600123);
  // Rebuilt from the same values, with the time taken from the proof, because the signature holds
  // only for this exact text.
  std::string text = signed_device_text(id.device_id(), "node-host", "node", "node", connect_scopes(), auth.signed_at,
                                        "tok", "n-1");
  // The scopes are joined by commas into one field, and the bar at the end opens an eleventh field
  // that is empty. Dropping that bar would change the signed text.
  EXPECT_EQ(text, "v3|" + id.device_id() +
                      "|node-host|node|node|operator.admin,operator.read,operator.write,operator.approvals,"
                      "operator.pairing|1767225600123|tok|n-1|linux|");
  // A signature of 64 bytes is 512 bits, which take 86 characters without padding.
  EXPECT_EQ(auth.signature.size(), 86u);
  EXPECT_EQ(auth.nonce, "n-1");
  auto pub = base64url_decode(auth.public_key);
  auto sig = base64url_decode(auth.signature);
  EXPECT_TRUE(verify_ed25519(*pub, text, *sig));
  // A single added character must be enough to make the check fail.
  EXPECT_FALSE(verify_ed25519(*pub, text + "x", *sig));
}

// Commands and device were not set, so their names must not appear at all, not even as null.
TEST(ConnectParamsJson, MembersSortedAndOptionalOnesLeftOut) {
  ConnectParams p;
  p.client = client_info_for_role("operator");
  p.role = "operator";
  p.scopes = connect_scopes();
  p.auth = ConnectAuth{"t0k", std::nullopt};
  EXPECT_EQ(p.to_json().dump(),
            R"({"auth":{"token":"t0k"},"client":{"displayName":"Kelo","id":"gateway-client","mode":"backend",)"
            R"("platform":"linux","version":"0.1.0"},"maxProtocol":3,"minProtocol":3,"role":"operator",)"
            R"("scopes":["operator.admin","operator.read","operator.write","operator.approvals","operator.pairing"]})");
  // The role is compared exactly: "Node" with a capital is not the node role and gets the other
  // client id.
  EXPECT_EQ(client_info_for_role("Node").id, "gateway-client");
  EXPECT_EQ(client_info_for_role("node").mode, "node");
  // The node names the platform it runs on: the gateway picks its default
  // commands by it, and checks the signed text against it.
  EXPECT_EQ(client_info_for_role("node").platform, "linux");
}

}  // namespace
}  // namespace kelo::openclaw
