/*
 * Runs a TokenVault inside coroutines on a pool, over a vault opened in a fresh folder for each
 * test. The raw Vault behind the same cell is passed alongside, so a test can plant malformed
 * records, lock the vault or look at what was written without going through the TokenVault. Saves
 * are also checked through a second Vault opened on the same folder. Checks inside the coroutines
 * are EXPECT, since ASSERT expands to a plain return, which a coroutine may not contain.
 */
#include "vault_fixture.hpp"

#include "mcp/token_vault.hpp"
#include "support/async.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace kelo::test {
namespace {

using models::UserConnection;
using nlohmann::json;

// The token argument changes only the first access byte, so two records for one id compare unequal
// when their tokens differ. Bytes 0 and 255 and the 500 in expires_at would expose a storage form
// that drops them.
UserConnection connection(std::string id, std::uint8_t token = 7) {
  UserConnection c;
  c.provider_id = std::move(id);
  c.access_token_bytes = {token, 0, 255};
  c.access_refresh_bytes = std::vector<std::uint8_t>{1, 2};
  c.expires_at = models::UtcTime{1'700'000'000, 500};
  c.scopes = {"read", "write"};
  c.is_active = true;
  c.created_at = models::UtcTime{1'600'000'000, 0};
  c.updated_at = models::UtcTime{1'650'000'000, 0};
  return c;
}

// The folder is declared first and so destroyed last, after the cell and the token vault that work
// in it.
struct TokenBench {
  VaultFolder f;
  std::shared_ptr<VaultCell> cell;
  std::shared_ptr<TokenVault> tokens;
  TokenBench() {
    // VaultFolder creates only the home directory, so this call starts with no vault file and must
    // still return an opened vault.
    auto v = open_vault_at_startup(f.options());
    EXPECT_TRUE(v);
    cell = std::make_shared<VaultCell>(std::move(*v));
    tokens = new_token_vault(cell);
  }
};

// The reference parameters live in the coroutine frame as references, so what they name must
// outlast the task. The string passed for file_before is a temporary that ends with the
// run_on_pool expression.
Task<void> round_trip(TokenVault& t, Vault& raw, const std::string& file_before, const VaultFolder& f) {
  auto none = co_await t.get_connection("github");
  // Two layers: the outer result says the read worked, the inner optional says nothing is stored.
  // An unknown provider is not an error.
  EXPECT_TRUE(none && !none->has_value());
  EXPECT_TRUE(co_await t.save_connection(connection("github", 1)));
  // A second save under the same id replaces the first: token 1 goes in, then 2, and only 2 may
  // come back.
  EXPECT_TRUE(co_await t.save_connection(connection("github", 2)));
  auto got = co_await t.get_connection("github");
  EXPECT_TRUE(got && got->has_value());
  if (got && got->has_value()) {
    EXPECT_EQ(**got, connection("github", 2));
    EXPECT_EQ((*got)->to_json(), connection("github", 2).to_json());
  }
  // Stored where the rest of the system expects it, and on disk.
  Vault again(f.options());
  // The second Vault has to unlock and read the file itself, so it cannot be answered from the
  // first one's memory.
  EXPECT_TRUE(again.unlock(*again.read_machine_passphrase()));
  auto stored = again.get("mcp.connections.github");
  EXPECT_TRUE(stored && stored->has_value());
  if (stored && stored->has_value()) EXPECT_EQ(**stored, connection("github", 2).to_json());

  // List order by provider id, malformed entries left out.
  EXPECT_TRUE(co_await t.save_connection(connection("b")));
  EXPECT_TRUE(co_await t.save_connection(connection("a")));
  // Written through the raw vault, past save_connection: one entry is not an object, the other has
  // an id and no further fields.
  EXPECT_TRUE(raw.set("mcp.connections.broken", "not a record"));
  EXPECT_TRUE(raw.set("mcp.connections.half", json{{"providerId", "half"}}));
  auto list = co_await t.list_connections();
  EXPECT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& c : *list) ids.push_back(c.provider_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "github"}));
  auto broken = co_await t.get_connection("broken");
  // Asked for by id, a malformed entry is an error, neither skipped as in the list nor reported as
  // absent.
  EXPECT_FALSE(broken);
  EXPECT_NE(broken.error().find("UserConnection"), std::string::npos) << broken.error();
  auto half = co_await t.get_connection("half");
  EXPECT_FALSE(half);
  EXPECT_NE(half.error().find("missing field"), std::string::npos) << half.error();

  // Delete: also of nothing, and the container stays.
  const std::string before_delete = f.bytes("vault.json");
  EXPECT_TRUE(co_await t.delete_connection("never-saved"));
  EXPECT_NE(f.bytes("vault.json"), before_delete) << "rewritten";
  // The two malformed entries go as well, so deleting must not depend on the record being
  // readable.
  for (const char* id : {"a", "b", "github", "broken", "half"}) EXPECT_TRUE(co_await t.delete_connection(id));
  auto empty = raw.get("mcp.connections");
  EXPECT_TRUE(empty && empty->has_value() && (*empty)->empty());
  EXPECT_TRUE((co_await t.list_connections())->empty());

  // A container of the wrong shape, an array here, lists as empty instead of failing.
  EXPECT_TRUE(raw.set("mcp.connections", json::array({1})));
  EXPECT_TRUE((co_await t.list_connections())->empty());
  (void)file_before;
}

TEST(TokenVault, RoundTripOrderMalformedAndDelete) {
  TokenBench b;
  run_on_pool(round_trip(*b.tokens, b.cell->vault(), b.f.bytes("vault.json"), b.f));
}

Task<void> dotted_and_locked(TokenVault& t, Vault& raw) {
  // Record "a" has to exist first: only then would the path mcp.connections.a.scopes reach a real
  // field, and the later comparison shows it was left untouched.
  EXPECT_TRUE(co_await t.save_connection(connection("a")));
  // A dotted id would land inside provider "a"'s record.
  auto bad = co_await t.save_connection(connection("a.scopes"));
  EXPECT_FALSE(bad);
  EXPECT_NE(bad.error().find("must not contain"), std::string::npos);
  EXPECT_FALSE(co_await t.get_connection("a.scopes"));
  EXPECT_FALSE(co_await t.delete_connection("a.scopes"));
  auto a = co_await t.get_connection("a");
  EXPECT_TRUE(a && a->has_value() && **a == connection("a"));

  // The token vault works on this same Vault through the cell, so locking it here makes the calls
  // below fail.
  raw.lock();
  EXPECT_EQ((co_await t.get_connection("a")).error(), "Vault is locked");
  EXPECT_EQ((co_await t.save_connection(connection("a"))).error(), "Vault is locked");
  EXPECT_EQ((co_await t.list_connections()).error(), "Vault is locked");
  EXPECT_EQ((co_await t.delete_connection("a")).error(), "Vault is locked");
  // Handing out a refresh lock reads no stored record, so it is expected to work while the vault
  // is locked.
  auto lock = co_await t.refresh_lock("a");
  EXPECT_TRUE(lock);
}

TEST(TokenVault, DottedProviderIdRefusedAndLockedVaultFails) {
  TokenBench b;
  run_on_pool(dotted_and_locked(*b.tokens, b.cell->vault()));
}

// Refreshes of one provider take turns; another provider's lock is separate.
Task<void> refresh_locks(TokenVault& t) {
  auto a1 = co_await t.refresh_lock("a");
  auto a2 = co_await t.refresh_lock("a");
  auto b = co_await t.refresh_lock("b");
  // Equal handles are what make refreshes take turns: both callers must get the one lock kept for
  // "a".
  EXPECT_EQ(a1, a2);
  EXPECT_NE(a1, b);
  auto held = co_await a1->lock();
  EXPECT_FALSE(a2->try_lock().has_value()) << "second refresh of a waits";
  auto other = b->try_lock();
  EXPECT_TRUE(other.has_value()) << "refresh of b does not wait for a";
  // Released by hand, not at the end of the scope, because the next check needs the lock free.
  held.unlock();
  EXPECT_TRUE(a2->try_lock().has_value());
}

TEST(TokenVault, RefreshLocksPerProvider) {
  TokenBench b;
  run_on_pool(refresh_locks(*b.tokens));
}

}  // namespace
}  // namespace kelo::test
