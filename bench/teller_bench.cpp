// The transactions tool over four accounts of 250 transactions each, against
// one bare mutual-TLS GET to the same fake bank in the same run:
//   x_bare_get  the tool's time over the bare GET's. Its five requests share
//               one client, so a handshake per request shows up here.
#if defined(KELO_TEST_SUPPORT)
#include "core/base64.hpp"
#include "core/http_client.hpp"
#include "fakes/teller_server.hpp"
#include "platform/data_protection.hpp"
#include "skills/registry.hpp"
#include "support/subprocess.hpp"
#include "teller/tools.hpp"
#include "vault/store.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>

namespace {

using nlohmann::json;

// The constructor body runs after all the members below exist, so it can already use the bank's
// address and the runtime. It fills the fake bank, stores a matching enrolment in a fresh vault
// and points the tool's environment at the bank.
struct TellerBench {
  TellerBench() {
    ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 0);
    std::vector<kelo::test::FakeBankAccount> accounts;
    for (int a = 0; a < 4; ++a) {
      kelo::test::FakeBankAccount acc;
      acc.id = "acc" + std::to_string(a);
      acc.last_four = std::to_string(1000 + a);
      for (int i = 0; i < 250; ++i) {
        // Index 37 gives month 10 + 1 = 11, day 17, amount -37.25 and Merchant 37. Month and day
        // repeat after 30 entries, so many transactions share a date, while the account prefix and
        // index keep each id distinct.
        acc.transactions.push_back(kelo::test::TellerServer::transaction(
            acc.id + "_" + std::to_string(i), "2024-" + std::to_string(10 + i % 3) + "-1" + std::to_string(i % 10),
            "-" + std::to_string(i) + ".25", "Merchant " + std::to_string(i % 40)));
      }
      accounts.push_back(std::move(acc));
    }
    // This token must match the one sealed in the enrolment below and the one the bare GET sends.
    bank.add_login("tok", accounts);
    kelo::VaultOptions o;
    o.home = dir.path() / "home";
    // The low count only shortens the set-up, which runs outside the timed loop.
    o.iterations = 1000;
    o.protection = std::make_shared<kelo::DataProtection>(dir.path() / "vault.key");
    std::filesystem::create_directories(o.home);
    kelo::Vault v(o);
    (void)v.create("bench");
    const auto& pki = kelo::test::test_pki();
    (void)v.set("teller.cert_pem", kelo::base64::encode(pki.client.cert_pem));
    (void)v.set("teller.key_pem", kelo::base64::encode(*kelo::dpapi_protect(pki.client.key_pem)));
    (void)v.set("teller.enrollments", json::array({{{"enrollment_id", "e"},
                                                    {"institution_name", "Bench Bank"},
                                                    {"access_token_encrypted", kelo::base64::encode(*kelo::dpapi_protect("tok"))},
                                                    {"accounts", json::array()}}}));
    vault = std::make_shared<kelo::VaultCell>(std::move(v));
    env = std::make_shared<kelo::teller::TellerEnv>();
    env->settings.api_base = bank.base_url();
    env->settings.extra_ca_pem = kelo::test::TellerServer::ca_pem();
    env->blocking = &rt.blocking_pool();
    env->clock = kelo::make_system_clock(rt.executor());
  }
  // Asio's co_spawn needs a default-constructible result to hand over beside an exception; an
  // optional is one whatever Result is.
  static kelo::Task<std::optional<kelo::Result<json>>> optional_of(kelo::Task<kelo::Result<json>> task) {
    co_return co_await std::move(task);
  }
  // Blocks the calling thread until the task ends on the runtime, so call it from outside the
  // runtime's own threads. An exception from the task is rethrown by get().
  kelo::Result<json> run(kelo::Task<kelo::Result<json>> task) {
    return std::move(*kelo::asio::co_spawn(rt.executor(), optional_of(std::move(task)), kelo::asio::use_future).get());
  }

  kelo::test::TempDir dir;
  kelo::test::TellerServer bank;
  std::shared_ptr<kelo::VaultCell> vault;
  std::shared_ptr<kelo::teller::TellerEnv> env;
  // Declared last and so destroyed first, while the vault, the environment and the bank still
  // exist.
  kelo::Runtime rt{2, 4};
};

// Built on first use and shared by later calls, so its set-up is paid once.
TellerBench& bench() {
  static TellerBench b;
  return b;
}

// Mean seconds per call; `rounds` must be above zero.
double seconds_of(const std::function<void()>& fn, int rounds) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

void BM_TellerGetTransactions(benchmark::State& state) {
  auto& b = bench();
  const auto& pki = kelo::test::test_pki();
  // The client is made inside the lambda, so each round pays for a new connection and handshake.
  auto bare = [&] {
    kelo::http::ClientOptions o;
    o.client_cert_pem = pki.client.cert_pem;
    o.client_key_pem = pki.client.key_pem;
    o.extra_ca_pem = kelo::test::TellerServer::ca_pem();
    kelo::http::HttpClient client(b.rt.blocking_pool(), o);
    kelo::http::Request r;
    r.url = b.bank.base_url() + "/accounts";
    r.basic("tok", "");
    auto res = client.send_blocking(r);
    if (!res || res->status != 200) std::abort();
  };
  auto tool = [&] {
    auto r = b.run(kelo::teller::teller_get_transactions_tool(b.vault, b.env, json{{"count", 250}}));
    // Four accounts of 250 make 1000; a short answer aborts, since its time would mean nothing.
    if (!r || (*r)["transactions"].size() != 1000) std::abort();
  };
  for (auto _ : state) tool();
  // The ratio comes from these separate rounds, not from the timed loop above.
  double bare_s = seconds_of(bare, 20);
  double tool_s = seconds_of(tool, 5);
  state.counters["x_bare_get"] = tool_s / bare_s;
  state.counters["bare_get_ms"] = bare_s * 1000;
}
BENCHMARK(BM_TellerGetTransactions)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
#endif
