#pragma once
// The Google connection the mail tools use, its access token refreshed at
// Google's token endpoint when it expires within two minutes.
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mcp/tool_services.hpp"
#include "models/connection.hpp"

#include <memory>

namespace kelo {
class TokenVault;
}

namespace kelo::mcp {

// The connection under "google-workspace", else "gmail". A refresh runs under
// the provider's refresh lock and re-reads the connection there, so a refresh
// that finished meanwhile is used instead of being overwritten.
Task<Result<models::UserConnection>> ensure_google_token(std::shared_ptr<TokenVault> tokens,
                                                          std::shared_ptr<const ToolSetContext> context);

// now + seconds, held within the years 0001 to 9999 instead of overflowing.
models::UtcTime add_seconds_saturating(const models::UtcTime& now, std::int64_t seconds);

}  // namespace kelo::mcp
