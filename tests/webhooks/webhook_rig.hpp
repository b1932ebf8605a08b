/*
 * Sets up the path of a delivery from relay frame to queued task, with one manual clock and one
 * temporary folder behind it. deliver() hands a frame directly to the service, while call()
 * reaches the same service through the command dispatcher, as the page would. scalar() reads the
 * database file over a connection of its own, so tests can compare what was stored with what the
 * service reports.
 */
#pragma once
// The webhook service over a real task database file, a real vault, the
// task queue and a guardian that asks the loopback model service, with the
// commands over them and a recording sink for the page's events.
#include "commands/registry.hpp"
#include "core/base64.hpp"
#include "core/state_registry.hpp"
#include "fakes/model_server.hpp"
#include "fakes/test_runtime.hpp"
#include "platform/data_protection.hpp"
#include "queue/task_queue.hpp"
#include "safety/guardian.hpp"
#include "storage/database.hpp"
#include "support/command_answer.hpp"
#include "support/recording_sink.hpp"
#include "support/subprocess.hpp"
#include "vault/store.hpp"
#include "webhooks/webhooks.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

namespace kelo::test {

using nlohmann::json;

// Member order counts: the runtime comes first and is destroyed last, and the dispatcher's
// initializer needs both the runtime and the states declared above it.
struct WebhookRig {
  TestRuntime rt;
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ModelServer model;
  std::shared_ptr<storage::Database> db;
  std::shared_ptr<VaultCell> vault;
  std::shared_ptr<safety::GuardianCell> judge;
  std::shared_ptr<queue::TaskQueueCell> queue;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<webhooks::WebhookService> service;
  std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
  Dispatcher d{rt.rt.executor(), states};

  // The service takes the database, vault, guardian and queue as handles, so it is built after
  // them.
  WebhookRig() {
    db = *rt.run(storage::Database::open_file(dir.path() / "kelo.db", rt.rt.blocking_pool(), clock));
    VaultOptions vo;
    vo.home = dir.path();
    vo.iterations = 1000;
    vo.protection = std::make_shared<DataProtection>(dir.path() / "protection.key");
    Vault v(vo);
    auto made = v.create("vault passphrase");
    // A throw, because gtest's fatal assertions return from the function and cannot be used in a
    // constructor.
    if (!made) throw std::runtime_error(made.error());
    vault = std::make_shared<VaultCell>(std::move(v));
    // The guardian's requests go to the local model server, whose request count tells a test
    // whether the guardian was asked.
    judge = std::make_shared<safety::GuardianCell>(
        safety::Guardian(models::LLMConfig{"openai", "gpt-x", "sk-test-key", std::nullopt},
                         std::make_shared<http::HttpClient>(rt.rt.blocking_pool()),
                         llm::ModelServiceAddresses::all_at(model.base_url()), clock));
    queue = std::make_shared<queue::TaskQueueCell>(db);
    service = std::make_shared<webhooks::WebhookService>(
        webhooks::WebhookHandles{db, vault, judge, queue, sink, clock, nullptr});
    commands::register_all(d);
    // The commands get their service from this registry, so it must be the same object that
    // deliver() uses.
    states->manage<webhooks::WebhookService>(service);
  }
  // The body runs before any member is destroyed, so the server stops while the runtime and the
  // guardian's client still exist.
  ~WebhookRig() { model.http().stop(); }

  CommandAnswer call(const std::string& name, json args = json::object()) {
    return call_command(d, name, std::move(args));
  }

  // Without a secret the argument is left out and the hook is unsigned. A failed create is
  // reported but does not stop the test; the id is then empty.
  std::string create(const std::string& tmpl, std::optional<std::string> secret = std::nullopt) {
    json args{{"name", "Push Handler"}, {"skill_id", "doc_summarizer"}, {"instruction_template", tmpl}};
    if (secret) args["secret"] = *secret;
    auto a = call("webhook_create", args);
    EXPECT_TRUE(a.ok) << a.value;
    return a.value.value("hook_id", "");
  }

  // The frame the cloud relay forwards for a POST of `body`.
  static json frame(const std::string& hook, const std::string& body, std::optional<std::string> signature = {}) {
    json f{{"type", "webhook_delivery"}, {"delivery_id", "d"}, {"hook_id", hook}, {"body_b64", base64::encode(body)}};
    // An unsigned frame has no signature key at all, not a null one.
    if (signature) f["signature"] = *signature;
    return f;
  }
  json deliver(json f) { return rt.run(service->receive(std::move(f))); }

  // Looks the hook up in the list command's answer, so tests see what the page sees. An unknown or
  // deleted id gives null.
  json hook(const std::string& id) {
    auto listed = call("webhook_list");
    for (const auto& h : listed.value["webhooks"]) {
      if (h["hook_id"] == id) return h;
    }
    return nullptr;
  }
  json history(const std::string& id) { return call("webhook_history", {{"hook_id", id}}).value["history"]; }

  // Returns the first column of the first row as text. A missing row and a NULL value give
  // different words, so a test can tell them apart.
  std::string scalar(const std::string& sql) const {
    SQLite::Database c((dir.path() / "kelo.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement s(c, sql);
    if (!s.executeStep()) return "<no row>";
    return s.getColumn(0).isNull() ? "NULL" : s.getColumn(0).getString();
  }
  // COUNT(*) yields a row even on an empty table, so the text is a number.
  int queued() const { return std::stoi(scalar("SELECT COUNT(*) FROM task_queue")); }
};

// The reason is compared word for word with the recorded history, so a change here must be made
// there too.
inline std::string safe_reply() { return R"({"verdict":"SAFE","reason":"an ordinary push event"})"; }

}  // namespace kelo::test
