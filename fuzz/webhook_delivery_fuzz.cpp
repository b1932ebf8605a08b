// Delivery frames come from anyone who can reach the webhook address: any
// text must read as a delivery within the bounds or be refused, the reader
// must never keep an oversized body, and the signature check must never
// accept a header the secret did not make.
#include "fuzz_target.hpp"
#include "core/text.hpp"
#include "webhooks/delivery.hpp"

#include <cctype>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

KELO_FUZZ_TARGET_MAIN(webhook_delivery) {
  using namespace kelo::webhooks;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto frame = nlohmann::json::parse(text, nullptr, false);
  if (!frame.is_discarded()) {
    auto d = read_delivery(frame);
    if (d) {
      if (d->hook_id.empty() || d->hook_id.size() > 64) std::abort();
      if (d->oversized != (d->size > kMaxPayloadBytes)) std::abort();
      if (d->oversized && !d->body.empty()) std::abort();
      if (!d->oversized && d->body.size() > kMaxPayloadBytes) std::abort();
      if (d->signature && signature_matches("fuzz-secret", d->body, *d->signature)) {
        // Only the secret's own HMAC (hex of either case) may pass.
        std::string lower(kelo::text::trim(*d->signature));
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower != sign_body("fuzz-secret", d->body)) std::abort();
      }
    }
  }
  // The raw text as a header against itself as a body.
  if (signature_matches("k", text, text)) std::abort();
  (void)read_judgement(text);
  (void)payload_preview(text);
  return 0;
}
