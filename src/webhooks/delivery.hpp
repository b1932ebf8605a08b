#pragma once
// One webhook delivery as the cloud relay forwards it, and the checks and
// filling that come before its task: the frame read into a delivery, the
// HMAC-SHA256 signature, the guardian's answer on the payload, and the
// instruction template filled with payload values that stay quoted data.
#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::webhooks {

using nlohmann::json;

// The largest payload Kelo acts on; a larger one is refused unread.
inline constexpr std::size_t kMaxPayloadBytes = 64 * 1024;
// Each value filled into an instruction is cut to this many bytes.
inline constexpr std::size_t kMaxFieldBytes = 500;
// What the history keeps of a payload.
inline constexpr std::size_t kPreviewBytes = 200;
// The relay frame's type.
inline constexpr std::string_view kDeliveryFrameType = "webhook_delivery";

struct Delivery {
  std::string delivery_id;  // the service's id, to answer with; may be empty
  std::string hook_id;
  std::string body;  // the raw bytes, empty when oversized
  std::optional<std::string> signature;
  std::uint64_t size = 0;  // the payload's length in bytes
  bool oversized = false;
};

// {"type": "webhook_delivery", "delivery_id", "hook_id", "body_b64",
// "signature"}: the hook id is 1 to 64 letters, digits, '-' or '_'; the body
// is standard Base64. An oversized body is judged by its encoded length and
// never decoded.
Result<Delivery> read_delivery(const json& frame);

// The header value "sha256=<hex>" against the HMAC-SHA256 of the body under
// the secret, compared in constant time; hex digits of either case.
bool signature_matches(std::string_view secret, std::string_view body, std::string_view header);
// "sha256=" and the lower-case hex HMAC-SHA256 of the body: what a sender puts
// in the signature header.
std::string sign_body(std::string_view secret, std::string_view body);

enum class Verdict { Safe, Suspicious, Malicious };
// "SAFE", "SUSPICIOUS", "MALICIOUS"
std::string_view verdict_text(Verdict v);

struct Judgement {
  Verdict verdict = Verdict::Suspicious;
  std::string reason;
};

// The guardian's reply {"verdict", "reason"} (fences and prose around it cut
// away); anything else is suspicious, since only a clear SAFE may run.
Judgement read_judgement(std::string_view reply);

// The payload as the guardian reads it: redacted, cut to a bound.
std::string payload_for_judge(std::string_view body);
// The first kPreviewBytes of the redacted payload, on one line.
std::string payload_preview(std::string_view body);

// Every {{payload.a.b}} place (spaces inside the braces allowed; a number
// indexes an array) becomes the value found there, redacted, cut to
// kMaxFieldBytes and written in double quotes with quotes, backslashes and
// control characters escaped, so a value can never end the quotation or add
// a line of its own. A missing value is "". Filled values are not read for
// places again. Other text stays as written.
std::string fill_template(std::string_view tmpl, const json& payload);

// The task the runner gets for a SAFE delivery: the skill it should use, the
// filled template, the payload itself (redacted, cut, quoted) when the
// template has no payload places to carry it, and the rule that quoted
// values are data.
std::string delivery_instruction(std::string_view skill_id, std::string_view tmpl, const json& payload,
                                 std::string_view body);

}  // namespace kelo::webhooks
