/*
 * Runs relay_sync_tokens and relay_fetch_tokens against a fake cloud and checks what is sent, what
 * reaches the vault and what a failure leaves behind. An upload takes the vault's "credentials",
 * seals them under the passphrase and posts them; a fetch opens the sealed bundle and merges it
 * entry by entry, where the newer connected_at wins. Most tests call ready() to meet the
 * conditions both commands check, then fill the vault with set_credentials() or script a reply
 * with serve_bundle(). Sealing and opening must use the same passphrase, which is kShared unless a
 * test passes another.
 */
#include "session_rig.hpp"

#include "cloud/relay_crypto.hpp"
#include "cloud/token_sync.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <future>

namespace kelo::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kShared = "shared secret";
// The answer to an upload that carries no entries, which still counts as a success.
const json kSynced = json{{"ok", true}, {"tokens_synced", 0}};

// Signed in with remote access on and the passphrase stored.
void ready(SessionRig& r, const std::string& passphrase = kShared, const std::string& token = "tok") {
  // Both commands refuse to work unless all three are in place: the session, the switch and the
  // passphrase. They are set directly in the state, so no toggle or passphrase command runs.
  r.sign_in(token);
  r.s().relay_enabled = true;
  r.s().relay_passphrase = passphrase;
}

Vault& vault(SessionRig& r) { return r.app->vault->vault(); }

void set_credentials(SessionRig& r, const json& credentials) {
  // On failure ASSERT_TRUE returns from this helper only, and the calling test goes on.
  ASSERT_TRUE(vault(r).set("credentials", credentials));
}

// A failed read and an absent entry both come back as null, so a locked vault looks like an empty
// one here.
json credentials(SessionRig& r) {
  auto got = vault(r).get("credentials");
  if (!got || !*got) return nullptr;
  return **got;
}

// The bundle as the fake holds it, opened with the passphrase.
models::TokenBundle opened(const json& stored, const std::string& passphrase = kShared) {
  auto sealed = models::EncryptedTokenBundle::from_text(stored.dump());
  // Throws because ASSERT macros cannot be used in a function that returns a value; the exception
  // fails the test.
  if (!sealed) throw std::runtime_error(sealed.error());
  auto bundle = cloud::import_token_bundle(*sealed, passphrase, 1000);
  if (!bundle) throw std::runtime_error(bundle.error());
  // Sorted by service, so tests can compare whole lists without depending on the order of the
  // export.
  std::sort(bundle->tokens.begin(), bundle->tokens.end(),
            [](const auto& a, const auto& b) { return a.service < b.service; });
  return *bundle;
}

// The fetch answered with this bundle, sealed under the shared passphrase.
void serve_bundle(SessionRig& r, std::vector<models::TokenEntry> entries) {
  models::TokenBundle bundle{std::move(entries), 1.0};
  auto sealed = cloud::export_token_bundle(bundle, kShared, 2.0, 1000);
  ASSERT_TRUE(sealed);
  // The scripted reply stands in for whatever the fake has stored. It is sealed under kShared
  // whatever passphrase the rig holds, which the wrong-passphrase test relies on.
  r.server.script("GET", "/relay/tokens/fetch", Reply::text(200, sealed->to_text()));
}

// Leaves refresh_token and expires_in unset, which makes the entry a partial one for the merge.
models::TokenEntry entry(std::string service, std::optional<std::string> access, std::optional<double> at) {
  models::TokenEntry e;
  e.service = std::move(service);
  e.access_token = std::move(access);
  e.connected_at = at;
  return e;
}

