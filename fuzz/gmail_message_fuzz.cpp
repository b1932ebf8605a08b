// Message resources as the Gmail API returns them, through the header lookup
// and the body search: any JSON, deep part trees included, must neither crash
// nor exhaust the stack. The same text as a mail tool's arguments goes
// through the message builder, and its first bytes as an expiry through the
// saturating date arithmetic. Plaid credential texts go through their reader,
// which must answer one of its own texts and never echo the input.
#include "fuzz_target.hpp"
#include "mcp/gmail_tools.hpp"
#include "mcp/google_token.hpp"
#include "mcp/plaid_credentials.hpp"
#include "models/time.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

KELO_FUZZ_TARGET_MAIN(gmail_message) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_discarded()) {
    const nlohmann::json* headers = nullptr;
    if (value.is_object() && value.contains("payload") && value["payload"].is_object() &&
        value["payload"].contains("headers")) {
      headers = &value["payload"]["headers"];
    }
    for (const char* name : {"Subject", "From", "To", "Date"}) (void)kelo::mcp::find_header(headers, name);
    (void)kelo::mcp::collect_mime_text(value.is_object() && value.contains("payload") ? value["payload"] : value);
    if (auto message = kelo::mcp::build_mail_message(value)) {
      // No header value can add a line: the header block has at most five.
      auto head = message->substr(0, message->find("\r\n\r\n"));
      std::size_t lines = 1;
      for (char c : head) lines += c == '\n';
      if (lines > 5) std::abort();
    }
  }
  if (auto creds = kelo::mcp::load_plaid_credentials(text); !creds) {
    const auto& e = creds.error();
    if (e != "Invalid Plaid credentials — reconnect Plaid in Connections" && e != "Missing Plaid client_id" &&
        e != "Missing Plaid secret") {
      std::abort();
    }
  }
  if (size >= 16) {
    std::int64_t now = 0;
    std::int64_t secs = 0;
    std::memcpy(&now, data, 8);
    std::memcpy(&secs, data + 8, 8);
    now %= 253'402'300'799;
    auto t = kelo::mcp::add_seconds_saturating(kelo::models::UtcTime{now, 0}, secs);
    (void)kelo::models::format_rfc3339(t);
  }
  return 0;
}
