// The local stand-in for the cloud service, as scripts/run.sh starts it: a
// browser-style account signs in, Kelo verifies the tokens and its relay
// holds a connection to the stand-in's relay endpoint.
#include "relay_rig.hpp"
#include "support/build_paths.hpp"

#include "cloud/cloud_client.hpp"
#include "core/http_client.hpp"
#include "fakes/fake_gateway.hpp"
#include "fakes/model_server.hpp"
#include "safety/guardian.hpp"
#include "support/recording_sink.hpp"
#include "webhooks/webhooks.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace kelo::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The stand-in, started on a free port, with one registered account.
struct Standin {
  // Starts the process, then registers the account by repeated tries, since the program needs a
  // while before it listens. It throws when that fails, because a constructor cannot use ASSERT.
  explicit Standin(PhoneRig& rig)
      : port(free_port()),
        process({cloud_standin_binary(), "--folder", (rig.dir.path() / "standin").string(), "--port",
                 std::to_string(port)},
                current_env()),
        base("http://127.0.0.1:" + std::to_string(port)),
        client(rig.rt.rt.blocking_pool()) {
    Result<http::Response> made = Error{"not started"};
    // Up to 400 tries with 25 ms between them, which makes 10 s of sleeping at most, plus the time
    // of the requests. Any HTTP reply ends the loop, even a refusal; only a failed exchange is
    // tried again.
    for (int i = 0; i < 400; ++i) {
      http::Request r;
      r.method = "POST";
      r.url = base + "/auth/register";
      r.json_body({{"email", "ada@example.com"}, {"password", "pw"}, {"display_name", "Ada"}});
      made = rig.rt.run(client.send(std::move(r)));
      if (made) break;
      std::this_thread::sleep_for(25ms);
    }
    if (!made || made->status != 200) throw std::runtime_error("the stand-in did not register the account");
    session = json::parse(made->body);
  }
  // Members are initialised in the order of declaration, not in that of the constructor's list.
  // The port has to stay ahead of the process and the base address, which are both built from it.
  std::uint16_t port;
  Subprocess process;
  std::string base;
  http::HttpClient client;
  // The reply to the registration, from which the tests take the access token and the account's
  // id.
  json session;
};

