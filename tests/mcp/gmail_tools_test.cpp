/*
 * Checks the Gmail search, read and send tools from the caller's arguments down to the HTTP
 * requests the fake receives, and back to the JSON or error text returned. The first tests call
 * the MIME and header helpers directly; the others register the tools on a fixture and go through
 * the skill registry. Small builders make messages in the shape the Gmail API uses. Most table
 * tests build a new fixture for each case, so request counts start from zero. Counting requests is
 * how the tests prove limits and prove that a refusal came before any traffic.
 */
#include "core/base64.hpp"
#include "gateway_fixture.hpp"
#include "mcp/gmail_tools.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace kelo::test {
namespace {

using nlohmann::json;

// With no data the body stays an empty object, while an empty string gives a data field holding
// empty text. The MIME tests need both, because an empty plain part still counts as found and a
// part without data does not.
json part(const std::string& mime, std::optional<std::string> data, json children = nullptr) {
  json p{{"mimeType", mime}, {"body", json::object()}};
  if (data) p["body"]["data"] = gmail_data(*data);
  if (!children.is_null()) p["parts"] = std::move(children);
  return p;
}

// The thread id and snippet are derived from the id, so message "a" gives "t-a" and "snip a" and a
// mixed-up reply shows in the comparison.
json message(const std::string& id, json payload, json labels = json::array({"INBOX"})) {
  return json{{"id", id}, {"threadId", "t-" + id}, {"snippet", "snip " + id}, {"labelIds", labels}, {"payload", payload}};
}

json with_headers(json payload, std::initializer_list<std::pair<std::string, std::string>> headers) {
  payload["headers"] = json::array();
  for (auto& [n, v] : headers) payload["headers"].push_back(mail_header(n, v));
  return payload;
}

// A connected mailbox: the access token the fake accepts, never due.
struct MailFixture : GatewayFixture {
  MailFixture() {
    store(stored_connection("google-workspace", "gmail-access", "refresh-1"));
    // This fills the same skill registry that call() searches, so it has to run before the first
    // tool call.
    rt.run(mcp::register_gmail_tools(gateway.skills, tokens, context));
  }
};

TEST(MimeText, Table) {
  struct Case {
    const char* name;
    json part;
    std::string text;
  };
  // The four bytes of "hi!!" leave one byte over after a group of three, so the encoding ends in
  // "==". The case expects such data to be ignored, not decoded leniently.
  json padded = part("text/plain", std::nullopt);
  padded["body"]["data"] = base64::encode(std::string("hi!!"));  // standard alphabet, "=" padded
  // The expected order is own data first, then a plain part among the children, then HTML. In the
  // alternative case the HTML part stands first and the plain part still wins, so position does
  // not decide. Undecodable data and odd shapes give empty text, not an error.
  const Case cases[] = {
      {"single-part HTML gives its source", part("text/html", "<p>Hi</p>"), "<p>Hi</p>"},
      {"own data whatever the type", part("multipart/mixed", "top", json::array({part("text/plain", "inner")})), "top"},
      {"alternative gives the plain part",
       part("multipart/alternative", std::nullopt, json::array({part("text/html", "<b>h</b>"), part("text/plain", "plain")})),
       "plain"},
      {"plain part one level deeper",
       part("multipart/mixed", std::nullopt,
            json::array({part("multipart/alternative", std::nullopt,
                              json::array({part("text/plain", "deep plain"), part("text/html", "<i>x</i>")})),
                         part("application/pdf", std::nullopt)})),
       "deep plain"},
      {"only an HTML alternative", part("multipart/alternative", std::nullopt, json::array({part("text/html", "<div>h</div>")})),
       "<div>h</div>"},
      {"padded data is passed over", part("multipart/alternative", std::nullopt, json::array({padded})), ""},
      {"data that is not UTF-8", part("multipart/alternative", std::nullopt, json::array({part("text/plain", "\xff\xfe")})), ""},
      {"an empty plain part still wins",
       part("multipart/alternative", std::nullopt, json::array({part("text/plain", ""), part("text/html", "<p>x</p>")})), ""},
      {"no parts", json{{"mimeType", "text/plain"}}, ""},
      {"not an object", json("text"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mcp::collect_mime_text(c.part), c.text);
  }
  // A tree far deeper than any mail is not followed to its end.
  json deep = part("text/plain", "bottom");
  // Each turn wraps the tree in one more multipart level, leaving the text 5000 levels down. The
  // empty result proves that the descent has a depth limit, which keeps a deeply nested mail from
  // using up the stack.
  for (int i = 0; i < 5000; ++i) deep = part("multipart/mixed", std::nullopt, json::array({std::move(deep)}));
  EXPECT_EQ(mcp::collect_mime_text(deep), "");
}

TEST(FindHeader, ExactNameFirstMatch) {
  // The lower-case name is no match, so the entry with the number 5 is the first "Subject". Its
  // value is not text and gives an empty string, and the later, readable entry is not tried.
  json headers = json::array({mail_header("subject", "lower"), json{{"name", "Subject"}, {"value", 5}},
                              mail_header("Subject", "later")});
  EXPECT_EQ(mcp::find_header(&headers, "Subject"), "");  // the first exact match decides
  json plain = json::array({mail_header("From", "a@b")});
  EXPECT_EQ(mcp::find_header(&plain, "From"), "a@b");
  EXPECT_EQ(mcp::find_header(&plain, "from"), "");
  EXPECT_EQ(mcp::find_header(nullptr, "From"), "");
}

TEST(GmailSearch, ArgumentsReachTheListRequest) {
  struct Case {
    json args;
    std::string q;
    std::string max;
  };
  // The rows fix the defaults "is:unread" and 10 and the upper limit of 50, so 500 is sent as 50
  // while 0 is kept. A value of the wrong kind counts as absent: -5 falls through to maxResults,
  // giving 7, or to 10 when there is no other name. A usable "query" wins over "q".
  const Case cases[] = {
      {json::object(), "is:unread", "10"},
      {json{{"max_results", 500}}, "is:unread", "50"},
      {json{{"max_results", 0}}, "is:unread", "0"},
      {json{{"max_results", -5}, {"maxResults", 7}}, "is:unread", "7"},
      {json{{"max_results", -5}}, "is:unread", "10"},
      {json{{"max_results", 2.5}}, "is:unread", "10"},
      {json{{"query", 5}, {"q", "from:ann@example.com"}}, "from:ann@example.com", "10"},
      {json{{"query", "subject:a&b=c"}, {"q", "ignored"}}, "subject:a&b=c", "10"},
      {json("not an object"), "is:unread", "10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    MailFixture f;
    auto got = f.call("gmail.search", c.args);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, (json{{"messages", json::array()}, {"resultSizeEstimate", 0}}));
    auto sent = f.gmail.api_requests();
    // The mailbox is empty, so the list request is the only one; each message found would add
    // another.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path(), "/gmail/v1/users/me/messages");
    // Comparing with a one-element list also proves that the parameter is sent once. The query
    // "subject:a&b=c" comes back whole only if "&" and "=" were escaped in the URL.
    EXPECT_EQ(query_values(sent[0].query(), "q"), std::vector<std::string>{c.q});
    EXPECT_EQ(query_values(sent[0].query(), "maxResults"), std::vector<std::string>{c.max});
    EXPECT_EQ(sent[0].header("authorization"), "Bearer gmail-access");
  }
}

TEST(GmailSearch, FindsTheMailboxMessages) {
  MailFixture f;
  f.gmail.add_message(message("m1", with_headers(part("text/plain", "x"), {{"Subject", "Lunch"}, {"From", "ann@example.com"}, {"Date", "Mon"}}),
                              json::array({"UNREAD"})));
  // This message has the default INBOX label and another sender, so it fails both halves of the
  // query used below.
  f.gmail.add_message(message("m2", with_headers(part("text/plain", "y"), {{"Subject", "Old"}, {"From", "bob@example.com"}})));
  auto got = f.call("gmail.search", json{{"query", "is:unread from:ann"}});
  ASSERT_TRUE(got) << got.error();
  // The JSON library keeps object keys sorted, so the dumped text is stable and also shows that no
  // extra field is returned.
  EXPECT_EQ(got->dump(),
            R"({"messages":[{"date":"Mon","from":"ann@example.com","id":"m1","snippet":"snip m1","subject":"Lunch","threadId":"t-m1"}],"resultSizeEstimate":1})");
  auto sent = f.gmail.api_requests();
  // One request lists the ids and a second fetches the single match. The second asks for metadata
  // with three named headers, so the message body is not transferred by a search.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].target,
            "/gmail/v1/users/me/messages/m1?format=metadata&metadataHeaders=Subject&metadataHeaders=From&metadataHeaders=Date");
}

TEST(GmailSearch, BoundAndFailedMessages) {
  MailFixture f;
  json ids = json::array();
  // None of these ids exists in the fake, so each fetch is answered with not found. With the entry
  // lacking an id the list has 31 items, more than the default limit of 10.
  for (int i = 0; i < 30; ++i) ids.push_back(json{{"id", "x" + std::to_string(i)}});
  ids.push_back(json{{"threadId", "no id"}});
  f.gmail.set_list_reply(Reply::json(200, json{{"messages", ids}, {"resultSizeEstimate", 99}}));
  auto got = f.call("gmail.search", json::object());
  ASSERT_TRUE(got) << got.error();
  // Not found replies still give entries, with empty headers and nulls.
  ASSERT_EQ((*got)["messages"].size(), 10u);
  EXPECT_EQ((*got)["messages"][9].dump(), R"({"date":"","from":"","id":"x9","snippet":null,"subject":"","threadId":null})");
  // The estimate is passed on from the service and is not the number of entries returned.
  EXPECT_EQ((*got)["resultSizeEstimate"], 99);
  // One list request and ten fetches: the limit holds even when the service returns more ids than
  // were asked for.
  EXPECT_EQ(f.gmail.api_requests().size(), 11u);

  // A reply without a message list gives the fixed empty result, so the 12 is dropped and the
  // estimate becomes 0.
  f.gmail.set_list_reply(Reply::json(200, json{{"resultSizeEstimate", 12}}));
  EXPECT_EQ(*f.call("gmail.search", json::object()), (json{{"messages", json::array()}, {"resultSizeEstimate", 0}}));

  // A failed list request fails the whole search, unlike a failed fetch of one message, which only
  // leaves its fields empty.
  f.gmail.set_list_reply(Reply::text(503, "busy"));
  auto failed = f.call("gmail.search", json::object());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Gmail API error (503 Service Unavailable): busy");
}

TEST(GmailRead, IdsOrderBoundAndWarnings) {
  MailFixture f;
  f.gmail.add_message(message("a", with_headers(part("multipart/alternative", std::nullopt,
                                                     json::array({part("text/plain", "Hello a")})),
                                                {{"Subject", "S"}, {"From", "F"}, {"To", "T"}, {"Date", "D"}})));
  f.gmail.add_message(message("b", with_headers(part("text/html", "<p>b</p>"), {})));
  // The single id goes first, then the array in its own order. The 7 is skipped and the repeated
  // "a" is kept, so a, b, a gives a count of 3 and three requests.
  auto got = f.call("gmail.read", json{{"id", "a"}, {"message_ids", json::array({"b", 7, "a"})}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["count"], 3);
  EXPECT_EQ((*got)["messages"][0].dump(),
            R"({"body":"Hello a","date":"D","from":"F","id":"a","labelIds":["INBOX"],"snippet":"snip a","subject":"S","threadId":"t-a","to":"T"})");
  EXPECT_EQ((*got)["messages"][1]["body"], "<p>b</p>");
  std::vector<std::string> targets;
  for (auto& r : f.gmail.api_requests()) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/gmail/v1/users/me/messages/a?format=full",
                                               "/gmail/v1/users/me/messages/b?format=full",
                                               "/gmail/v1/users/me/messages/a?format=full"}));

  MailFixture g;
  json many = json::array();
  // The 25 ids are more than the tool reads in one call, so only the first 20 are requested. They
  // also arrive under a third argument name, "ids".
  for (int i = 0; i < 25; ++i) many.push_back("gone" + std::to_string(i));
  LogCapture capture("kelo_lib::mcp::gateway");
  auto none = g.call("gmail.read", json{{"ids", many}});
  ASSERT_TRUE(none) << none.error();
  // Unreadable messages are left out and logged while the call itself succeeds, so a caller sees a
  // count of 0 and no error.
  EXPECT_EQ(*none, (json{{"count", 0}, {"messages", json::array()}}));
  EXPECT_EQ(g.gmail.api_requests().size(), 20u);
  std::size_t warnings = 0;
  // The comparison gives true or false, which adds 1 or 0, so the sum is the number of matching
  // lines: one warning for each of the 20 requests.
  for (const auto& l : capture.lines()) warnings += l.starts_with("warning [Gmail] Failed to read message gone");
  EXPECT_EQ(warnings, 20u);
  EXPECT_TRUE(capture.contains("[Gmail] Failed to read message gone0: 404 Not Found {"));

  // An array with no text in it counts as if no id had been given, so the tool reports a missing
  // argument instead of an empty success.
  auto missing = g.call("gmail.read", json{{"message_ids", json::array({1, 2})}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Missing required argument: provide 'id' (string) or 'message_ids' (array)");
}

TEST(GmailRead, IdStaysOneSegment) {
  struct Case {
    const char* id;
    const char* target;
  };
  // An id must stay one path segment, or it could lead to another API address. Slashes, "?" and
  // "=" are therefore escaped. Dots normally stay as they are, but an id of just ".." becomes
  // "%2E%2E", because a plain ".." segment means the parent path.
  const Case cases[] = {
      {"../../settings/filters?x=1", "/gmail/v1/users/me/messages/..%2F..%2Fsettings%2Ffilters%3Fx%3D1?format=full"},
      {"..", "/gmail/v1/users/me/messages/%2E%2E?format=full"},
      {"a b#c", "/gmail/v1/users/me/messages/a%20b%23c?format=full"},
      {"18c2f0a-_~.x", "/gmail/v1/users/me/messages/18c2f0a-_~.x?format=full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    MailFixture f;
    // The fake holds the message under the raw id, so finding its body shows that the escaped form
    // decodes back to the same id.
    f.gmail.add_message(message(c.id, with_headers(part("text/plain", "found"), {})));
    auto got = f.call("gmail.read", json{{"id", c.id}});
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(f.gmail.api_requests().size(), 1u);
    EXPECT_EQ(f.gmail.api_requests()[0].target, c.target);
    EXPECT_EQ((*got)["messages"][0]["body"], "found");
  }
}

TEST(GmailTools, NotConnectedComesBeforeArguments) {
  // The plain fixture stores no connection. The empty arguments would also be refused by read and
  // send, so the error text shows which check runs first.
  GatewayFixture f;
  f.rt.run(mcp::register_gmail_tools(f.gateway.skills, f.tokens, f.context));
  for (const char* tool : {"gmail.search", "gmail.read", "gmail.send"}) {
    auto got = f.call(tool, json::object());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Gmail not connected — connect Google Workspace in Settings") << tool;
  }
  EXPECT_EQ(f.gmail.server.request_count(), 0u);
}

TEST(GmailSend, MessageAndRequest) {
  struct Case {
    const char* name;
    json args;
    std::string message;
  };
  // Only the exact text "<p>" switches the message to HTML. Cc and Bcc lines follow the content
  // type, and an empty cc adds no line. The blank line before the body must always be there, since
  // it is what ends the headers.
  const Case cases[] = {
      {"plain", json{{"to", "ann@example.com"}, {"subject", "Hi"}, {"body", "Hello"}},
       "To: ann@example.com\r\nSubject: Hi\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello"},
      {"paragraph tag makes HTML", json{{"to", "a"}, {"subject", "s"}, {"body", "x <p>y</p>"}},
       "To: a\r\nSubject: s\r\nContent-Type: text/html; charset=utf-8\r\n\r\nx <p>y</p>"},
      {"upper case or attributes do not", json{{"to", "a"}, {"subject", "s"}, {"body", "<P>y <p class=c>"}},
       "To: a\r\nSubject: s\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n<P>y <p class=c>"},
      {"empty cc adds nothing, bcc after cc",
       json{{"to", "a"}, {"subject", "s"}, {"body", "b"}, {"cc", ""}, {"bcc", "hid@example.com"}},
       "To: a\r\nSubject: s\r\nContent-Type: text/plain; charset=utf-8\r\nBcc: hid@example.com\r\n\r\nb"},
      {"cc then bcc", json{{"to", "a"}, {"subject", "s"}, {"body", "b\nline"}, {"cc", "c1, c2"}, {"bcc", "d"}},
       "To: a\r\nSubject: s\r\nContent-Type: text/plain; charset=utf-8\r\nCc: c1, c2\r\nBcc: d\r\n\r\nb\nline"},
      {"empty texts are accepted; the body keeps line breaks", json{{"to", ""}, {"subject", ""}, {"body", "\r\n"}},
       "To: \r\nSubject: \r\nContent-Type: text/plain; charset=utf-8\r\n\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MailFixture f;
    auto got = f.call("gmail.send", c.args);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->dump(), R"({"id":"sent-1","ok":true,"threadId":"thread-1"})");
    // The fake's list holds decoded messages, so this checks the mail text itself, while the body
    // check further down fixes the encoded form on the wire.
    EXPECT_EQ(f.gmail.sent_messages(), std::vector<std::string>{c.message});
    auto sent = f.gmail.api_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path(), "/gmail/v1/users/me/messages/send");
    EXPECT_TRUE(sent[0].header("content-type").value_or("").starts_with("application/json"));
    // The request carries one field, the whole message in URL-safe base64, with no separate
    // recipient or subject fields.
    EXPECT_EQ(sent[0].body, (json{{"raw", base64::encode_url(c.message)}}.dump()));
  }
}

TEST(GmailSend, RawIsUrlSafeWithoutPadding) {
  MailFixture f;
  // Bytes whose standard encoding carries "+", "/" and padding.
  ASSERT_TRUE(f.call("gmail.send", json{{"to", "a"}, {"subject", "s"}, {"body", "\xfb\xff\xbf?>"}}));
  // The headers and blank line take 62 bytes, so the body bytes ff, bf and "?" fill one group of
  // three. Standard base64 writes that group as "/78/" and the URL-safe form as "_78_". The
  // message is 67 bytes, one over a multiple of three, so standard encoding would also add "==".
  auto raw = f.gmail.api_requests()[0].json()["raw"].get<std::string>();
  EXPECT_EQ(raw.find_first_of("+/="), std::string::npos);
  EXPECT_NE(raw.find_first_of("-_"), std::string::npos);
}

TEST(GmailSend, RefusedBeforeAnyRequest) {
  struct Case {
    json args;
    std::string error;
  };
  const json ok{{"to", "a"}, {"subject", "s"}, {"body", "b"}};
  auto with = [&](const char* key, json value) {
    json a = ok;
    a[key] = std::move(value);
    return a;
  };
  // The first row lacks both subject and body and reports the subject, which fixes the order of
  // the checks. A lone carriage return or a lone line feed is enough for refusal, because either
  // could start a further header line. A line break in the body is allowed, as the body comes
  // after the headers.
  const Case cases[] = {
      {json{{"to", "a"}}, "Missing required argument: subject"},
      {json{{"subject", "s"}, {"body", "b"}}, "Missing required argument: to"},
      {json{{"to", "a"}, {"subject", "s"}, {"body", 5}}, "Missing required argument: body"},
      {with("to", "a@example.com\r\nBcc: spy@example.com"), "Invalid argument: to contains a line break"},
      {with("subject", "Hi\nBcc: spy@example.com"), "Invalid argument: subject contains a line break"},
      {with("cc", "c\r"), "Invalid argument: cc contains a line break"},
      {with("bcc", "\nX: y"), "Invalid argument: bcc contains a line break"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    MailFixture f;
    auto got = f.call("gmail.send", c.args);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    // The arguments are checked before the send, so a refused mail leaves no trace at the service.
    EXPECT_EQ(f.gmail.api_requests().size(), 0u);
  }
}

TEST(GmailSend, ServiceRefusal) {
  MailFixture f;
  // This reply is queued for the next request, which is the send, as the stored token has no
  // expiry and needs no refresh. The error names the send, unlike the general wording that search
  // uses.
  f.gmail.server.enqueue(Reply::text(403, "denied"));
  auto got = f.call("gmail.send", json{{"to", "a"}, {"subject", "s"}, {"body", "b"}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Gmail send failed (403 Forbidden): denied");
}

TEST(GmailTools, HangingServiceFailsAtTheBound) {
  MailFixture f;
  // The tools were registered before this change and see it because they hold the same context
  // object. The short limit also keeps the test quick.
  f.context->request_timeout = std::chrono::milliseconds(300);
  f.gmail.server.enqueue(Reply::hanging());
  auto got = f.call("gmail.search", json::object());
  EXPECT_FALSE(got);
  f.gmail.server.stop();
}

TEST(GmailTools, RefreshedCallLogsNoSecret) {
  MailFixture f;
  f.deploy_google_client("s3cret-value");
  // This replaces the connection the fixture stored. Its expiry is five seconds before the clock's
  // start, so the send has to refresh the token first.
  f.store(stored_connection("google-workspace", "expired-access", "refresh-secret", models::UtcTime{kClockStart - 5, 0}));
  // The fake must accept the token its own refresh hands out, or the send that follows would be
  // refused.
  f.gmail.accept_token("refreshed-1");
  LogCapture gateway_log("kelo_lib::mcp::gateway");
  LogCapture registry_log("kelo_lib::mcp::registry");
  auto got = f.call("gmail.send", json{{"to", "a"}, {"subject", "s"}, {"body", "b"}});
  ASSERT_TRUE(got) << got.error();
  // The first API request already carries the new token, so the call does not try the expired one
  // first.
  EXPECT_EQ(f.gmail.api_requests()[0].header("authorization"), "Bearer refreshed-1");
  for (const auto* capture : {&gateway_log, &registry_log}) {
    for (const auto& line : capture->lines()) {
      // The list covers the client id and secret, the refresh token and both access tokens.
      // Prefixes such as "s3cret" also catch a value that was cut short in the log.
      for (const char* secret : {"s3cret", "refresh-secret", "expired-access", "refreshed-1", "client-123"}) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
    }
  }
  // This line proves that the refresh was logged and captured; otherwise the search for secrets
  // could pass on empty logs.
  EXPECT_TRUE(gateway_log.contains("[Gmail] Token refreshed successfully for google-workspace"));
}

}  // namespace
}  // namespace kelo::test
