// The strict reader on JSON text: syntax faults, positions, trailing text and
// repeated members, which parsed values cannot show.
#include "models/codec.hpp"
#include "models/gateway_frames.hpp"

#include <gtest/gtest.h>

using kelo::models::EventFrame;
using kelo::models::read_text;

namespace {

TEST(TextReader, FaultsAndPositions) {
  // Columns count from 1 and restart after a line break. In `{"type":"event"}` the closing brace
  // is the 16th character, and that is where the missing `event` is reported; empty text gives
  // column 0 as nothing was read.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"type":"event","event":"e","payload":1,"payload":2})", "duplicate field `payload` at line 1 column 49"},
      {"{\"type\":\"event\",\n\"event\":7}", "invalid type: integer `7`, expected a string at line 2 column 9"},
      {R"({"type":"event"})", "missing field `event` at line 1 column 16"},
      {R"({"type":"event","event":"e"} x)", "trailing characters at line 1 column 30"},
      {R"({"type":"event","event":"e"}  )", ""},
      {R"(["event","tick",null,5,6])", "trailing characters at line 1 column 24"},
      {R"({"type":"event","event":"e")", "EOF while parsing an object at line 1 column 27"},
      {R"({"type":"event","event":)", "EOF while parsing a value at line 1 column 24"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"type":"event","event":"e",})", "trailing comma at line 1 column 29"},
      {R"({"type" "event"})", "expected `:` at line 1 column 15"},
      {R"({"type":"event" "event":"e"})", "expected `,` or `}` at line 1 column 23"},
      {R"({"type":tru})", "expected ident at line 1 column 12"},
      {R"({"type":"event","event":"e","x":[1,2,})", "trailing comma at line 1 column 38"},
      // a semantic failure before the text breaks off wins, as the reader stops there
      {R"({"type":5,)", "invalid type: integer `5`, expected a string at line 1 column 9"},
  };
  for (const auto& c : cases) {
    auto r = read_text<EventFrame>(c.text);
    // Success is mapped to an empty string, so a row with an empty error expects the text to be
    // accepted; error() is read only when the read failed.
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.text;
  }
}

TEST(TextReader, DeepNestingIsRefused) {
  // The limit lies between the two depths used here: 200 nested arrays inside the frame object are
  // refused, 100 are accepted.
  std::string deep = R"({"type":"event","event":"e","payload":)" + std::string(200, '[') + std::string(200, ']') + "}";
  auto r = read_text<EventFrame>(deep);
  ASSERT_FALSE(r);
  // Searching backwards from position 0 can match only at the start, so this tests a prefix and
  // leaves the column open.
  EXPECT_EQ(r.error().rfind("recursion limit exceeded at line 1", 0), 0u) << r.error();
  std::string fine = R"({"type":"event","event":"e","payload":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(read_text<EventFrame>(fine));
}

}  // namespace
