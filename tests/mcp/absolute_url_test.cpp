#include "core/absolute_url.hpp"

#include <gtest/gtest.h>

namespace kelo::test {
namespace {

TEST(AbsoluteUrl, OriginKeepsAnExplicitPortOnly) {
  struct Case {
    const char* url;
    const char* origin;  // empty: the URL doesn't parse
  };
  const Case cases[] = {
      {"https://mcp.example.test:8443/mcp/v1?x=1#f", "https://mcp.example.test:8443"},
      {"https://mcp.example.test:443/mcp", "https://mcp.example.test"},
      {"http://mcp.example.test:80/", "http://mcp.example.test"},
      {"http://user:pw@mcp.example.test/path", "http://mcp.example.test"},
      {"http://[::1]:9000/a", "http://[::1]:9000"},
      {"no scheme here", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = url::parse_absolute(c.url);
    if (*c.origin == '\0') {
      EXPECT_FALSE(parsed);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(url::origin_of(*parsed), c.origin);
  }
}

TEST(AbsoluteUrl, QueryParametersFollowTheExistingQuery) {
  const std::vector<std::pair<std::string, std::string>> params{{"scope", "a b/c"}, {"k", "v&w"}};
  struct Case {
    const char* url;
    const char* expected;
  };
  const Case cases[] = {
      {"https://a.test/auth", "https://a.test/auth?scope=a+b%2Fc&k=v%26w"},
      {"https://a.test/auth?tenant=t%201", "https://a.test/auth?tenant=t%201&scope=a+b%2Fc&k=v%26w"},
      {"https://a.test/auth?", "https://a.test/auth?scope=a+b%2Fc&k=v%26w"},
      {"https://a.test/auth?x=1#frag", "https://a.test/auth?x=1&scope=a+b%2Fc&k=v%26w#frag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto built = url::with_query_params(c.url, params);
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(*built, c.expected);
  }
  EXPECT_FALSE(url::with_query_params("::", params));
}

}  // namespace
}  // namespace kelo::test
