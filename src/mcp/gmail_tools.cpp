/*
 * Searches, reads and sends Gmail messages over the REST API and registers those operations as
 * tools. Each call first gets an access token, then reads its arguments, so a missing connection
 * is reported before a bad argument. The token goes as bearer on the call's requests, and the JSON
 * replies are cut down to smaller objects. Search lists ids and then fetches headers per id; read
 * fetches whole messages and pulls their text out of the MIME tree. The vault and context are held
 * by shared_ptr, which keeps both alive while a call is suspended.
 */
#include "mcp/gmail_tools.hpp"

#include "core/base64.hpp"
#include "core/http_client.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "mcp/google_token.hpp"
#include "mcp/provider_tools.hpp"
#include "mcp/tool_handlers.hpp"
#include "mcp/tool_specs.hpp"
#include "skills/registry.hpp"

namespace kelo::mcp {

namespace gmail_tools_detail {

using nlohmann::json;

std::shared_ptr<spdlog::logger> mail_log() { return log::get("kelo_lib::mcp::gateway"); }

// The result points into `message`, so the message must outlive it. Null stands for a missing
// payload or header list, and find_header accepts that null.
const json* headers_of(const json& message) {
  const json* payload = json_member(message, "payload");
  return payload ? json_member(*payload, "headers") : nullptr;
}

// The decoded text of a part's body data, when it decodes strictly and is UTF-8.
std::optional<std::string> body_text(const json& part) {
  const json* body = json_member(part, "body");
  const json* data = body ? json_member(*body, "data") : nullptr;
  // Nothing, rather than an empty text, tells mime_text_at to go on to the child parts.
  if (!data || !data->is_string()) return std::nullopt;
  auto bytes = base64::decode_url(data->get_ref<const std::string&>());
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  // The text ends up in a JSON result, and nlohmann's dump throws on invalid UTF-8 by default, so
  // a part in another encoding counts as having no text.
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// An exact, case-sensitive match: "text/plain" fits, "text/plain; charset=utf-8" does not.
bool mime_is(const json& part, const char* type) {
  const json* m = json_member(part, "mimeType");
  return m && m->is_string() && m->get_ref<const std::string&>() == type;
}

// Walks the children twice so that plain text wins over HTML whatever their order: for [text/html,
// text/plain] the first pass skips the HTML and returns the second child. Containers are entered
// during the first pass, so text found inside one is taken before this level's own HTML.
std::string mime_text_at(const json& part, int depth) {
  if (auto own = body_text(part)) return *own;
  const json* parts = json_member(part, "parts");
  // The top part has depth 0. A part at depth 64 is still asked for its own data, but its children
  // are not visited, which bounds the recursion on a hostile or broken tree.
  if (!parts || !parts->is_array() || parts->empty() || depth >= kMaxMimeDepth) return {};
  for (const auto& child : *parts) {
    if (mime_is(child, "text/plain")) {
      if (auto t = body_text(child)) return *t;
    }
    // A container is known by its `parts` array and not by its MIME type, so the multipart kinds
    // are handled alike.
    const json* grand = json_member(child, "parts");
    if (grand && grand->is_array()) {
      auto nested = mime_text_at(child, depth + 1);
      // Empty means nothing readable was found below, so the search moves on to the next sibling.
      if (!nested.empty()) return nested;
    }
  }
  // Reached only when neither a plain child nor a container gave text.
  for (const auto& child : *parts) {
    if (mime_is(child, "text/html")) {
      if (auto t = body_text(child)) return *t;
    }
  }
  return {};
}

// A string member, else nothing.
std::optional<std::string> string_arg(const json& args, const char* key) {
  const json* m = json_member(args, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// Items that are not strings are skipped without an error; the others keep their order, duplicates
// included.
void append_strings(std::vector<std::string>& out, const json& args, const char* key) {
  const json* m = json_member(args, key);
  if (!m || !m->is_array()) return;
  for (const auto& item : *m) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
}

// In gmail_read the id comes straight from the arguments. Encoded as one segment, a "/" or "?" in
// it cannot change the path or start a query.
std::string message_url(const ToolSetContext& ctx, const std::string& id) {
  return ctx.addresses.gmail_api + "/gmail/v1/users/me/messages/" + url::encode_path_segment(id);
}

// Leaves the method at the request's default; gmail_send builds its own request because it needs
// POST.
http::Request gmail_get(const ToolSetContext& ctx, std::string url, const std::string& token) {
  http::Request r;
  r.url = std::move(url);
  r.bearer(token);
  r.timeout = ctx.request_timeout;
  return r;
}

// The connection's access token, or the credential step's error.
Task<Result<std::string>> mail_token(std::shared_ptr<TokenVault> tokens, std::shared_ptr<const ToolSetContext> ctx) {
  // Asked once per tool call: the same token then serves the call's whole series of requests.
  auto connection = co_await ensure_google_token(std::move(tokens), std::move(ctx));
  if (!connection) co_return Error{connection.error()};
  co_return token_text(connection->access_token_bytes);
}

// Without `required` the key is left out altogether, which gmail.read needs because either of its
// arguments will do.
json schema(json properties, std::optional<json> required) {
  json s{{"type", "object"}, {"properties", std::move(properties)}};
  if (required) s["required"] = std::move(*required);
  return s;
}

json prop(const char* type, const char* description) { return json{{"type", type}, {"description", description}}; }

// A lone CR or a lone LF counts as well as the pair.
bool has_line_break(const std::string& value) { return value.find_first_of("\r\n") != std::string::npos; }

}  // namespace gmail_tools_detail

namespace gmd = gmail_tools_detail;
using nlohmann::json;

// The first match ends the search even when its value is not a string: the result is then "", and
// a later header of the same name is not tried.
std::string find_header(const json* headers, std::string_view name) {
  if (!headers || !headers->is_array()) return {};
  for (const auto& h : *headers) {
    const json* n = json_member(h, "name");
    if (!n || !n->is_string() || n->get_ref<const std::string&>() != name) continue;
    const json* v = json_member(h, "value");
    return v && v->is_string() ? v->get<std::string>() : std::string();
  }
  return {};
}

std::string collect_mime_text(const json& part) { return gmd::mime_text_at(part, 0); }

// Makes one list request and then one request per id, one after the other, so a search at the cap
// of 50 sends up to 51 requests.
Task<Result<json>> gmail_search(std::shared_ptr<TokenVault> tokens, std::shared_ptr<const ToolSetContext> context,
                                json args) {
  auto token = co_await gmd::mail_token(tokens, context);
  if (!token) co_return Error{token.error()};
  // `query` wins over `q`, and a value that is not a string counts as absent. An empty string
  // counts as given and does not become "is:unread".
  std::string query = gmd::string_arg(args, "query").value_or(gmd::string_arg(args, "q").value_or("is:unread"));
  auto wanted = non_negative_arg(args, "max_results");
  if (!wanted) wanted = non_negative_arg(args, "maxResults");
  // An absent count gives 10 and 200 gives 50. The same bound goes into the URL and later cuts the
  // id list.
  const std::uint64_t bound = std::min<std::uint64_t>(wanted.value_or(10), 50);

  auto& client = *context->gmail_http;
  // Encoding the query keeps an "&" or "=" inside the search text from being read as another URL
  // parameter.
  std::string list_url = context->addresses.gmail_api + "/gmail/v1/users/me/messages?q=" + http::form_encode(query) +
                         "&maxResults=" + std::to_string(bound);
  auto listed = co_await client.send(gmd::gmail_get(*context, std::move(list_url), *token));
  if (!listed) co_return Error{listed.error()};
  if (!listed->success()) {
    co_return Error{"Gmail API error (" + http::status_line(listed->status) + "): " + listed->body};
  }
  auto list = listed->json();
  if (!list) co_return Error{list.error()};
  const json* messages = json_member(*list, "messages");
  // No hits is a success with an empty list, whether the member is absent or empty.
  if (!messages || !messages->is_array() || messages->empty()) {
    co_return json{{"messages", json::array()}, {"resultSizeEstimate", 0}};
  }
  auto ids = collect_message_ids(*messages);
  // Limits the follow-up requests even if the reply lists more ids than were asked for.
  if (ids.size() > bound) ids.resize(bound);

  json entries = json::array();
  for (const auto& id : ids) {
    // The metadata format with three named headers spares the transfer of message bodies.
    auto url = gmd::message_url(*context, id) +
               "?format=metadata&metadataHeaders=Subject&metadataHeaders=From&metadataHeaders=Date";
    auto reply = co_await client.send(gmd::gmail_get(*context, std::move(url), *token));
    // A failed transfer or a reply that does not parse drops this message only, so the result can
    // hold fewer entries than the list had ids.
    if (!reply) continue;
    auto message = reply->json();
    if (!message) continue;
    const json* headers = gmd::headers_of(*message);
    entries.push_back(json{{"id", id},
                           {"threadId", member_or_null(*message, "threadId")},
                           {"subject", find_header(headers, "Subject")},
                           {"from", find_header(headers, "From")},
                           {"date", find_header(headers, "Date")},
                           {"snippet", member_or_null(*message, "snippet")}});
  }
  // The estimate is the server's own figure for the query and need not equal the number of
  // entries.
  co_return json{{"messages", std::move(entries)}, {"resultSizeEstimate", member_or_null(*list, "resultSizeEstimate")}};
}

Task<Result<json>> gmail_read(std::shared_ptr<TokenVault> tokens, std::shared_ptr<const ToolSetContext> context,
                              json args) {
  auto token = co_await gmd::mail_token(tokens, context);
  if (!token) co_return Error{token.error()};
  // Ids are gathered from `id`, `message_ids` and `ids`, in that order. The last is accepted here
  // though the registered schema does not list it.
  std::vector<std::string> ids;
  if (auto id = gmd::string_arg(args, "id")) ids.push_back(std::move(*id));
  gmd::append_strings(ids, args, "message_ids");
  gmd::append_strings(ids, args, "ids");
  if (ids.empty()) co_return Error{"Missing required argument: provide 'id' (string) or 'message_ids' (array)"};
  // 25 ids give the first 20 messages and no error; `count` tells how many were really read.
  if (ids.size() > 20) ids.resize(20);

  auto& client = *context->gmail_http;
  json entries = json::array();
  for (const auto& id : ids) {
    auto reply = co_await client.send(gmd::gmail_get(*context, gmd::message_url(*context, id) + "?format=full", *token));
    // A transport or parse failure ends the whole call and discards what was read so far, while an
    // error status below skips just the one message.
    if (!reply) co_return Error{reply.error()};
    if (!reply->success()) {
      gmd::mail_log()->warn("[Gmail] Failed to read message {}: {} {}", id, http::status_line(reply->status), reply->body);
      continue;
    }
    auto message = reply->json();
    if (!message) co_return Error{message.error()};
    const json* payload = json_member(*message, "payload");
    const json* headers = gmd::headers_of(*message);
    entries.push_back(json{{"id", id},
                           {"threadId", member_or_null(*message, "threadId")},
                           {"subject", find_header(headers, "Subject")},
                           {"from", find_header(headers, "From")},
                           {"to", find_header(headers, "To")},
                           {"date", find_header(headers, "Date")},
                           {"snippet", member_or_null(*message, "snippet")},
                           {"labelIds", member_or_null(*message, "labelIds")},
                           {"body", payload ? collect_mime_text(*payload) : std::string()}});
  }
  // Taken before `entries` is moved into the result.
  auto count = entries.size();
  co_return json{{"count", count}, {"messages", std::move(entries)}};
}

// An argument of the wrong type is reported as missing. Empty texts pass this check, and an empty
// cc or bcc simply yields no header.
Result<std::string> build_mail_message(const json& args) {
  auto to = gmd::string_arg(args, "to");
  if (!to) return Error{"Missing required argument: to"};
  auto subject = gmd::string_arg(args, "subject");
  if (!subject) return Error{"Missing required argument: subject"};
  auto body = gmd::string_arg(args, "body");
  if (!body) return Error{"Missing required argument: body"};
  std::string cc = gmd::string_arg(args, "cc").value_or("");
  std::string bcc = gmd::string_arg(args, "bcc").value_or("");
  // A line break would start a header of the sender's choosing (a hidden Bcc).
  const std::pair<const char*, const std::string*> header_values[] = {
      {"to", &*to}, {"subject", &*subject}, {"cc", &cc}, {"bcc", &bcc}};
  // The body is not tested: it comes after the blank line, where line breaks are content.
  for (const auto& [name, value] : header_values) {
    if (gmd::has_line_break(*value)) return Error{std::string("Invalid argument: ") + name + " contains a line break"};
  }

  // A case-sensitive search for four marks: "<div class=x>" makes the message HTML, while a body
  // with none of them goes out as text/plain.
  const bool html = body->find("<html") != std::string::npos || body->find("<div") != std::string::npos ||
                    body->find("<table") != std::string::npos || body->find("<p>") != std::string::npos;
  std::string message = "To: " + *to + "\r\nSubject: " + *subject + "\r\nContent-Type: " +
                        (html ? "text/html" : "text/plain") + "; charset=utf-8\r\n";
  // The send request carries nothing but the raw message, so the recipients have to stand in its
  // headers.
  if (!cc.empty()) message += "Cc: " + cc + "\r\n";
  if (!bcc.empty()) message += "Bcc: " + bcc + "\r\n";
  // The blank line ends the headers, so each header must be added before it.
  message += "\r\n";
  message += *body;
  return message;
}

Task<Result<json>> gmail_send(std::shared_ptr<TokenVault> tokens, std::shared_ptr<const ToolSetContext> context,
                              json args) {
  auto token = co_await gmd::mail_token(tokens, context);
  if (!token) co_return Error{token.error()};
  // Built and checked before the request exists, so a bad argument sends nothing.
  auto message = build_mail_message(args);
  if (!message) co_return Error{message.error()};

  http::Request request;
  request.method = "POST";
  request.url = context->addresses.gmail_api + "/gmail/v1/users/me/messages/send";
  request.bearer(*token);
  // The API takes the whole message, headers included, as one base64url text.
  request.json_body(json{{"raw", base64::encode_url(*message)}});
  request.timeout = context->request_timeout;
  auto reply = co_await context->gmail_http->send(std::move(request));
  // Returned without another attempt: after a timeout the mail may already have gone out, and a
  // repeat could send it twice.
  if (!reply) co_return Error{reply.error()};
  if (!reply->success()) {
    co_return Error{"Gmail send failed (" + http::status_line(reply->status) + "): " + reply->body};
  }
  auto sent = reply->json();
  if (!sent) co_return Error{sent.error()};
  co_return json{{"id", member_or_null(*sent, "id")}, {"ok", true}, {"threadId", member_or_null(*sent, "threadId")}};
}

// Prepares the entries first and takes the registry's lock only to insert them, which keeps the
// hold short.
Task<void> register_gmail_tools(std::shared_ptr<skills::SkillRegistryCell> registry, std::shared_ptr<TokenVault> tokens,
                                std::shared_ptr<const ToolSetContext> context) {
  std::vector<skills::RegisteredTool> entries;
  entries.push_back(service_tool(
      "gmail.search", "gmail",
      "Search Gmail messages. Returns message IDs, subjects, senders, dates, and snippets matching the query.",
      gmd::schema(json{{"query", gmd::prop("string",
                                           "Gmail search query (e.g. 'is:unread', 'from:someone@example.com', "
                                           "'subject:meeting')")},
                       {"max_results", gmd::prop("integer", "Max messages to return (default 10, max 50)")}},
                  json::array({"query"})),
      bind_tool(gmail_search, tokens, context)));
  // Built apart because `prop` sets only type and description, and an array also has to say what
  // its items are.
  json ids_prop = gmd::prop("array", "Array of message IDs to read (batch mode)");
  ids_prop["items"] = json{{"type", "string"}};
  // The schema cannot say "one of these two" through `required`, so gmail_read itself reports the
  // case where both are missing.
  entries.push_back(service_tool(
      "gmail.read", "gmail",
      "Read Gmail messages by ID. Accepts a single ID or an array of IDs. Returns subject, from, date, and body text "
      "for each message.",
      gmd::schema(json{{"id", gmd::prop("string", "A single message ID (from gmail.search results)")},
                       {"message_ids", std::move(ids_prop)}},
                  std::nullopt),
      bind_tool(gmail_read, tokens, context)));
  entries.push_back(service_tool(
      "gmail.send", "gmail", "Send an email via Gmail.",
      gmd::schema(json{{"to", gmd::prop("string", "Recipient email address")},
                       {"subject", gmd::prop("string", "Email subject line")},
                       {"body", gmd::prop("string", "Email body (plain text or HTML — auto-detected)")},
                       {"cc", gmd::prop("string", "CC recipients (comma-separated)")},
                       {"bcc", gmd::prop("string", "BCC recipients (comma-separated)")}},
                  json::array({"to", "subject", "body"})),
      bind_tool(gmail_send, tokens, context)));

  // The guard lives to the end of the coroutine, so others who take the lock see either none of
  // these tools or all of them.
  auto guard = co_await registry->mutex.lock();
  for (auto& e : entries) registry->registry.register_tool(std::move(e));
  gmd::mail_log()->info("[MCP] Registered 3 built-in Gmail REST API tools");
}

}  // namespace kelo::mcp
