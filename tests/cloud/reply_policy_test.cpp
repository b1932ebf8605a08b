/*
 * Feeds pairs of status and body through cloud::read_reply and checks what the ReplyRule in force
 * makes of them. outcome() folds the result into one string, so that a single table column can
 * expect a value, a failure text or a decoding failure. The second test takes a body whose bytes
 * are not UTF-8. No server or runtime takes part: the rule, the status and the body are the whole
 * input.
 */
#include "cloud/reply_policy.hpp"

#include <gtest/gtest.h>

namespace kelo::test {
namespace {

using cloud::ReplyRule;
using nlohmann::json;

// What a reply becomes under each policy: a value ("=" and its JSON), a
// failure text, or the decoder's failure ("decode").
struct Case {
  const char* name;
  ReplyRule rule;
  long status;
  std::string body;
  std::string expect;
};

// The "=" keeps a JSON value apart from a failure text that happens to look like JSON: the echo
// rule fails with {"code":7,"why":[1,2]} and no "=" in front. Decoding failures shrink to one word
// by their prefix, so that the table does not depend on the parser's own wording.
std::string outcome(const Result<json>& r) {
  if (r) return "=" + r->dump();
  if (r.error().rfind("error decoding response body", 0) == 0) return "decode";
  return r.error();
}

TEST(ReplyPolicy, EachPolicyTurnsStatusAndBodyIntoValueOrText) {
  const auto member = ReplyRule::error_member("Failed to save bank account");
  const auto fixed = ReplyRule::fixed_text("Failed to load bank account info");
  const auto echo = ReplyRule::error_member_echo();
  const auto pass = ReplyRule::pass_through();
  const auto login = ReplyRule::sign_in("Login failed: {}");
  // The first {} takes the status with its reason phrase, the second the reply's body. The body
  // "{}{}" must come out as it is, so text that was filled in is not searched for placeholders
  // again.
  const auto sync = ReplyRule::token_sync("Token sync failed: {} — {}");
  // In the error-member rows "error" counts only when "detail" is absent. A detail that is a list
  // or null does not fall through to "E" but gives the fixed text, while an empty detail is still
  // a text and gives "".
  const std::vector<Case> cases = {
      // error-member
      {"detail list beside an error string", member, 400, R"({"detail":[{"msg":"x"}],"error":"E"})",
       "Failed to save bank account"},
      {"detail text wins", member, 422, R"({"detail":"bad routing","error":"E"})", "bad routing"},
      {"error text alone", member, 403, R"({"error":"forbidden"})", "forbidden"},
      {"empty detail is a text", member, 400, R"({"detail":""})", ""},
      {"null detail", member, 400, R"({"detail":null,"error":"E"})", "Failed to save bank account"},
      {"reply not an object", member, 400, R"(["detail"])", "Failed to save bank account"},
      {"HTML 500", member, 500, "<html>oops</html>", "decode"},
      {"empty 2xx", member, 200, "", "decode"},
      {"2xx value", member, 201, R"({"ok":true})", R"(={"ok":true})"},
      {"299 is success", member, 299, "[1]", "=[1]"},
      {"300 is a refusal", member, 300, R"({"error":"moved"})", "moved"},
      {"199 is a refusal", member, 199, R"({"error":"early"})", "early"},
      // fixed-text
      {"404 with a detail", fixed, 404, R"({"detail":"no bank"})", "Failed to load bank account info"},
      {"fixed HTML refusal", fixed, 502, "<html/>", "decode"},
      {"fixed 2xx", fixed, 200, R"({"last4":"6789"})", R"(={"last4":"6789"})"},
      {"fixed empty 2xx", fixed, 204, "", "decode"},
      // error-member, the reply echoed as the fallback
      {"compact reply", echo, 402, "{ \"code\" : 7,\n \"why\": [1, 2] }", R"({"code":7,"why":[1,2]})"},
      {"bare string", echo, 400, R"("card declined")", R"("card declined")"},
      {"echo still takes the detail", echo, 400, R"({"detail":"sold out"})", "sold out"},
      {"echo of a non-text detail", echo, 400, R"({"detail":{"a":1}})", R"({"detail":{"a":1}})"},
      // pass-through
      {"500 with JSON", pass, 500, R"({"error":"boom"})", R"(={"error":"boom"})"},
      {"pass HTML", pass, 500, "<html/>", "decode"},
      {"pass empty 2xx", pass, 200, "", "decode"},
      {"pass 2xx", pass, 200, R"({"id":"b1"})", R"(={"id":"b1"})"},
      // sign-in: a refusal is a value carrying the status
      {"401 refusal", login, 401, "secret body", R"(={"error":"Login failed: 401 Unauthorized"})"},
      {"unknown code", login, 599, "", R"(={"error":"Login failed: 599 <unknown status code>"})"},
      {"sign-in 2xx", login, 200, R"({"token":"t"})", R"(={"token":"t"})"},
      {"sign-in 2xx not JSON", login, 200, "<html/>", "decode"},
      // token-sync: the status and the body as text; 2xx leaves the body unread
      {"500 oops", sync, 500, "oops", "Token sync failed: 500 Internal Server Error — oops"},
      {"empty refusal body", sync, 403, "", "Token sync failed: 403 Forbidden — "},
      {"braces in the body stay", sync, 400, "{}{}", "Token sync failed: 400 Bad Request — {}{}"},
      {"2xx not read", sync, 200, "<html/>", "=null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(cloud::read_reply(c.rule, c.status, c.body)), c.expect) << c.name;
  }
}

TEST(ReplyPolicy, BytesThatAreNotUtf8NeverThrow) {
  // The quotes make this a JSON string in form, so only the bytes FF and FE, which cannot occur in
  // UTF-8, stop it from being decoded.
  const std::string bad = "\"\xff\xfe\"";
  EXPECT_EQ(outcome(cloud::read_reply(ReplyRule::error_member_echo(), 400, bad)), "decode");
  // Token sync puts the body into its text without decoding it. Only the absence of an exception
  // is required here, not a certain text.
  EXPECT_NO_THROW((void)cloud::read_reply(ReplyRule::token_sync("{} — {}"), 500, bad));
}

}  // namespace
}  // namespace kelo::test
