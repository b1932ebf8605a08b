/*
 * A table of credential texts runs through load_plaid_credentials, and the environment of each
 * text that loads goes on to plaid_base_url. The rows fix which members are required, how a
 * missing or odd environment is treated, and which of three messages a refused text gets.
 */
#include "mcp/plaid_credentials.hpp"

#include <gtest/gtest.h>

namespace kelo::test {
namespace {

TEST(PlaidCredentials, TextTable) {
  // The addresses are only compared as text here; the test sends no request.
  const auto addresses = mcp::ToolServiceAddresses::all_at("http://127.0.0.1:9");
  struct Case {
    std::string text;
    std::string error;  // empty: loads
    std::string client_id, secret, environment, base;
  };
  const std::string sandbox = addresses.plaid_sandbox;
  // An environment that is a string is kept as written, but only the exact lower-case names choose
  // another address, so "Production" stays in the result and still maps to sandbox. A number or
  // null becomes "sandbox". client_id is checked first, so {} reports that one. [1,2] and 42 are
  // valid JSON and fail for the missing member, while trailing text after the object fails as
  // invalid.
  const Case cases[] = {
      {R"({"client_id":"c","secret":"s"})", "", "c", "s", "sandbox", sandbox},
      {R"({"client_id":"c","secret":"s","environment":"development"})", "", "c", "s", "development",
       addresses.plaid_development},
      {R"({"client_id":"c","secret":"s","environment":"production","other":1})", "", "c", "s", "production",
       addresses.plaid_production},
      {R"({"client_id":"c","secret":"s","environment":"Production"})", "", "c", "s", "Production", sandbox},
      {R"({"client_id":"c","secret":"s","environment":" production"})", "", "c", "s", " production", sandbox},
      {R"({"client_id":"c","secret":"s","environment":7})", "", "c", "s", "sandbox", sandbox},
      {R"({"client_id":"c","secret":"s","environment":null})", "", "c", "s", "sandbox", sandbox},
      {R"({"client_id":"","secret":""})", "", "", "", "sandbox", sandbox},
      {" \r\n\t{\"client_id\":\"c\",\"secret\":\"s\"}\n ", "", "c", "s", "sandbox", sandbox},
      {R"({"secret":"s"})", "Missing Plaid client_id", "", "", "", ""},
      {R"([1,2])", "Missing Plaid client_id", "", "", "", ""},
      {"42", "Missing Plaid client_id", "", "", "", ""},
      {R"("text")", "Missing Plaid client_id", "", "", "", ""},
      {R"({"client_id":5,"secret":"s"})", "Missing Plaid client_id", "", "", "", ""},
      {R"({})", "Missing Plaid client_id", "", "", "", ""},
      {R"({"client_id":"c"})", "Missing Plaid secret", "", "", "", ""},
      {"", "Invalid Plaid credentials — reconnect Plaid in Connections", "", "", "", ""},
      {"sk-live-not-json", "Invalid Plaid credentials — reconnect Plaid in Connections", "", "", "", ""},
      {R"({"client_id":"c","secret":"s"} x)", "Invalid Plaid credentials — reconnect Plaid in Connections", "", "", "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = mcp::load_plaid_credentials(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
      // A failed load holds no credentials, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->client_id, c.client_id);
    EXPECT_EQ(got->secret, c.secret);
    EXPECT_EQ(got->environment, c.environment);
    EXPECT_EQ(mcp::plaid_base_url(got->environment, addresses), c.base);
  }
}

}  // namespace
}  // namespace kelo::test