TEST(CloudStandin, SignInVerifyAndRelay) {
  PhoneRig rig;
  auto port = free_port();
  Subprocess standin({cloud_standin_binary(), "--folder", (rig.dir.path() / "standin").string(), "--port",
                      std::to_string(port)},
                     current_env());
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  http::HttpClient client(rig.rt.rt.blocking_pool());
  Result<http::Response> made = Error{"not started"};
  for (int i = 0; i < 400; ++i) {
    http::Request r;
    r.method = "POST";
    r.url = base + "/auth/register";
    r.json_body({{"email", "ada@example.com"}, {"password", "pw"}, {"display_name", "Ada"}});
    made = rig.rt.run(client.send(std::move(r)));
    if (made) break;
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(made) << made.error();
  ASSERT_EQ(made->status, 200) << made->body;
  auto session = json::parse(made->body);

  auto cell = cloud::make_cloud_cell({rig.home, rig.protection}, cloud::CloudSettings::at(base), rig.rt.rt.blocking_pool());
  // Takes the two tokens as a browser sign-in would deliver them. On success the session holds the
  // access token, which the relay options below read from it.
  auto verified = rig.rt.run(cloud::verify_oauth_login(cell->state, session["access_token"], session["refresh_token"]));
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ((*verified)["status"], "ok");
  EXPECT_EQ((*verified)["account"]["display_name"], "Ada");

  // A fresh account's Earnings page: every document it reads answers.
  for (const char* path : {"/developer/stats", "/developer/sales?limit=50", "/developer/payouts", "/developer/balance",
                           "/developer/reviews", "/developer/listings"}) {
    // The method is left unset here, unlike in the registration, as these requests only read.
    http::Request r;
    r.url = base + path;
    r.headers.emplace_back("Authorization", "Bearer " + session["access_token"].get<std::string>());
    auto got = rig.rt.run(client.send(std::move(r)));
    ASSERT_TRUE(got) << path << ": " << got.error();
    EXPECT_EQ(got->status, 200) << path << ": " << got->body;
  }

  // Has to exist before the relay starts, or the line awaited below could be written without being
  // captured.
  LogCapture log("kelo_lib::cloud::mobile_relay");
  cloud::RelayOptions o;
  o.url = cell->state.settings.cloud_relay_url;
  o.token = *cell->state.auth_token;
  o.commands = agent::mobile_commands_for(rig.handles);
  o.clock = rig.clock;
  o.files = {rig.home, rig.protection};
  rig.start(o);
  EXPECT_TRUE(wait_lines(log, "[MobileRelay] connected, sent hello", 1));
  rig.stop();
  standin.signal(SIGTERM);
  EXPECT_EQ(standin.wait(), 0);
}

// A POST to the account's webhook address reaches the signed-in desktop over
// its relay connection, which judges it and queues the hook's task; a POST for
// an account without a connected desktop is answered 503.
TEST(CloudStandin, WebhookDeliveriesReachTheDesktopOverTheRelay) {
  PhoneRig rig;
  Standin standin(rig);
  ModelServer model;
  auto sink = std::make_shared<RecordingSink>();
  // The judge asks a model for its verdict. With its service addresses pointed at the local
  // ModelServer, the test decides what that verdict is.
  auto judge = std::make_shared<safety::GuardianCell>(
      safety::Guardian(models::LLMConfig{"openai", "gpt-x", "sk-test-key", std::nullopt},
                       std::make_shared<http::HttpClient>(rig.rt.rt.blocking_pool()),
                       llm::ModelServiceAddresses::all_at(model.base_url()), rig.clock));
  auto service = std::make_shared<webhooks::WebhookService>(
      webhooks::WebhookHandles{rig.db, nullptr, judge, rig.handles.queue, sink, rig.clock, nullptr});
  auto hook = rig.rt.run(service->create({"Push", "doc_summarizer", "Summarize {{payload.repo}}", {}, {}}));
  ASSERT_TRUE(hook) << hook.error();
  const std::string hook_id = (*hook)["hook_id"];
  const std::string account = standin.session["account"]["id"];
  const std::string address = standin.base + "/webhooks/" + account + "/" + hook_id;

  // Returns 0 when no reply came at all, a number no HTTP status has, so a failed exchange cannot
  // pass for an answer.
  auto post = [&](const std::string& url) {
    http::Request r;
    r.method = "POST";
    r.url = url;
    r.body = R"({"repo":"kelo"})";
    r.headers.emplace_back("Content-Type", "application/json");
    auto got = rig.rt.run(standin.client.send(std::move(r)));
    return got ? got->status : 0;
  };
  EXPECT_EQ(post(address), 503);  // no desktop yet

  LogCapture log("kelo_lib::cloud::mobile_relay");
  cloud::RelayOptions o;
  o.url = "ws://127.0.0.1:" + std::to_string(standin.port) + "/desktop/relay";
  o.token = standin.session["access_token"];
  o.commands = agent::mobile_commands_for(rig.handles);
  // The handler that takes deliveries from the relay connection to the webhook service. The other
  // test leaves it out, as it only checks the connection.
  o.deliveries = webhooks::relay_handler(service);
  o.clock = rig.clock;
  o.files = {rig.home, rig.protection};
  rig.start(o);
  ASSERT_TRUE(wait_lines(log, "[MobileRelay] connected, sent hello", 1));
  // The verdict is laid ready before the POST, because the judge may ask for it as soon as the
  // delivery arrives.
  model.reply_text(R"({"verdict":"SAFE","reason":"a push"})");
  EXPECT_EQ(post(address), 202);
  // The 202 says only that the delivery was accepted. The history and the queue are read after
  // this event, when the hook has been dealt with.
  ASSERT_TRUE(sink->wait_for("webhook_executed"));
  auto history = rig.rt.run(service->history(hook_id));
  ASSERT_TRUE(history);
  ASSERT_EQ((*history)["history"].size(), 1u);
  EXPECT_EQ((*history)["history"][0]["verdict"], "SAFE");
  // Reads the queue's table through a connection of its own, so the count shows what was really
  // stored and not what the queue object reports.
  SQLite::Database db((rig.home / "kelo.db").string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM task_queue").getInt(), 1);
  // The same hook under another account still gets 503 although a desktop is connected: the
  // account in the address picks the desktop, not the hook.
  EXPECT_EQ(post(standin.base + "/webhooks/someone-else/" + hook_id), 503);
  rig.stop();
  standin.process.signal(SIGTERM);
  EXPECT_EQ(standin.process.wait(), 0);
}

}  // namespace
}  // namespace kelo::test
