#pragma once
// A real vault file, the fake bank over mutual TLS and the handles the bank
// connection works with, for the bank connection's tests.
#include "../vault/vault_fixture.hpp"
#include "core/base64.hpp"
#include "core/clock.hpp"
#include "fakes/teller_server.hpp"
#include "platform/data_protection.hpp"
#include "skills/registry.hpp"
#include "support/async.hpp"
#include "teller/bank_commands.hpp"
#include "teller/credentials.hpp"
#include "vault/store.hpp"

#include <gtest/gtest.h>

#include <future>

namespace kelo::test {

using nlohmann::json;

struct BankRig {
  explicit BankRig(std::shared_ptr<Clock> clock_ = nullptr) {
    Vault v = folder.vault();
    EXPECT_TRUE(v.create("test-passphrase"));
    vault = std::make_shared<VaultCell>(std::move(v));
    env = std::make_shared<teller::TellerEnv>();
    env->settings.api_base = bank.base_url();
    env->settings.connect_host = bank.connect_host();
    env->settings.extra_ca_pem = TellerServer::ca_pem();
    env->blocking = &rt.blocking_pool();
    env->clock = clock_ ? clock_ : make_system_clock(rt.executor());
    skills = std::make_shared<skills::SkillRegistryCell>();
  }

  template <class T>
  static Task<std::optional<T>> optional_of(Task<T> task) {
    co_return co_await std::move(task);
  }
  // Results have no empty state: the task's value travels in an optional.
  template <class T>
  T run(Task<T> task) {
    auto fut = asio::co_spawn(rt.executor(), optional_of(std::move(task)), asio::use_future);
    if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      throw std::runtime_error("bank task did not finish within 60 s");
    }
    return std::move(*fut.get());
  }
  void run(Task<void> task) {
    auto fut = asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
    if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      throw std::runtime_error("bank task did not finish within 60 s");
    }
    fut.get();
  }

  // Direct vault edits, as the bank commands would have left them.
  void set(const std::string& path, json value) {
    ASSERT_TRUE(vault->vault().set(path, std::move(value)));
  }
  std::optional<json> get(const std::string& path) {
    auto v = vault->vault().get(path);
    EXPECT_TRUE(v);
    return v ? *v : std::nullopt;
  }

  static std::string protected_b64(std::string_view plain) {
    auto blob = dpapi_protect(plain);
    EXPECT_TRUE(blob);
    return base64::encode(*blob);
  }

  void store_identity(const PemIdentity& id, const std::string& app_id = "app_test_123") {
    set("teller.app_id", app_id);
    set("teller.cert_pem", base64::encode(id.cert_pem));
    set("teller.key_pem", protected_b64(id.key_pem));
  }
  void store_client_identity() { store_identity(test_pki().client); }

  // A stored login with the token protected for the current user.
  static json login(const std::string& enrollment_id, const std::string& token, const std::string& institution,
                    json accounts = json::array()) {
    return json{{"enrollment_id", enrollment_id},
                {"institution_name", institution},
                {"access_token_encrypted", protected_b64(token)},
                {"accounts", std::move(accounts)}};
  }
  void store_logins(std::vector<json> logins) { set("teller.enrollments", json(std::move(logins))); }

  teller::BankHandles handles() {
    teller::BankHandles h;
    h.vault = vault;
    h.env = env;
    h.skills = skills;
    return h;
  }

  // The clock's strand lives on the run time: the handles (and the tools
  // registered with them) go before it.
  ~BankRig() {
    rt.stop();
    skills.reset();
    env.reset();
  }

  VaultFolder folder;
  TellerServer bank;
  std::shared_ptr<VaultCell> vault;
  std::shared_ptr<teller::TellerEnv> env;
  std::shared_ptr<skills::SkillRegistryCell> skills;
  // Last, so that it stops first: no task outlives what it uses.
  Runtime rt{2, 4};
};

inline FakeBankAccount account(const std::string& id, const std::string& last_four, const std::string& institution,
                               std::vector<json> transactions = {}) {
  FakeBankAccount a;
  a.id = id;
  a.name = "Account " + id;
  a.last_four = last_four;
  a.institution = institution;
  a.transactions = std::move(transactions);
  return a;
}

}  // namespace kelo::test