TEST(TokenSync, TwoInstallationsShareTokensThroughTheCloud) {
  SessionRig a;
  SessionRig b;
  // The second rig is pointed at the first one's server before restore(), and both use the token
  // "tok", so they share one account.
  b.settings.cloud_api_base = a.server.base_url();
  b.restore();
  a.server.add_account("tok", {{"email", "ada@example.com"}});
  ready(a);
  ready(b);
  // "scope" has no counterpart among the members that travel, so it is missing from b's copy
  // below. The slack entry dates from 50 and loses to b's 60, which is why two tokens go up and
  // only one is imported.
  set_credentials(a, {{"gmail",
                       {{"access_token", "g-access"}, {"refresh_token", "g-refresh"}, {"expires_in", 3600},
                        {"connected_at", 100.5}, {"scope", "mail"}}},
                      {"slack", {{"access_token", "s-access"}, {"connected_at", 50}}}});
  set_credentials(b, {{"slack", {{"access_token", "s-newer"}, {"connected_at", 60}}}, {"local", {{"x", 1}}}});

  EXPECT_EQ(a.call("relay_sync_tokens"), answered(json{{"ok", true}, {"tokens_synced", 2}}));
  auto upload = a.server.last();
  EXPECT_EQ(upload.method, "POST");
  EXPECT_EQ(upload.target, "/relay/tokens/sync");
  EXPECT_EQ(upload.header("authorization"), "Bearer tok");
  EXPECT_EQ(upload.header("content-type"), "application/json");
  auto body = upload.json();
  EXPECT_EQ(body.size(), 4u);
  EXPECT_EQ(body["version"], 1);
  EXPECT_TRUE(body["synced_at"].is_number());
  // The token must not be readable in the upload; only the sealed form may leave the machine.
  EXPECT_EQ(upload.body.find("g-access"), std::string::npos);
  // rfind with position 0 matches at the start only, so this pins ciphertext as the first member
  // of the text.
  EXPECT_EQ(upload.body.rfind("{\"ciphertext\":", 0), 0u);

  EXPECT_EQ(b.call("relay_fetch_tokens"), answered(json{{"ok", true}, {"tokens_imported", 1}}));
  auto fetch = a.server.last();
  EXPECT_EQ(fetch.method, "GET");
  EXPECT_EQ(fetch.target, "/relay/tokens/fetch");
  EXPECT_EQ(fetch.header("authorization"), "Bearer tok");
  EXPECT_TRUE(fetch.body.empty());
  // gmail is new here; slack is newer here and stays; nothing is removed.
  EXPECT_EQ(credentials(b), (json{{"gmail",
                                   {{"access_token", "g-access"}, {"refresh_token", "g-refresh"}, {"expires_in", 3600},
                                    {"connected_at", 100.5}}},
                                  {"slack", {{"access_token", "s-newer"}, {"connected_at", 60}}},
                                  {"local", {{"x", 1}}}}));
  // The imported tokens are in the vault file, not only in memory.
  b.app->vault->vault().lock();
  ASSERT_TRUE(b.app->vault->vault().unlock(kVaultPassphrase));
  EXPECT_EQ(credentials(b)["gmail"]["access_token"], "g-access");
}

