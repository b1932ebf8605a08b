/*
 * Answers mail API and token requests from memory, so that tests can seed a mailbox and afterwards
 * see what a client asked for and sent. The constructor hands answer() to the HTTP server as its
 * handler; answer() routes by path and method, checks the bearer token and passes on to list(),
 * message() or send(). Those run on the server's thread while tests call the setters from their
 * own, so both sides take m_ around the shared state. The request log stays in the HTTP server and
 * is filtered by path on demand.
 */
#include "fakes/gmail_server.hpp"

#include "core/base64.hpp"

#include <algorithm>

namespace kelo::test {

using nlohmann::json;

namespace gmail_fake_detail {

// Gives 0 to 15 for a hex digit in either case and -1 otherwise, which lets form_decode tell a
// real escape from a stray percent sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first header with exactly this name wins, case included. No payload, no headers or no match
// gives an empty string.
std::string header_of(const json& message, const std::string& name) {
  if (!message.contains("payload") || !message["payload"].contains("headers")) return {};
  for (const auto& h : message["payload"]["headers"]) {
    if (h.value("name", "") == name) return h.value("value", "");
  }
  return {};
}

// "is:unread from:ann" is cut at index 9 into two terms, and the first term that fails settles the
// result. A query without terms matches every message. The from: and subject: terms are
// case-sensitive substring tests.
bool matches(const json& message, const std::string& query) {
  // Space-separated terms, all of which must hold.
  std::size_t pos = 0;
  while (pos < query.size()) {
    auto end = query.find(' ', pos);
    if (end == std::string::npos) end = query.size();
    std::string term = query.substr(pos, end - pos);
    pos = end + 1;
    // Leading or doubled spaces give empty terms, which would otherwise fall to the last branch
    // and reject the message.
    if (term.empty()) continue;
    if (term == "is:unread") {
      auto labels = message.value("labelIds", json::array());
      if (std::find(labels.begin(), labels.end(), "UNREAD") == labels.end()) return false;
    } else if (term.starts_with("from:")) {
      if (header_of(message, "From").find(term.substr(5)) == std::string::npos) return false;
    } else if (term.starts_with("subject:")) {
      if (header_of(message, "Subject").find(term.substr(8)) == std::string::npos) return false;
    } else {
      // An operator not handled above matches nothing, so an unsupported query yields an empty
      // list instead of unfiltered messages.
      return false;
    }
  }
  return true;
}

}  // namespace gmail_fake_detail

namespace gfd = gmail_fake_detail;

// %2F becomes 2 * 16 + 15 = 47, which is '/'. A percent sign without two hex digits after it is
// copied as it stands.
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() &&
               gfd::hex_value(text[i + 1]) >= 0 && gfd::hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(gfd::hex_value(text[i + 1]) * 16 + gfd::hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string> query_values(std::string_view query, std::string_view key) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // After the last pair pos is size() + 1, which ends the loop. An empty query makes one pass and
  // finds no '='.
  while (pos <= query.size()) {
    auto end = query.find('&', pos);
    if (end == std::string_view::npos) end = query.size();
    auto pair = query.substr(pos, end - pos);
    auto eq = pair.find('=');
    // Splitting comes before decoding, so an escaped %26 or %3D stays inside its value. A pair
    // without '=' is left out.
    if (eq != std::string_view::npos && form_decode(pair.substr(0, eq)) == key) {
      out.push_back(form_decode(pair.substr(eq + 1)));
    }
    pos = end + 1;
  }
  return out;
}

json mail_header(const std::string& name, const std::string& value) { return json{{"name", name}, {"value", value}}; }

std::string gmail_data(std::string_view text) { return base64::encode_url(text); }

GmailServer::GmailServer() {
  server.set_handler([this](const RecordedRequest& r) { return answer(r); });
}

void GmailServer::accept_token(std::string token) {
  std::lock_guard lock(m_);
  tokens_.push_back(std::move(token));
}

void GmailServer::add_message(json resource) {
  std::lock_guard lock(m_);
  messages_.push_back(std::move(resource));
}

void GmailServer::set_list_reply(Reply reply) {
  std::lock_guard lock(m_);
  list_reply_ = std::move(reply);
}

void GmailServer::script_token(Reply reply) {
  std::lock_guard lock(m_);
  token_script_.push_back(std::move(reply));
}

std::vector<RecordedRequest> GmailServer::token_requests() const {
  std::vector<RecordedRequest> out;
  for (auto& r : server.requests()) {
    if (r.path() == "/token") out.push_back(r);
  }
  return out;
}

// Refused requests are included, since the server records a request before the handler sees it.
std::vector<RecordedRequest> GmailServer::api_requests() const {
  std::vector<RecordedRequest> out;
  for (auto& r : server.requests()) {
    if (r.path().starts_with("/gmail/")) out.push_back(r);
  }
  return out;
}

std::vector<std::string> GmailServer::sent_messages() const {
  std::lock_guard lock(m_);
  return sent_;
}

Reply GmailServer::answer(const RecordedRequest& r) {
  const std::string path = r.path();
  if (path == "/token" && r.method == "POST") {
    std::lock_guard lock(m_);
    // Scripted replies count too: after two of them the first generated token is refreshed-3. That
    // token isn't added to tokens_, so the API answers it with 401 until accept_token() is given
    // it.
    ++token_count_;
    if (!token_script_.empty()) {
      Reply next = std::move(token_script_.front());
      token_script_.pop_front();
      return next;
    }
    return Reply::json(200, json{{"access_token", "refreshed-" + std::to_string(token_count_)},
                                 {"expires_in", 3600},
                                 {"token_type", "Bearer"}});
  }
  const std::string prefix = "/gmail/v1/users/me/messages";
  if (!path.starts_with(prefix)) return Reply::json(404, json{{"error", {{"code", 404}, {"message", "Not Found"}}}});
  {
    // The lock ends with this block because list(), message() and send() take m_ themselves, and
    // one thread can't lock a std::mutex twice.
    std::lock_guard lock(m_);
    auto auth = r.header("authorization").value_or("");
    bool known = std::any_of(tokens_.begin(), tokens_.end(), [&](auto& t) { return auth == "Bearer " + t; });
    if (!known) {
      return Reply::json(401, json{{"error", {{"code", 401}, {"message", "Request had invalid authentication credentials."}}}});
    }
  }
  if (path == prefix && r.method == "GET") return list(r);
  if (path == prefix + "/send" && r.method == "POST") return send(r);
  if (path.starts_with(prefix + "/") && r.method == "GET") return message(r, form_decode(path.substr(prefix.size() + 1)));
  return Reply::json(404, json{{"error", {{"code", 404}, {"message", "Not Found"}}}});
}

Reply GmailServer::list(const RecordedRequest& r) {
  std::lock_guard lock(m_);
  if (list_reply_) return *list_reply_;
  auto q = query_values(r.query(), "q");
  auto max = query_values(r.query(), "maxResults");
  const std::string query = q.empty() ? "" : q.front();
  const std::size_t limit = max.empty() ? 100 : std::stoul(max.front());
  json found = json::array();
  for (const auto& m : messages_) {
    if (gfd::matches(m, query)) found.push_back(json{{"id", m["id"]}, {"threadId", m.value("threadId", "")}});
  }
  // Counted before the trim below: five matches with maxResults=2 give an estimate of 5 and two
  // messages.
  json body{{"resultSizeEstimate", found.size()}};
  while (found.size() > limit) found.erase(found.end() - 1);
  // Without matches the key is absent rather than an empty array.
  if (!found.empty()) body["messages"] = found;
  return Reply::json(200, body);
}

Reply GmailServer::message(const RecordedRequest& r, const std::string& id) {
  std::lock_guard lock(m_);
  auto it = std::find_if(messages_.begin(), messages_.end(), [&](auto& m) { return m["id"] == id; });
  if (it == messages_.end()) {
    return Reply::json(404, json{{"error", {{"code", 404}, {"message", "Requested entity was not found."}}}});
  }
  auto format = query_values(r.query(), "format");
  // Works on a copy, so cutting down the payload for one request leaves the stored message whole.
  json out = *it;
  if (!format.empty() && format.front() == "metadata" && out.contains("payload")) {
    // Only headers named here survive, compared case-sensitively; with none named the list is
    // empty. Body data and nested parts are dropped.
    auto wanted = query_values(r.query(), "metadataHeaders");
    json headers = json::array();
    for (const auto& h : out["payload"].value("headers", json::array())) {
      if (std::find(wanted.begin(), wanted.end(), h.value("name", "")) != wanted.end()) headers.push_back(h);
    }
    out["payload"] = json{{"headers", headers}, {"mimeType", out["payload"].value("mimeType", "")}};
  }
  return Reply::json(200, out);
}

Reply GmailServer::send(const RecordedRequest& r) {
  // A body that isn't valid JSON comes back as null and so fails the object test below.
  auto body = r.json();
  if (!body.is_object() || !body.contains("raw") || !body["raw"].is_string()) {
    return Reply::json(400, json{{"error", {{"code", 400}, {"message", "Invalid raw"}}}});
  }
  auto bytes = base64::decode_url(body["raw"].get<std::string>());
  if (!bytes) return Reply::json(400, json{{"error", {{"code", 400}, {"message", "Invalid raw"}}}});
  std::lock_guard lock(m_);
  // Appended before the reply is built, so ids count from 1: the first message sent gets sent-1
  // and thread-1.
  sent_.emplace_back(bytes->begin(), bytes->end());
  return Reply::json(200, json{{"id", "sent-" + std::to_string(sent_.size())},
                               {"threadId", "thread-" + std::to_string(sent_.size())},
                               {"labelIds", json::array({"SENT"})}});
}

}  // namespace kelo::test
