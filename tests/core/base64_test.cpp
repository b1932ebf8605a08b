#include "core/base64.hpp"

#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

namespace kelo {
namespace {

TEST(Base64, KnownTextsInBothAlphabets) {
  struct Case {
    std::string bytes, standard, url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64::encode(c.bytes), c.standard);
    EXPECT_EQ(base64::encode_url(c.bytes), c.url);
    auto s = base64::decode(c.standard);
    ASSERT_TRUE(s) << c.standard;
    EXPECT_EQ(std::string(s->begin(), s->end()), c.bytes);
    auto u = base64::decode_url(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(std::string(u->begin(), u->end()), c.bytes);
  }
}

TEST(Base64, StrictDecodingRefusesWhatNoEncoderWrites) {
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zm9v=", "Zm 9v", "-_-_", "Zm9v\n", "====", "Zg==Zg=="}) {
    EXPECT_FALSE(base64::decode(bad)) << bad;
  }
  for (const char* bad : {"Z", "Zh", "Zg==", "+/+/", "Zm9vY"}) EXPECT_FALSE(base64::decode_url(bad)) << bad;
}

RC_GTEST_PROP(Base64, RoundTrips, (const std::string& bytes)) {
  auto s = base64::decode(base64::encode(bytes));
  RC_ASSERT(s.has_value());
  RC_ASSERT(std::string(s->begin(), s->end()) == bytes);
  auto u = base64::decode_url(base64::encode_url(bytes));
  RC_ASSERT(u.has_value());
  RC_ASSERT(std::string(u->begin(), u->end()) == bytes);
}

TEST(CollectJsonStrings, TextItemsOnly) {
  using nlohmann::json;
  EXPECT_EQ(collect_json_strings(json::array({"ctrl", 7, nullptr, "c", json::array({"x"})})),
            (std::vector<std::string>{"ctrl", "c"}));
  EXPECT_TRUE(collect_json_strings(json("ctrl")).empty());
  EXPECT_TRUE(collect_json_strings(json::object({{"a", "b"}})).empty());
}

}  // namespace
}  // namespace kelo
