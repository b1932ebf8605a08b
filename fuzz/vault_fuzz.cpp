// Vault files come from disk and may be damaged or crafted: the unlock path,
// the recovery-code list and protected blobs must fail cleanly on any bytes.
// The first byte picks what the rest is: 0 a whole vault file, 1 the plaintext
// of a well-encrypted vault file, 2 a recovery-code list, 3 a protected blob.
#include "fuzz_target.hpp"
#include "core/atomic_file.hpp"
#include "platform/data_protection.hpp"
#include "core/crypto.hpp"
#include "vault/store.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Bench {
  fs::path dir;
  std::shared_ptr<kelo::DataProtection> dp;
  Bench() {
    char tmpl[] = "/tmp/kelo-vault-fuzz-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fs::create_directories(dir / "home");
    dp = std::make_shared<kelo::DataProtection>(dir / "cfg" / "key");
  }
  ~Bench() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  kelo::VaultOptions options() const {
    kelo::VaultOptions o;
    o.home = dir / "home";
    o.iterations = 1;
    o.protection = dp;
    return o;
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

void exercise_unlocked(kelo::Vault& v) {
  (void)v.get("a.b");
  for (const auto& [name, value] : v.entries()) (void)v.get(name + ".x");
  (void)v.set("z.y", 1);
}

}  // namespace

KELO_FUZZ_TARGET_MAIN(vault) {
  if (size == 0) return 0;
  auto& b = bench();
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto home = b.dir / "home";
  switch (data[0] % 4) {
    case 0: {
      (void)kelo::atomic_file::write_file(home / "vault.json", rest);
      kelo::Vault v(b.options());
      if (v.unlock("fuzz")) exercise_unlocked(v);
      break;
    }
    case 1: {
      std::string salt(32, 's'), nonce(12, 'n');
      auto key = kelo::crypto::derive_key("fuzz", salt, 1);
      auto sealed = kelo::crypto::seal(key, nonce, rest);
      if (!sealed) break;
      (void)kelo::atomic_file::write_file(home / "vault.json", salt + nonce + *sealed);
      kelo::Vault v(b.options());
      if (v.unlock("fuzz")) exercise_unlocked(v);
      break;
    }
    case 2: {
      (void)kelo::atomic_file::write_file(home / ".recovery_codes", rest);
      kelo::Vault v(b.options());
      (void)v.unlock_with_recovery_code("AAAA-BBBB");
      break;
    }
    case 3: {
      (void)b.dp->unprotect(rest);
      break;
    }
  }
  return 0;
}
