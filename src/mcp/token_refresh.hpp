#pragma once
// The background loop that keeps connected providers' OAuth access tokens
// fresh: every 300 s (counted from the end of a pass) each active connection
// that expires within ten minutes is refreshed with its refresh token. Only a
// refresh the provider rejects as `invalid_grant` marks the connection
// inactive; server errors, rate limits and stalls are retried next pass.
#include "core/clock.hpp"
#include "core/http_client.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelo {
class EventSink;
class TokenVault;
}  // namespace kelo

namespace kelo::mcp {

class ProviderRegistry;

inline constexpr std::chrono::seconds kRefreshPause{300};
inline constexpr std::chrono::seconds kRefreshWindow{600};

struct RefreshEventSink {
  AsyncMutex mutex;
  std::shared_ptr<EventSink> app;
};

struct TokenRefresher {
  std::shared_ptr<ProviderRegistry> registry;
  std::shared_ptr<TokenVault> token_vault;
  std::shared_ptr<RefreshEventSink> events = std::make_shared<RefreshEventSink>();
  std::shared_ptr<Clock> clock;
  asio::thread_pool* pool = nullptr;
  // One token request's bound: the provider's refresh lock is held meanwhile.
  std::chrono::milliseconds request_timeout{30'000};
  // The user's domain firewall, asked before every refresh (none: every
  // host passes it).
  http::HostGate gate{};
};

std::shared_ptr<TokenRefresher> new_token_refresher(std::shared_ptr<ProviderRegistry> registry,
                                                    std::shared_ptr<TokenVault> token_vault,
                                                    std::shared_ptr<Clock> clock, asio::thread_pool& pool);

// How one refresh ended.
struct RefreshOutcome {
  // RevokeFailed: rejected, but marking the connection inactive failed.
  enum class Kind { Refreshed, NotDue, Failed, Revoked, RevokeFailed } kind = Kind::Refreshed;
  std::string error;        // the refresh's failure text
  std::string revoke_error;  // RevokeFailed: the vault's
};

// Refreshes one provider under its refresh lock, when what is stored is
// still active and due; a rejection by the provider marks it inactive there,
// as long as the stored refresh token is still the one that was rejected.
// With `rejected_access` (the access token a server has just rejected) it is
// refreshed whether due or not, unless the stored token is no longer that one.
Task<RefreshOutcome> refresh_provider_token(TokenRefresher& refresher, std::string provider_id,
                                            std::optional<std::vector<std::uint8_t>> rejected_access = std::nullopt);

// The provider's access token after its server rejected `rejected_access`
// (401 during a call): refreshed once, or already refreshed by another call.
Task<Result<std::string>> fresh_access_token(std::shared_ptr<TokenRefresher> refresher, std::string provider_id,
                                             std::string rejected_access);

// One pass; fails only when the vault can't be listed or a revocation can't
// be written.
Task<Status> run_refresh_tick(std::shared_ptr<TokenRefresher> refresher);

// At the first start after the upgrade that added it: each connection an
// earlier version stored learns the MCP address it was made for, from what
// it recorded then (its token's resource), else from its provider's address
// now (a remote provider's). How many learnt one.
Task<Result<int>> fill_earlier_connection_addresses(TokenVault& tokens, const ProviderRegistry& registry);

// What a call of a provider whose sign-in the provider ended says.
std::string sign_in_ended(const std::string& provider_id);

// Never returns.
Task<void> run_token_refresh_loop(std::shared_ptr<TokenRefresher> refresher);

}  // namespace kelo::mcp
