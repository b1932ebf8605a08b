/*
 * Copies service tokens out of the vault into a plain bundle, merges such a bundle back, and sends
 * or fetches the encrypted form on the cloud session. Both vault operations hold the vault's lock
 * while their work runs on its worker, and share one name filter and one path scheme, so a service
 * skipped on the way out is skipped on the way in too. The two relay calls never touch the vault;
 * the caller converts between the plain and the encrypted bundle between the steps.
 */
#include "cloud/token_sync.hpp"

#include "cloud/cloud_client.hpp"
#include "cloud/cloud_state.hpp"
#include "cloud/reply_policy.hpp"
#include "core/http_client.hpp"
#include "core/logging.hpp"
#include "vault/store.hpp"

namespace kelo::cloud {

namespace token_sync_detail {

using nlohmann::json;

// The vault-side messages use this name; upload and download log under the client name below.
auto relay_logger() { return log::get("kelo_lib::cloud::relay"); }
auto client_logger() { return log::get("kelo_lib::cloud::client"); }

constexpr const char* kNoToken = "No auth token — not logged in";

// For service "mail" and member "access_token" this gives "credentials.mail.access_token". The
// name goes in unescaped, so callers run keep_service first.
std::string member_path(const std::string& service, const char* member) {
  return "credentials." + service + "." + member;
}

// A name that would address a deeper object than its own, or none at all,
// is left alone.
bool keep_service(const std::string& service) {
  if (usable_service_name(service)) return true;
  relay_logger()->warn("[TokenSync] skipped service '{}': the name cannot be a vault path", service);
  return false;
}

// All four reads are checked before any value is judged, so a vault error is reported even for a
// service that has no access token. With `keep` false on success, the entry is to be dropped.
Result<models::TokenEntry> read_entry(const Vault& v, const std::string& service, bool& keep) {
  models::TokenEntry e;
  e.service = service;
  keep = false;
  auto access = v.get(member_path(service, "access_token"));
  if (!access) return Error{access.error()};
  auto refresh = v.get(member_path(service, "refresh_token"));
  if (!refresh) return Error{refresh.error()};
  auto expires = v.get(member_path(service, "expires_in"));
  if (!expires) return Error{expires.error()};
  auto connected = v.get(member_path(service, "connected_at"));
  if (!connected) return Error{connected.error()};
  if (!*access || !(*access)->is_string()) return e;
  keep = true;
  e.access_token = (*access)->get<std::string>();
  if (*refresh && (*refresh)->is_string()) e.refresh_token = (*refresh)->get<std::string>();
  // Whole and not negative: 3600.0, -1 and "3600" do not count.
  if (*expires && (*expires)->is_number_integer() &&
      ((*expires)->is_number_unsigned() || (*expires)->get<std::int64_t>() >= 0)) {
    e.expires_in = (*expires)->get<std::uint64_t>();
  }
  if (*connected && (*connected)->is_number()) e.connected_at = (*connected)->get<double>();
  return e;
}

Result<models::TokenBundle> collect(const Vault& v, double now) {
  auto credentials = v.get("credentials");
  if (!credentials) return Error{credentials.error()};
  models::TokenBundle bundle;
  bundle.exported_at = now;
  // A vault without credentials gives an empty bundle that still carries its export time, not an
  // error.
  if (!*credentials || !(*credentials)->is_object()) return bundle;
  // Only the names are taken from this object; read_entry fetches the members again by path.
  for (const auto& [service, value] : (*credentials)->items()) {
    (void)value;
    if (!keep_service(service)) continue;
    bool keep = false;
    auto entry = read_entry(v, service, keep);
    if (!entry) return Error{entry.error()};
    if (keep) bundle.tokens.push_back(std::move(*entry));
  }
  return bundle;
}

// Stops at the first vault error, and the count is then lost with it.
Result<std::size_t> merge(Vault& v, const models::TokenBundle& bundle) {
  std::size_t written = 0;
  for (const auto& e : bundle.tokens) {
    if (!keep_service(e.service)) continue;
    auto local = v.get(member_path(e.service, "connected_at"));
    if (!local) return Error{local.error()};
    // A missing or non-numeric time counts as 0 on either side. Local 100 against remote 250
    // imports; with no local time, an entry that has no time either compares 0 with 0 and is
    // skipped.
    double local_at = *local && (*local)->is_number() ? (*local)->get<double>() : 0.0;
    double remote_at = e.connected_at.value_or(0.0);
    if (local_at >= remote_at) continue;
    // Each write runs only while the earlier ones succeeded. The time goes last: if a token write
    // fails, the old time stays and a later merge still sees the entry as newer.
    Status s = ok();
    if (e.access_token && s) s = v.set(member_path(e.service, "access_token"), *e.access_token);
    if (e.refresh_token && s) s = v.set(member_path(e.service, "refresh_token"), *e.refresh_token);
    if (e.expires_in && s) s = v.set(member_path(e.service, "expires_in"), *e.expires_in);
    if (e.connected_at && s) s = v.set(member_path(e.service, "connected_at"), *e.connected_at);
    if (!s) return Error{s.error()};
    ++written;
    relay_logger()->info("[TokenSync] imported newer token for '{}'", e.service);
  }
  return written;
}

}  // namespace token_sync_detail

bool usable_service_name(std::string_view name) { return !name.empty() && name.find('.') == std::string_view::npos; }

Task<Result<models::TokenBundle>> collect_vault_tokens(VaultCell& vault, double now) {
  auto guard = co_await vault.mutex.lock();
  co_return co_await run_blocking(vault.worker(), [&vault, now] { return token_sync_detail::collect(vault.vault(), now); });
}

Task<Result<std::size_t>> merge_vault_tokens(VaultCell& vault, const models::TokenBundle& bundle) {
  auto guard = co_await vault.mutex.lock();
  // The lambda borrows the bundle, so the caller must keep it alive until this task finishes.
  co_return co_await run_blocking(vault.worker(), [&vault, &bundle] { return token_sync_detail::merge(vault.vault(), bundle); });
}

Task<Status> upload_token_bundle(CloudState& s, const models::EncryptedTokenBundle& bundle) {
  namespace d = token_sync_detail;
  auto request = CloudRequest::to("POST", "/relay/tokens/sync")
                     .session_required(d::kNoToken)
                     .with_body(json::parse(bundle.to_text()));
  auto reply = co_await cloud_send(s, request);
  if (!reply) co_return Error{reply.error()};
  if (auto read = read_reply(ReplyRule::token_sync("Token sync failed: {} — {}"), reply->status, reply->body); !read) {
    co_return Error{read.error()};
  }
  d::client_logger()->info("[Cloud] token bundle synced to relay");
  co_return ok();
}

Task<Result<std::optional<models::EncryptedTokenBundle>>> download_token_bundle(CloudState& s) {
  namespace d = token_sync_detail;
  auto request = CloudRequest::to("GET", "/relay/tokens/fetch").session_required(d::kNoToken);
  auto reply = co_await cloud_send(s, request);
  if (!reply) co_return Error{reply.error()};
  // Tested before the reply rule, so that a cloud without a bundle gives an empty optional and not
  // an error.
  if (reply->status == 404) co_return std::optional<models::EncryptedTokenBundle>();
  if (auto read = read_reply(ReplyRule::token_sync("Token fetch failed: {} — {}"), reply->status, reply->body); !read) {
    co_return Error{read.error()};
  }
  auto bundle = models::EncryptedTokenBundle::from_text(reply->body);
  if (!bundle) co_return Error{bundle.error()};
  d::client_logger()->info("[Cloud] fetched token bundle from relay");
  co_return std::optional<models::EncryptedTokenBundle>(std::move(*bundle));
}

}  // namespace kelo::cloud
