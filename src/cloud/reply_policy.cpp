#include "cloud/reply_policy.hpp"

#include "core/http_client.hpp"

namespace kelo::cloud {

namespace {

bool in_2xx(long status) { return status >= 200 && status <= 299; }

// Fills each "{}" of `pattern` with the next of `values`, in order; the
// pattern is the program's own text, the values may be anything.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto next = values.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next != values.end()) {
      out += *next++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace

Result<nlohmann::json> decode_reply_body(std::string_view body) {
  http::Response r;
  r.body = std::string(body);
  return r.json();
}

std::string error_member_text(const nlohmann::json& reply, const std::string& fallback) {
  if (!reply.is_object()) return fallback;
  // The member taken is "detail" whenever it exists, text or not.
  auto it = reply.find("detail");
  if (it == reply.end()) it = reply.find("error");
  if (it == reply.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

Result<nlohmann::json> read_reply(const ReplyRule& rule, long status, std::string_view body) {
  const bool ok = in_2xx(status);
  switch (rule.policy) {
    case ReplyPolicy::SignIn:
      if (!ok) return nlohmann::json{{"error", fill(rule.text, {http::status_line(status)})}};
      return decode_reply_body(body);
    case ReplyPolicy::TokenSync:
      if (!ok) return Error{fill(rule.text, {http::status_line(status), body})};
      return nlohmann::json();
    case ReplyPolicy::PassThrough:
      return decode_reply_body(body);
    case ReplyPolicy::ErrorMember:
    case ReplyPolicy::FixedText:
      break;
  }
  auto decoded = decode_reply_body(body);
  if (!decoded || ok) return decoded;
  if (rule.policy == ReplyPolicy::FixedText) return Error{rule.text};
  if (rule.echo_reply) {
    // With no reason in the members, the reply itself is the text.
    return Error{error_member_text(*decoded, decoded->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))};
  }
  return Error{error_member_text(*decoded, rule.text)};
}

}  // namespace kelo::cloud
