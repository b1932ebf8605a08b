// Vault costs: unlocking (the 600,000-round key derivation and the decrypt)
// against a bare OpenSSL PBKDF2 of the same count in the same run -- the
// "ratio" counter should stay under 1.1 -- and one set on a vault of 1,000
// entries (target: under 20 ms, fsyncs included). The thousand entries are
// written in a folder in memory where there is one (each write syncs the
// whole vault to disk: minutes on a busy disk), and the finished folder is
// copied to the disk, where the timed sets run.
#include "platform/data_protection.hpp"
#include "vault/store.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

struct BenchFolder {
  fs::path dir;
  explicit BenchFolder(const char* parent = "/tmp") {
    std::string tmpl = std::string(parent) + "/kelo-vault-bench-XXXXXX";
    dir = ::mkdtemp(tmpl.data());
    fs::create_directories(dir / "home");
  }
  ~BenchFolder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  kelo::VaultOptions options(unsigned iterations) const {
    kelo::VaultOptions o;
    o.home = dir / "home";
    o.iterations = iterations;
    o.protection = std::make_shared<kelo::DataProtection>(dir / "cfg" / "key");
    return o;
  }
};

void BM_UnlockVsBarePbkdf2(benchmark::State& state) {
  BenchFolder f;
  {
    kelo::Vault v(f.options(kelo::kVaultKdfIterations));
    if (!v.unlock("bench passphrase")) state.SkipWithError("create failed");
    for (int i = 0; i < 50; ++i) (void)v.set("entry_" + std::to_string(i), std::string(64, 'v'));
  }
  using clock = std::chrono::steady_clock;
  double unlock_s = 0, bare_s = 0;
  const std::string pass = "bench passphrase", salt(32, 's');
  unsigned char out[32];
  for (auto _ : state) {
    auto t0 = clock::now();
    kelo::Vault v(f.options(kelo::kVaultKdfIterations));
    if (!v.unlock(pass)) state.SkipWithError("unlock failed");
    auto t1 = clock::now();
    PKCS5_PBKDF2_HMAC(pass.data(), static_cast<int>(pass.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                      32, static_cast<int>(kelo::kVaultKdfIterations), EVP_sha256(), 32, out);
    auto t2 = clock::now();
    benchmark::DoNotOptimize(out);
    double u = std::chrono::duration<double>(t1 - t0).count();
    unlock_s += u;
    bare_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(u);
  }
  state.counters["bare_pbkdf2_ms"] = 1000 * bare_s / static_cast<double>(state.iterations());
  state.counters["ratio"] = bare_s > 0 ? unlock_s / bare_s : 0;
}
BENCHMARK(BM_UnlockVsBarePbkdf2)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

// The vault of a thousand entries on the disk, made on first use and kept
// for the process: the benchmark's rounds of growing length each come back
// here. An empty text, or what went wrong.
struct ThousandEntries {
  BenchFolder folder;
  std::optional<kelo::Vault> vault;
  std::string error;
};

ThousandEntries& thousand_entries() {
  static ThousandEntries t;
  static const bool made = [] {
    std::error_code ec;
    {
      BenchFolder filled(fs::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp");
      kelo::Vault v(filled.options(1000));
      if (!v.unlock("p")) t.error = "create failed";
      for (int i = 0; i < 1000; ++i) {
        (void)v.set("entry_" + std::to_string(i), nlohmann::json{{"token", std::string(80, 't')}, {"n", i}});
      }
      fs::remove_all(t.folder.dir, ec);
      fs::copy(filled.dir, t.folder.dir, fs::copy_options::recursive, ec);
      if (ec) t.error = "copying the vault: " + ec.message();
    }
    t.vault.emplace(t.folder.options(1000));
    if (t.error.empty() && (!t.vault->unlock("p") || t.vault->entries().size() != 1000)) {
      t.error = "the copied vault did not open";
    }
    return true;
  }();
  (void)made;
  return t;
}

void BM_SetOnThousandEntries(benchmark::State& state) {
  auto& t = thousand_entries();
  if (!t.error.empty()) {
    state.SkipWithError(t.error.c_str());
    return;
  }
  auto& v = *t.vault;
  static int n = 0;
  for (auto _ : state) {
    if (!v.set("entry_" + std::to_string(n++ % 1000) + ".token", "fresh value")) state.SkipWithError("set failed");
  }
}
BENCHMARK(BM_SetOnThousandEntries)->Unit(benchmark::kMillisecond);

}  // namespace
