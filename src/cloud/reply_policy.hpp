#pragma once
// How a cloud reply becomes a command's outcome. Every cloud command reads
// its reply by one of five policies; this one function applies them, from
// the reply's status and body alone, so each command only names its policy
// and its own texts.
#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace kelo::cloud {

enum class ReplyPolicy {
  // Outside 2xx: the value {"error": text with the status} (a refusal is a
  // result, not a failure). 2xx: the body decoded as JSON.
  SignIn,
  // The body decoded as JSON whatever the status. 2xx: the value. Otherwise
  // "detail" when the reply has it, else "error"; its text, or the fallback
  // when the member taken is missing or no text.
  ErrorMember,
  // As ErrorMember, but every refusal fails with the fallback alone.
  FixedText,
  // The body decoded as JSON is the value, whatever the status.
  PassThrough,
  // Outside 2xx: fails with the text filled with the status and the body as
  // text. 2xx: null, the body unread; the caller goes on with it.
  TokenSync,
};

struct ReplyRule {
  ReplyPolicy policy = ReplyPolicy::PassThrough;
  // SignIn: the refusal text with one "{}" for the status ("Login failed: {}").
  // ErrorMember, FixedText: the fallback. TokenSync: the failure text with
  // "{}" for the status and "{}" for the body.
  std::string text;
  // ErrorMember: the fallback is the reply itself, written as compact JSON.
  bool echo_reply = false;

  static ReplyRule sign_in(std::string refusal_text) { return {ReplyPolicy::SignIn, std::move(refusal_text), false}; }
  static ReplyRule error_member(std::string fallback) { return {ReplyPolicy::ErrorMember, std::move(fallback), false}; }
  static ReplyRule error_member_echo() { return {ReplyPolicy::ErrorMember, {}, true}; }
  static ReplyRule fixed_text(std::string fallback) { return {ReplyPolicy::FixedText, std::move(fallback), false}; }
  static ReplyRule pass_through() { return {ReplyPolicy::PassThrough, {}, false}; }
  static ReplyRule token_sync(std::string failure_text) { return {ReplyPolicy::TokenSync, std::move(failure_text), false}; }
};

// The value or the failure text of one reply. Never throws, whatever the
// bytes of the body.
Result<nlohmann::json> read_reply(const ReplyRule& rule, long status, std::string_view body);

// The text of a refused error-member reply: "detail" when the reply is an
// object that has it, else "error", when the member taken is text; else the
// fallback.
std::string error_member_text(const nlohmann::json& reply, const std::string& fallback);

// The decoder's reading of a reply body, with the HTTP client's error text.
Result<nlohmann::json> decode_reply_body(std::string_view body);

}  // namespace kelo::cloud