TEST(TokenSync, MergeTable) {
  struct Case {
    const char* name;
    json local;  // the vault's credentials before
    models::TokenEntry remote;
    std::size_t imported;
    json after;
  };
  auto partial = entry("svc", "R", 20.0);
  auto untimed = entry("svc", "R", std::nullopt);
  // Has all four members, so the partial entry can replace two of them and show that the other two
  // survive.
  const json four = {{"svc", {{"access_token", "L"}, {"refresh_token", "LR"}, {"expires_in", 3600}, {"connected_at", 10}}}};
  // Only a strictly later time replaces the local token: 99.5 gives way to 100, while 100 against
  // 100 stays, and so do two entries without a time. A replacement works member by member: in the
  // partial row 20 beats 10, so access_token and connected_at change while "LR" and 3600 remain. A
  // dotted or empty service name is passed over without failing the fetch.
  const std::vector<Case> cases = {
      {"tie keeps local", {{"svc", {{"access_token", "L"}, {"connected_at", 100}}}}, entry("svc", "R", 100.0), 0,
       {{"svc", {{"access_token", "L"}, {"connected_at", 100}}}}},
      {"older local is replaced", {{"svc", {{"access_token", "L"}, {"connected_at", 99.5}}}}, entry("svc", "R", 100.0),
       1, {{"svc", {{"access_token", "R"}, {"connected_at", 100.0}}}}},
      {"no time on either side", {{"svc", {{"access_token", "L"}}}}, untimed, 0, {{"svc", {{"access_token", "L"}}}}},
      {"partial entry keeps the local members", four, partial, 1,
       {{"svc", {{"access_token", "R"}, {"refresh_token", "LR"}, {"expires_in", 3600}, {"connected_at", 20.0}}}}},
      {"new service", {{"other", {{"access_token", "O"}}}}, entry("svc", "R", 5.0), 1,
       {{"other", {{"access_token", "O"}}}, {"svc", {{"access_token", "R"}, {"connected_at", 5.0}}}}},
      {"dotted name is skipped", {{"gmail", {{"access_token", "G"}}}}, entry("gmail.access_token", "R", 5.0), 0,
       {{"gmail", {{"access_token", "G"}}}}},
      {"empty name is skipped", {{"gmail", {{"access_token", "G"}}}}, entry("", "R", 5.0), 0,
       {{"gmail", {{"access_token", "G"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig for each row keeps earlier credentials and log lines out of the comparison.
    SessionRig r;
    ready(r);
    LogCapture log("kelo_lib::cloud::relay");
    set_credentials(r, c.local);
    serve_bundle(r, {c.remote});
    EXPECT_EQ(r.call("relay_fetch_tokens"), answered(json{{"ok", true}, {"tokens_imported", c.imported}}));
    EXPECT_EQ(credentials(r), c.after);
    if (c.imported == 1) EXPECT_TRUE(log.contains("info [TokenSync] imported newer token for 'svc'"));
    // The skipped name is logged so that the user can find it, but its token must not be. The
    // search is for R in quotes, since the bare letter could turn up in ordinary words.
    if (c.remote.service.find('.') != std::string::npos) {
      EXPECT_TRUE(log.contains("'gmail.access_token'"));
      for (const auto& l : log.lines()) EXPECT_EQ(l.find("\"R\""), std::string::npos);
    }
  }
}

TEST(TokenSync, ExportTakesOnlyProperlyTypedMembers) {
  SessionRig r;
  ready(r);
  r.server.add_account("tok", {{"email", "ada@example.com"}});
  // No credentials at all: an empty bundle is a valid upload.
  EXPECT_EQ(r.call("relay_sync_tokens"), answered(kSynced));
  EXPECT_TRUE(opened(r.server.stored_bundle("tok")).tokens.empty());
  // An entry counts if it is an object with a textual access_token and a name without a dot. That
  // drops numeric, null, dot.ted and not_an_object and leaves six. A badly typed optional member
  // costs only that member: 3600.5, 3600.0, -1 and "3600" all lose expires_in, and the 7 in
  // bad_refresh loses refresh_token.
  set_credentials(r, {{"numeric", {{"access_token", 5}}},
                      {"null", {{"access_token", nullptr}, {"connected_at", 1}}},
                      {"fraction", {{"access_token", "f"}, {"expires_in", 3600.5}}},
                      {"whole_float", {{"access_token", "w"}, {"expires_in", 3600.0}}},
                      {"negative", {{"access_token", "n"}, {"expires_in", -1}}},
                      {"texts", {{"access_token", "t"}, {"expires_in", "3600"}, {"connected_at", "5"}}},
                      {"full", {{"access_token", "a"}, {"refresh_token", "b"}, {"expires_in", 3600}, {"connected_at", 7}}},
                      {"bad_refresh", {{"access_token", "c"}, {"refresh_token", 7}}},
                      {"dot.ted", {{"access_token", "d"}}},
                      {"not_an_object", "x"}});
  EXPECT_EQ(r.call("relay_sync_tokens"), answered(json{{"ok", true}, {"tokens_synced", 6}}));
  auto bundle = opened(r.server.stored_bundle("tok"));
  // Sets nothing but name and access token, so comparing with it also proves that the rejected
  // members were left unset and not turned into zeros or empty texts.
  auto plain = [](std::string s, std::string a) {
    models::TokenEntry e;
    e.service = std::move(s);
    e.access_token = std::move(a);
    return e;
  };
  auto full = plain("full", "a");
  full.refresh_token = "b";
  full.expires_in = 3600;
  full.connected_at = 7;
  EXPECT_EQ(bundle.tokens, (std::vector<models::TokenEntry>{plain("bad_refresh", "c"), plain("fraction", "f"), full,
                                                             plain("negative", "n"), plain("texts", "t"),
                                                             plain("whole_float", "w")}) );
}

TEST(TokenSync, FailuresAndWhatTheyLeave) {
  SessionRig r;
  r.server.add_account("tok", {{"email", "ada@example.com"}});
  const std::string unavailable = "Token sync not available — check login + relay config";
  // Each condition missing: refused before the vault or the cloud.
  vault(r).lock();
  EXPECT_EQ(r.call("relay_sync_tokens"), refused(unavailable));
  // The conditions come one at a time: a session alone, then the switch without a passphrase, then
  // a passphrase with the switch off. Both commands take turns because both must apply the same
  // check.
  r.sign_in();
  EXPECT_EQ(r.call("relay_fetch_tokens"), refused(unavailable));
  r.s().relay_enabled = true;
  EXPECT_EQ(r.call("relay_sync_tokens"), refused(unavailable));
  r.s().relay_passphrase = kShared;
  r.s().relay_enabled = false;
  EXPECT_EQ(r.call("relay_fetch_tokens"), refused(unavailable));
  // Signed-in flag without a token: nothing is sent.
  r.s().relay_enabled = true;
  r.s().auth_token.reset();
  r.s().authenticated = true;
  // The flag satisfies the first check, so the missing token is caught by a second one with its
  // own message.
  EXPECT_EQ(r.call("relay_fetch_tokens"), refused("No auth token — not logged in"));
  // Unlocked before the sync, so that its refusal can only come from the token and not from the
  // vault.
  ASSERT_TRUE(vault(r).unlock(kVaultPassphrase));
  EXPECT_EQ(r.call("relay_sync_tokens"), refused("No auth token — not logged in"));
  EXPECT_EQ(r.requests(), 0u);
  // A locked vault fails the export before any request.
  ready(r);
  vault(r).lock();
  EXPECT_EQ(r.call("relay_sync_tokens"), refused("Export failed: Vault is locked"));
  EXPECT_EQ(r.requests(), 0u);
  ASSERT_TRUE(vault(r).unlock(kVaultPassphrase));

  r.server.script("POST", "/relay/tokens/sync", Reply::text(500, "oops"));
  // The message joins the status, its reason phrase and the body the server sent.
  EXPECT_EQ(r.call("relay_sync_tokens"), refused("Token sync failed: 500 Internal Server Error — oops"));
  // An empty token is a token.
  r.s().auth_token = "";
  (void)r.call("relay_sync_tokens");
  // The earlier refusal was for an unset token; an empty one passes that check and the request
  // goes out.
  EXPECT_EQ(r.server.last().header("authorization"), "Bearer");
  r.s().auth_token = "tok";

  // Nothing stored: 404 is an answer; the vault is not touched.
  vault(r).lock();
  EXPECT_EQ(r.call("relay_fetch_tokens"),
            answered(json{{"message", "No token bundle found in cloud"}, {"ok", true}, {"tokens_imported", 0}}));
  r.server.script("GET", "/relay/tokens/fetch", Reply::text(503, "down"));
  EXPECT_EQ(r.call("relay_fetch_tokens"), refused("Token fetch failed: 503 Service Unavailable — down"));
  r.server.script("GET", "/relay/tokens/fetch", Reply::json(200, {{"ciphertext", "x"}, {"nonce", "y"}}));
  auto partial = r.call("relay_fetch_tokens");
  EXPECT_FALSE(partial.ok);
  // Only the name of the absent member is pinned, not the whole wording.
  EXPECT_NE(partial.value.get<std::string>().find("synced_at"), std::string::npos) << partial;
  // An empty bundle needs no vault; one entry does.
  serve_bundle(r, {});
  EXPECT_EQ(r.call("relay_fetch_tokens"), answered(json{{"ok", true}, {"tokens_imported", 0}}));
  serve_bundle(r, {entry("svc", "R", 5.0)});
  // The vault has been locked since before the 404 case. The bundle is fetched and opened all the
  // same, and only writing its entry fails.
  EXPECT_EQ(r.call("relay_fetch_tokens"), refused("Import failed: Vault is locked"));
  // The session was never changed by either command.
  EXPECT_EQ(r.s().auth_token, "tok");
  EXPECT_TRUE(r.s().authenticated);
}

TEST(TokenSync, WrongPassphraseLeavesTheVaultFileAsItWas) {
  SessionRig r;
  // Differs from kShared, under which serve_bundle() seals, so opening the bundle has to fail.
  ready(r, "not the shared one");
  // The local entry dates from 1 and the served one from 5, so a successful decryption would have
  // changed the file.
  set_credentials(r, {{"svc", {{"access_token", "L"}, {"connected_at", 1}}}});
  serve_bundle(r, {entry("svc", "R", 5.0)});
  auto before = read_file(vault(r).vault_path());
  EXPECT_EQ(r.call("relay_fetch_tokens"),
            refused("Decryption failed: Decryption failed — wrong passphrase or corrupted data"));
  EXPECT_EQ(read_file(vault(r).vault_path()), before);
}

TEST(TokenSync, OtherCommandsAnswerWhileASyncWaitsForTheVaultOrItsKey) {
  SessionRig r;
  ready(r);
  r.server.add_account("tok", {{"email", "ada@example.com"}});
  set_credentials(r, {{"svc", {{"access_token", "L"}}}});
  // The key derivation's pool, held up until the test lets it go.
  asio::thread_pool pool(1);
  // The cell holds a bare pointer, so the pool must outlive the sync. Waiting for sync.get()
  // before the test ends sees to that.
  r.cell->pool = &pool;
  std::promise<void> gate;
  auto opened_gate = gate.get_future().share();
  // Occupies the pool's single thread, so a key derivation posted later stays queued until the
  // gate opens.
  asio::post(pool, [opened_gate] { opened_gate.wait(); });

  // Taken before the sync starts, so the sync is sure to find the vault busy.
  auto vault_guard = r.rt.run(r.app->vault->mutex.lock());
  auto sync = std::async(std::launch::async, [&r] { return r.call("relay_sync_tokens"); });
  // Waiting for the vault, the sync holds no session lock.
  EXPECT_EQ(r.call("cloud_status"), answered(json{{"logged_in", true}, {"relay_enabled", true}}));
  vault_guard.unlock();
  // The vault comes free while the gate is still shut. The probe's own guard is dropped at once,
  // so it does not hold up the sync.
  EXPECT_TRUE(eventually([&] { return r.app->vault->mutex.try_lock().has_value(); }));
  // Now it reads the vault or waits for its key: neither holds the session.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(r.call("cloud_relay_status", json::object()).ok);
  // Without the key nothing can be sealed, so no request may have gone out yet.
  EXPECT_EQ(r.requests(), 0u);
  // Has to come before sync.get(): the sync needs the blocked pool thread, and waiting for it
  // first would hang the test.
  gate.set_value();
  EXPECT_EQ(sync.get(), answered(json{{"ok", true}, {"tokens_synced", 1}}));
  pool.join();
}

}  // namespace
}  // namespace kelo::test
