/*
 * Reads response and event frames from parsed JSON, given as objects or as positional arrays, and
 * checks the values and the exact error texts. It then covers the two outgoing forms, the debug
 * text of a protocol error and the JSON of the client info. The expected strings are compared
 * whole, so a change in wording, key order or escaping fails a test.
 */
#include "models/gateway_frames.hpp"

#include <gtest/gtest.h>

#include <string>

using kelo::models::ClientInfo;
using kelo::models::EventFrame;
using kelo::models::ProtocolError;
using kelo::models::ResponseFrame;
using nlohmann::json;

namespace {

TEST(GatewayFrames, ResponsePayloadAndErrorAreOptional) {
  // The ts member is unknown to the frame and is skipped; a null error counts as no error.
  auto r = ResponseFrame::read_json(json::parse(R"({"type":"res","id":"7","ok":false,"error":null,"ts":1})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->id, "7");
  EXPECT_FALSE(r->ok);
  EXPECT_FALSE(r->payload);
  EXPECT_FALSE(r->error);

  r = ResponseFrame::read_json(json::parse(R"({"type":"res","id":"1","ok":true,"payload":null})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->payload) << "a null payload is no payload";

  r = ResponseFrame::read_json(json::parse(
      R"({"type":"res","id":"2","ok":false,"error":{"code":"E","message":"no","details":{"a":[1]}}})"));
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->error);
  EXPECT_EQ(r->error->details, json::parse(R"({"a":[1]})"));
}

TEST(GatewayFrames, EventPayloadIsAlwaysAValue) {
  // Unlike a response payload, an event payload is a plain JSON value: missing and null both give
  // null and can't be told apart afterwards.
  for (const char* text : {R"({"type":"event","event":"tick"})", R"({"type":"event","event":"tick","payload":null})"}) {
    auto e = EventFrame::read_json(json::parse(text));
    ASSERT_TRUE(e) << e.error();
    EXPECT_TRUE(e->payload.is_null()) << text;
    EXPECT_FALSE(e->seq);
  }
  // Positions are type, event, payload, seq, so the 5 lands in seq.
  auto e = EventFrame::read_json(json::parse(R"(["event","tick",null,5])"));
  ASSERT_TRUE(e) << e.error();
  EXPECT_TRUE(e->payload.is_null());
  EXPECT_EQ(e->seq, 5u);
}

// Every failure of the frame readers, from parsed values: no position.
TEST(GatewayFrames, FailuresNameTheirCause) {
  // The reported length is the index of the first element that may not be left out, not always the
  // array's size. For ["event","tick"] it is 3: the payload at index 2 may be missing, seq at
  // index 3 may not, even though seq is optional in the object form.
  struct Case {
    const char* kind;
    const char* text;
    const char* error;
  } cases[] = {
      {"res", R"({"ok":true})", "missing field `type`"},
      {"res", R"({"type":"res","id":"1"})", "missing field `ok`"},
      {"res", R"({"type":"res","id":"1","ok":"true"})", "invalid type: string \"true\", expected a boolean"},
      {"res", R"({"type":"res","id":1,"ok":true})", "invalid type: integer `1`, expected a string"},
      {"res", R"(["res","1",true,null])", "invalid length 4, expected struct ResponseFrame with 5 elements"},
      {"res", R"({"type":"res","id":"1","ok":true,"error":5})", "invalid type: integer `5`, expected struct ProtocolError"},
      {"res", R"("res")", "invalid type: string \"res\", expected struct ResponseFrame"},
      {"res", R"({"type":"res","id":"1","ok":true,"error":{"code":"c"}})", "missing field `message`"},
      {"event", R"({"type":"event","event":"e","seq":-1})", "invalid value: integer `-1`, expected u64"},
      {"event", R"({"type":"event","event":"e","seq":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {"event", R"({"type":"event","event":"e","seq":"1"})", "invalid type: string \"1\", expected u64"},
      {"event", R"(["event","tick"])", "invalid length 3, expected struct EventFrame with 4 elements"},
      {"event", R"(["event"])", "invalid length 1, expected struct EventFrame with 4 elements"},
      {"event", R"(["event","tick",null,1,2])", "invalid length 5, expected fewer elements in array"},
      {"event", R"(null)", "invalid type: null, expected struct EventFrame"},
  };
  for (const auto& c : cases) {
    json v = json::parse(c.text);
    // The error is taken without testing for success first, so a text that reads without failure
    // does not belong in this table. A kind other than "res" goes to the event reader.
    std::string error = std::string(c.kind) == "res" ? ResponseFrame::read_json(v).error() : EventFrame::read_json(v).error();
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(GatewayFrames, ProtocolErrorDebugText) {
  // The details are written b, a, c but print as a, b, c, since the JSON object keeps its keys
  // sorted. Quotes and the newline in the message come out escaped.
  ProtocolError e{"AUTH", "bad \"token\"\n", json::parse(R"({"b":[1,2.5,"x"],"a":null,"c":true})")};
  EXPECT_EQ(e.debug_text(),
            R"(ProtocolError { code: "AUTH", message: "bad \"token\"\n", details: Some(Object {"a": Null, "b": Array [Number(1), Number(2.5), String("x")], "c": Bool(true)}) })");
  EXPECT_EQ(kelo::models::debug_text(std::nullopt), "None");
  ProtocolError plain{"X", "y", std::nullopt};
  EXPECT_EQ(kelo::models::debug_text(plain), R"(Some(ProtocolError { code: "X", message: "y", details: None }))");
}

TEST(GatewayFrames, ClientInfoLeavesOutAbsentDisplayName) {
  ClientInfo c{"node-host", std::nullopt, "1.0", "linux", "node"};
  // An absent name leaves the key out altogether; it is not written as null. Keys come out sorted,
  // which is why displayName leads in the second text.
  EXPECT_EQ(c.to_json().dump(), R"({"id":"node-host","mode":"node","platform":"linux","version":"1.0"})");
  c.display_name = "Kelo";
  EXPECT_EQ(c.to_json().dump(), R"({"displayName":"Kelo","id":"node-host","mode":"node","platform":"linux","version":"1.0"})");
}

}  // namespace
