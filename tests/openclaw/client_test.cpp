/*
 * Drives an OpenClawClient against a FakeGateway that each test steers with commands sent through
 * send and questions through its recorded state. The client's coroutines run on a TestRuntime: run
 * blocks the test thread until one ends, so whatever must happen meanwhile comes from a second
 * thread or from a coroutine started without waiting. Time limits count on a ManualClock and pass
 * only when a test advances it, while the tests' own safety bounds use real time. The small
 * coroutines between the tests turn results into plain text, so that tables can compare answers
 * and errors alike.
 */
#include "openclaw/client.hpp"

#include "fakes/fake_gateway.hpp"
#include "fakes/test_runtime.hpp"
#include "support/async.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>

namespace kelo::openclaw {
namespace {

using nlohmann::json;
using test::FakeGateway;

// A test that passes this straight on keeps no pointer to advance the clock with, so no time limit
// can end its requests.
std::shared_ptr<ManualClock> manual_clock() { return std::make_shared<ManualClock>(); }

// Port and token come from the given gateway, so the options fit that instance only; a test that
// wants a refusal changes them afterwards.
ConnectOptions options_for(const FakeGateway& fake, std::string role, std::shared_ptr<Clock> clock,
                           std::vector<std::string> commands = {}) {
  ConnectOptions o;
  o.clock = std::move(clock);
  o.port = fake.port();
  o.token = fake.token();
  o.role = std::move(role);
  o.commands = std::move(commands);
  return o;
}

// Folds both outcomes into one string, "ok" or the error text. The client itself is dropped when
// the coroutine ends, so this suits only tests of the handshake.
Task<std::string> connect_error(ConnectOptions o) {
  auto c = co_await OpenClawClient::connect(std::move(o));
  co_return c ? std::string("ok") : c.error();
}

// The connect text the client must send, with the device proof taken from what
// the gateway received (it is signed afresh every time).
std::string expected_connect(const std::string& token, const std::string& role, const json& device,
                             const std::vector<std::string>& commands) {
  bool node = role == "node";
  // The outer members stand in the order type, id, method, params, but inside params the names are
  // in alphabetical order, as nlohmann::json writes its objects. A new member must be put in at
  // its sorted place here.
  std::string s = R"({"type":"req","id":"connect-1","method":"connect","params":{"auth":{"token":")" + token +
                  R"("},"client":{"displayName":"Kelo","id":")" + (node ? "node-host" : "gateway-client") +
                  R"(","mode":")" + (node ? "node" : "backend") + R"(","platform":"linux","version":"0.1.0"},)";
  // An empty list leaves the member out altogether; it is not sent as an empty array.
  if (!commands.empty()) s += R"("commands":)" + json(commands).dump() + ",";
  s += R"("device":)" + device.dump() + ",";
  s += R"("maxProtocol":3,"minProtocol":3,"role":")" + role +
       R"(","scopes":["operator.admin","operator.read","operator.write","operator.approvals","operator.pairing"]}})";
  return s;
}

// One gateway serves all the cases, so its list of connects grows by one each round and index i is
// the record of case i.
TEST(ClientHandshake, ConnectTextIsExactPerRoleAndProofVerifies) {
  test::TestRuntime rt;
  FakeGateway fake;
  struct Case {
    std::string role;
    std::vector<std::string> commands;
  };
  // The node role comes twice so that two connects of the same role can be compared by device id
  // at the end.
  const Case cases[] = {{"operator", {}}, {"node", {"desktop.click", "gmail.send"}}, {"node", {}}};
  std::vector<std::string> device_ids;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(rt.run(connect_error(options_for(fake, c.role, manual_clock(), c.commands))), "ok");
    auto rec = fake.control().state()["connects"][i];
    EXPECT_EQ(rec["error"], "") << c.role;  // the fake checked token, protocol and signature
    auto sent = json::parse(rec["text"].get<std::string>());
    const json& device = sent["params"]["device"];
    // The device is copied from the sent text itself, so this comparison proves everything except
    // the device's values. Those are covered by the gateway's empty error above and the checks
    // that follow.
    EXPECT_EQ(rec["text"], expected_connect(fake.token(), c.role, device, c.commands));
    EXPECT_EQ(device["nonce"], rec["nonce"]);
    // The id is a SHA-256 in hex: 32 bytes at two characters each make 64.
    EXPECT_EQ(device["id"].get<std::string>().size(), 64u);
    EXPECT_FALSE(sent["params"].contains("caps"));
    device_ids.push_back(device["id"]);
  }
  // The options name no identity, and two such connects come with different devices.
  EXPECT_NE(device_ids[1], device_ids[2]);
}

TEST(ClientHandshake, RefusalsAndBrokenChallengesFail) {
  test::TestRuntime rt;
  FakeGateway fake;
  struct Case {
    json script;
    std::string token;
    std::string expect;
  };
  const std::string t = fake.token();
  // The challenge cases share one error because a nonce counts only if it is a string with
  // something besides white space. In the last case the first res frame already bears the id
  // connect-1 with ok false; it comes before the client has sent its connect, so it must not be
  // read as the refusal. The second challenge, arriving while the reply is awaited, must not upset
  // the handshake either.
  const Case cases[] = {
      {json::object(), "ffffffffffffffffffffffffffffffff",
       R"(OpenClaw connect rejected: Some(ProtocolError { code: "INVALID_REQUEST", message: "unauthorized: gateway token mismatch", details: None }))"},
      {{{"on_connect", "reject_no_error"}}, t, "OpenClaw connect rejected: None"},
      {{{"on_connect", "close"}}, t, "WebSocket closed during handshake"},
      {{{"challenge_payload", nullptr}}, t, "connect.challenge missing nonce"},
      {{{"challenge_payload", "absent"}}, t, "connect.challenge missing nonce"},
      {{{"challenge_payload", json::object()}}, t, "connect.challenge missing nonce"},
      {{{"challenge_payload", {{"nonce", 5}}}}, t, "connect.challenge missing nonce"},
      {{{"challenge_payload", {{"nonce", ""}}}}, t, "connect.challenge missing nonce"},
      {{{"challenge_payload", {{"nonce", " \t "}}}}, t, "connect.challenge missing nonce"},
      // Frames before the challenge and stray replies before connect-1 are skipped.
      {{{"pre_challenge",
         {{{"binary", "xx"}},
          {{"text", "not json"}},
          {{"text", R"({"type":"res","id":"connect-1","ok":false})"}},
          {{"text", R"({"type":"event","event":"tick"})"}},
          {{"text", R"({"type":"weird"})"}}}},
        {"pre_reply",
         {{{"text", R"({"type":"res","id":"other","ok":false})"}},
          {{"text", R"({"type":"event","event":"connect.challenge","payload":{"nonce":"again"}})"}}}}},
       t, "ok"},
  };
  for (const auto& c : cases) {
    // The script has to be in place before the client connects, since it governs what the gateway
    // does from the first frame on.
    fake.send({{"cmd", "script"}, {"script", c.script}});
    auto o = options_for(fake, "node", manual_clock());
    // Replaces the valid token set by options_for; it differs only in the first case, where the
    // mismatch alone causes the refusal.
    o.token = c.token;
    EXPECT_EQ(rt.run(connect_error(o)), c.expect) << c.script.dump();
  }
}

TEST(ClientHandshake, NonceIsTrimmedOnConnect) {
  test::TestRuntime rt;
  FakeGateway fake;
  // The outcome of the connect is ignored, as only the text sent matters: the nonce "  abc \n"
  // must come back in the device proof as "abc".
  fake.send({{"cmd", "script"}, {"script", {{"challenge_payload", {{"nonce", "  abc \n"}}}}}});
  (void)rt.run(connect_error(options_for(fake, "node", manual_clock())));
  auto sent = json::parse(fake.control().state()["connects"][0]["text"].get<std::string>());
  EXPECT_EQ(sent["params"]["device"]["nonce"], "abc");
}

// A gateway that accepts and says nothing must not hang the caller.
TEST(ClientHandshake, SilentGatewayFailsAfterTheBound) {
  test::TestRuntime rt;
  FakeGateway fake;
  struct Case {
    json script;
    std::string expect;
  };
  // Each phase of the handshake names itself in the error, so the two cases show which wait ran
  // out.
  const Case cases[] = {
      {{{"no_challenge", true}}, "OpenClaw gateway did not answer within 10s (waiting for connect.challenge)"},
      {{{"on_connect", "silent"}}, "OpenClaw gateway did not answer within 10s (waiting for the connect reply)"},
  };
  for (const auto& c : cases) {
    fake.send({{"cmd", "script"}, {"script", c.script}});
    auto clock = manual_clock();
    std::atomic<bool> done{false};
    // run blocks this thread, so the clock is moved from another. It goes in steps of one second
    // because the moment the client sets its limit is unknown: a single jump made too early would
    // be lost. At 20 ms a step, the 10 s limit passes after roughly 200 ms of real time.
    std::thread ticker([&] {
      while (!done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        clock->advance(std::chrono::seconds(1));
      }
    });
    auto err = rt.run(connect_error(options_for(fake, "operator", clock)));
    // Must be set before the join, or the ticker loops for ever.
    done = true;
    ticker.join();
    EXPECT_EQ(err, c.expect);
  }
}

// For tests that need a live client: a failed connect throws with its reason instead of giving
// back something the test would go on to use.
Task<std::shared_ptr<OpenClawClient>> must_connect(ConnectOptions o) {
  auto c = co_await OpenClawClient::connect(std::move(o));
  if (!c) throw std::runtime_error(c.error());
  co_return *c;
}

// Gives the payload as JSON text, so a string answer keeps its quotes, or the error behind "error:
// ". The arguments are taken by value because they must live in the coroutine for as long as the
// request waits. The timeout is in seconds.
Task<std::string> request_text(std::shared_ptr<OpenClawClient> c, std::string method, json params,
                               std::uint64_t timeout) {
  auto r = co_await c->request(method, std::move(params), timeout);
  co_return r ? r->dump() : "error: " + r.error();
}

TEST(ClientRequests, ReplyTable) {
  test::TestRuntime rt;
  FakeGateway fake;
  auto client = rt.run(must_connect(options_for(fake, "operator", manual_clock())));
  struct Case {
    json frame;
    std::string expect;
  };
  // The ok member alone decides the outcome: an error beside ok true is ignored and gives payload
  // 1, and a payload beside ok false is ignored too. Missing members have fallbacks, null for the
  // payload and "Unknown error" for the error.
  const Case cases[] = {
      {{{"type", "res"}, {"ok", true}, {"payload", {{"runId", "r1"}}}}, R"({"runId":"r1"})"},
      {{{"type", "res"}, {"ok", true}}, "null"},
      {{{"type", "res"}, {"ok", true}, {"payload", 1}, {"error", {{"code", "C"}, {"message", "m"}}}}, "1"},
      {{{"type", "res"}, {"ok", false}, {"error", {{"code", "INVALID"}, {"message", "bad params"}}}, {"payload", 2}},
       "error: OpenClaw error: INVALID: bad params"},
      {{{"type", "res"}, {"ok", false}}, "error: OpenClaw error: Unknown error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rt.run(request_text(client, "test.reply", {{"frame", c.frame}}, 15)), c.expect)
        << c.frame.dump();
  }
  // The text is built in layers: request_text adds "error: ", the client "OpenClaw error: ", and
  // the rest is the gateway's code and message.
  EXPECT_EQ(rt.run(request_text(client, "nope", nullptr, 15)),
            "error: OpenClaw error: INVALID_REQUEST: unknown method: nope");
  // Refused requests must give up their entries just as answered ones do.
  EXPECT_EQ(client->pending_count(), 0u);
}

// Until a request's time limit is set, that is until it waits for its answer
// (bounded: the test fails on the count if it never comes).
void wait_for_timer(ManualClock& clock) {
  // Real time, because the manual clock stands still while nobody advances it.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The count covers every timer on the clock, so it points to the request's limit only if none
  // was left over beforehand, for instance by the handshake.
  while (clock.pending_timers() == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(ClientRequests, TimeoutLeavesNoEntryAndLateReplyIsDropped) {
  test::TestRuntime rt;
  FakeGateway fake;
  auto clock = manual_clock();
  auto client = rt.run(must_connect(options_for(fake, "operator", clock)));
  // Started before the request, since run does not return until the limit has passed.
  std::thread ticker([&] {
    // The time limit is set when the request starts its wait: pass it then.
    wait_for_timer(*clock);
    // Exactly the 15 seconds asked for: reaching the limit is enough, it need not be exceeded.
    clock->advance(std::chrono::seconds(15));
  });
  EXPECT_EQ(rt.run(request_text(client, "test.silent", nullptr, 15)),
            "error: OpenClaw request 'test.silent' timed out after 15s");
  ticker.join();
  EXPECT_EQ(client->pending_count(), 0u);
  // The late reply for req-1 finds nothing; the next request is still served.
  fake.send({{"cmd", "raw"}, {"text", R"({"type":"res","id":"req-1","ok":true,"payload":"late"})"}});
  // The late payload must not be handed to this request, which has an id of its own: the answer is
  // "fresh", not "late".
  EXPECT_EQ(rt.run(request_text(client, "test.echo", {{"payload", "fresh"}}, 15)), R"("fresh")");
}

// A caller that gives up on its request while it waits (its cancellation
// slot fires) gets the run time's operation_aborted; the entry and the time
// limit go with it. A request without a limit is still answered.
TEST(ClientRequests, CancelledWaitEndsAbortedAndLeavesNothingBehind) {
  test::TestRuntime rt;
  FakeGateway fake;
  auto clock = manual_clock();
  auto client = rt.run(must_connect(options_for(fake, "operator", clock)));
  // Must outlive the spawned request, whose completion handler is bound to its slot.
  asio::cancellation_signal cancel;
  // Shared with the completion handler, so the promise still exists if a failed assertion ends the
  // test before the request has finished.
  auto done = std::make_shared<std::promise<std::string>>();
  auto answer = done->get_future();
  // Spawned by hand rather than through run, because co_spawn takes its cancellation slot from the
  // completion handler and the test needs to bind its own.
  asio::co_spawn(rt.rt.executor(), request_text(client, "test.silent", nullptr, 15),
                 asio::bind_cancellation_slot(cancel.slot(), [done](std::exception_ptr e, std::string text) {
                   if (e) {
                     done->set_exception(e);
                   } else {
                     done->set_value(std::move(text));
                   }
                 }));
  // Cancelling earlier could hit the request before it waits, which is not the case meant here.
  wait_for_timer(*clock);
  ASSERT_EQ(clock->pending_timers(), 1u);
  // A cancellation signal is not safe to use from several threads, so it is fired on the executor
  // and not from the test thread. The terminal type is the one a spawned coroutine heeds by
  // default.
  asio::post(rt.rt.executor(), [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::string text;
  bool aborted = false;
  // Cancellation arrives as an exception, not as an "error: " text. If the request ended normally
  // instead, text holds its answer for the failure message.
  try {
    text = answer.get();
  } catch (const boost::system::system_error& e) {
    aborted = e.code() == asio::error::operation_aborted;
  }
  EXPECT_TRUE(aborted) << text;
  EXPECT_EQ(client->pending_count(), 0u);
  EXPECT_EQ(clock->pending_timers(), 0u);
  // The largest value means no limit; it must not wrap round into a deadline that has already
  // passed.
  EXPECT_EQ(rt.run(request_text(client, "test.echo", {{"payload", 3}}, std::numeric_limits<std::uint64_t>::max())),
            "3");
}

// The reader keeps one buffer for every message: a binary message or text
// that is no frame is passed over without touching the waiting request, and
// a large answer followed by a small one arrives whole and alone.
TEST(ClientRequests, ReaderSkipsBinaryAndBrokenMessagesAndKeepsSizesApart) {
  test::TestRuntime rt;
  FakeGateway fake;
  auto client = rt.run(must_connect(options_for(fake, "operator", manual_clock())));
  // A frame for req-1 sent before the request has its entry would find nothing and be dropped, and
  // the test would then wait in vain. So the thread holds back until the entry is there.
  std::thread answer([&] {
    while (client->pending_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Apart from its leading byte this is a valid answer to req-1, so a reader that took it would
    // return "binary".
    fake.send({{"cmd", "raw"}, {"text", "\x01" R"({"type":"res","id":"req-1","ok":true,"payload":"binary"})"}});
    // Cut off inside true, so it is no JSON. The reader must drop it and keep the connection open
    // for the next message.
    fake.send({{"cmd", "raw"}, {"text", R"({"type":"res","id":"req-1","ok":tru)"}});
    fake.send({{"cmd", "raw"}, {"text", R"({"type":"res","id":"req-1","ok":true,"payload":"text"})"}});
  });
  EXPECT_EQ(rt.run(request_text(client, "test.silent", nullptr, 15)), R"("text")");
  answer.join();
  // 307200 characters, which the two quotes of the JSON text bring to 307202.
  const std::string big(300 * 1024, 'x');
  EXPECT_EQ(rt.run(request_text(client, "test.echo", {{"payload", big}}, 15)), json(big).dump());
  // Bytes left in the buffer by the large answer would spoil this short one.
  EXPECT_EQ(rt.run(request_text(client, "test.echo", {{"payload", {{"n", 1}}}}, 15)), R"({"n":1})");
  EXPECT_EQ(client->pending_count(), 0u);
}

// Starts all the requests before it collects any, and returns the answers in the order of the
// requests, whatever order they came in.
Task<std::vector<std::string>> fifty_requests(std::shared_ptr<OpenClawClient> c) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::future<std::string>> futures;
  // The delay falls with i: request 0 is answered after 150 ms, request 49 after 3 ms.
  for (int i = 0; i < 50; ++i) {
    // Later requests are answered first.
    futures.push_back(asio::co_spawn(
        ex, request_text(c, "test.echo", {{"payload", i}, {"delay_ms", (50 - i) * 3}}, 15), asio::use_future));
  }
  std::vector<std::string> out;
  for (auto& f : futures) {
    // Looks without waiting and then queues itself again. A blocking get would hold the executor's
    // thread, which the requests need in order to finish.
    while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      co_await asio::post(ex, asio::use_awaitable);
    }
    out.push_back(f.get());
  }
  co_return out;
}

TEST(ClientRequests, FiftyConcurrentRequestsAnsweredOutOfOrder) {
  test::TestRuntime rt;
  FakeGateway fake;
  auto client = rt.run(must_connect(options_for(fake, "operator", manual_clock())));
  auto replies = rt.run(fifty_requests(client));
  ASSERT_EQ(replies.size(), 50u);
  // Each answer carries its request's own number, so this fails if answers are matched by arrival
  // instead of by id.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(replies[i], std::to_string(i));
  EXPECT_EQ(client->pending_count(), 0u);
}

// Takes exactly n items, a lag report counting as one. It has no bound of its own and waits on if
// fewer arrive.
Task<std::vector<BroadcastItem<EventFrame>>> drain(BroadcastReceiver<EventFrame> rx, std::size_t n) {
  std::vector<BroadcastItem<EventFrame>> out;
  while (out.size() < n) out.push_back(co_await rx.recv());
  co_return out;
}

// Reads until the event numbered `last` has arrived, lag reports included.
Task<int> drain_until(BroadcastReceiver<EventFrame> rx, int last) {
  for (;;) {
    auto item = co_await rx.recv();
    if (item.kind == BroadcastItem<EventFrame>::Kind::Value && item.value->payload["i"] == last) co_return last;
  }
}

TEST(ClientEvents, BurstBeyondCapacityReportsTheLag) {
  test::TestRuntime rt;
  FakeGateway fake;
  auto client = rt.run(must_connect(options_for(fake, "operator", manual_clock())));
  // Both subscribe before the burst, so both are due all 300 events.
  auto slow = client->subscribe();
  auto fast = client->subscribe();
  fake.send({{"cmd", "event"}, {"event", "agent"}, {"payload", json::object()}, {"count", 300}});
  // Seeing number 299 proves that the whole burst has reached the client, so the slow receiver's
  // backlog is complete before its first read.
  EXPECT_EQ(rt.run(drain_until(fast, 299)), 299);
  auto items = rt.run(drain(slow, 2));
  ASSERT_EQ(items[0].kind, BroadcastItem<EventFrame>::Kind::Lagged);
  // Of 300 events the receiver still holds 256, so the oldest 44, numbers 0 to 43, are reported as
  // lost and the next value is number 44.
  EXPECT_EQ(items[0].lagged, 44u);
  EXPECT_EQ(items[1].value->payload["i"], 44);
}

// Answers the first invoke request twice, with an error and then with a result, and joins both
// outcomes in one text.
Task<std::string> invoke_round(std::shared_ptr<OpenClawClient> node, BroadcastReceiver<EventFrame> rx) {
  for (;;) {
    auto item = co_await rx.recv();
    // The kind is tested first because a lag report has no event to look at.
    if (item.kind != BroadcastItem<EventFrame>::Kind::Value || item.value->event != "node.invoke.request") continue;
    std::string id = item.value->payload["id"];
    // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
    InvokeError denied{"LEASE_REJECTED", "denied"};
    auto first = co_await node->send_invoke_error(id, std::move(denied));
    // The id was used up by the first answer, so the gateway must refuse this one and the client
    // must pass the refusal on.
    auto again = co_await node->send_invoke_result(id, nullptr);
    co_return (first ? std::string("ok") : first.error()) + " / " + (again ? std::string("ok") : again.error());
  }
}

TEST(ClientEvents, InvokeRequestReachesTheNodeAndTheResultIsChecked) {
  test::TestRuntime rt;
  FakeGateway fake;
  auto node = rt.run(must_connect(options_for(fake, "node", manual_clock(), {"desktop.click"})));
  // Subscribed before the invoke is sent, so that the event cannot go by unseen.
  auto rx = node->subscribe();
  fake.send({{"cmd", "invoke"}, {"id", "abc"}, {"command", "desktop.click"}});
  EXPECT_EQ(rt.run(invoke_round(node, std::move(rx))),
            "ok / OpenClaw error: INVALID_REQUEST: unknown invoke id");
  // The gateway records the refused second answer as well, so both texts can be checked.
  auto results = fake.control().state()["invoke_results"];
  EXPECT_EQ(results[0].dump(),
            R"({"error":{"code":"LEASE_REJECTED","message":"denied"},"id":"abc","ok":false,"payload":{"error":"denied"}})");
  EXPECT_EQ(results[1].dump(), R"({"id":"abc","ok":true,"payload":null})");
}

// A refusal's reason goes where the gateway reads it (`error`) and, the same
// text, as the payload's `error`. The gateway takes no empty member there, so
// an empty code or message is filled rather than sent.
TEST(ClientEvents, RefusalCarriesItsReasonForTheGateway) {
  test::TestRuntime rt;
  FakeGateway fake;
  auto node = rt.run(must_connect(options_for(fake, "node", manual_clock(), {"desktop.click"})));
  struct Case {
    InvokeError sent;
    json error;
  };
  // Only the empty half is filled: a missing code becomes UNAVAILABLE beside the given message,
  // and a missing message becomes "tool call refused" beside the given code.
  const Case cases[] = {
      {{"SENTINEL_BLOCKED", "Sentinel blocked: Task budget exhausted for 'gmail.send'"},
       {{"code", "SENTINEL_BLOCKED"}, {"message", "Sentinel blocked: Task budget exhausted for 'gmail.send'"}}},
      {{"", "Tool call queue is full"}, {{"code", "UNAVAILABLE"}, {"message", "Tool call queue is full"}}},
      {{"TOOL_FAILED", ""}, {{"code", "TOOL_FAILED"}, {"message", "tool call refused"}}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string id = "r" + std::to_string(i);
    fake.send({{"cmd", "invoke"}, {"id", id}, {"command", "desktop.click"}});
    // The fake answers only a call it has sent: wait until the node has it.
    auto queue = node->invoke_requests();
    auto frame = rt.run(queue->recv());
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->payload["id"], id);
    auto sent = rt.run(node->send_invoke_error(id, cases[i].sent));
    EXPECT_TRUE(sent) << sent.error();
    // Results pile up on the one gateway, so case i is entry i; at throws if it is not there.
    auto got = fake.control().state()["invoke_results"].at(i);
    EXPECT_EQ(got, (json{{"error", cases[i].error},
                         {"id", id},
                         {"ok", false},
                         {"payload", {{"error", cases[i].error["message"]}}}}));
  }
}

// However the connection ends, a request still waiting on it fails then,
// not at its time limit (the manual clock never reaches it), and a request
// made afterwards fails at once.
TEST(ClientConnection, CloseResetAndEndOfStreamLeaveItDisconnected) {
  test::TestRuntime rt;
  // Each way of ending gets its own gateway and client, since none of these connections can be
  // used again.
  for (const char* how : {"close", "reset", "eof"}) {
    FakeGateway fake;
    auto client = rt.run(must_connect(options_for(fake, "operator", manual_clock())));
    EXPECT_TRUE(rt.run(client->ping()));
    // start hands back a future instead of blocking, so this thread is free to break the
    // connection while the request waits.
    auto waiting = rt.start(request_text(client, "test.silent", nullptr, 15));
    // The break must find the request waiting; one made after it would fail in another way.
    ASSERT_TRUE(test::eventually([&] { return client->pending_count() == 1; })) << how;
    fake.send({{"cmd", how}});
    EXPECT_TRUE(test::eventually([&] { return !client->is_connected(); })) << how;
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready) << how;
    // This text tells a lost connection from a time limit, which would say "timed out".
    EXPECT_EQ(waiting.get(), "error: OpenClaw response channel dropped for 'test.silent'") << how;
    EXPECT_EQ(client->pending_count(), 0u) << how;
    auto ping = rt.run(client->ping());
    EXPECT_EQ(ping.error(), "not connected") << how;
    // Searching backwards from position 0 can match only at the start, so this asks for the prefix
    // and leaves the wording open.
    EXPECT_NE(rt.run(request_text(client, "test.silent", nullptr, 15)).rfind("error: ", 0), std::string::npos) << how;
  }
}

// Replaces a live connection while a request waits on it. The return value is that request's
// outcome, so the outcome of the reconnect goes out through the shared string.
Task<std::string> pending_then_reconnect(std::shared_ptr<OpenClawClient> c, std::uint16_t port, std::string token,
                                         std::shared_ptr<std::string> reconnect_result) {
  auto ex = co_await asio::this_coro::executor;
  auto waiting = asio::co_spawn(ex, request_text(c, "test.silent", nullptr, 15), asio::use_future);
  while (c->pending_count() == 0) co_await asio::post(ex, asio::use_awaitable);
  auto st = co_await c->reconnect(port, token);
  *reconnect_result = st ? "ok" : st.error();
  // Yields between looks, as in fifty_requests, so that the executor can run the waiting request
  // to its end.
  while (waiting.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    co_await asio::post(ex, asio::use_awaitable);
  }
  co_return waiting.get();
}

TEST(ClientConnection, ReconnectAfterRestartKeepsSubscribersAndFailsPending) {
  test::TestRuntime rt;
  // Held by pointer so that the test can destroy it midway; the port is noted first for the second
  // gateway to take over.
  auto fake = std::make_unique<FakeGateway>();
  auto port = fake->port();
  auto client = rt.run(must_connect(options_for(*fake, "node", manual_clock(), {"a"})));
  auto rx = client->subscribe();
  EXPECT_TRUE(rt.run(client->notify("chat.abort", {{"runId", "r"}})));

  // The gateway restarts on the same port with a new token.
  fake.reset();
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The client learns of the loss on its own executor, so the test has to wait for it.
  while (client->is_connected() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(client->is_connected());
  FakeGateway second("fedcba9876543210fedcba9876543210", {}, port);
  // A refused reconnect must leave the client disconnected but still usable for the next attempt.
  EXPECT_EQ(rt.run(client->reconnect(port, "0000")).error(),
            R"(OpenClaw reconnect rejected: Some(ProtocolError { code: "INVALID_REQUEST", message: "unauthorized: gateway token mismatch", details: None }))");
  EXPECT_FALSE(client->is_connected());
  // Set while disconnected; the list takes effect with the next connect.
  rt.run(client->set_commands({"a", "b"}));

  EXPECT_TRUE(rt.run(client->reconnect(port, second.token())));
  EXPECT_TRUE(client->is_connected());
  // A request waiting on the live socket fails at once when the record moves.
  auto result = std::make_shared<std::string>();
  EXPECT_EQ(rt.run(pending_then_reconnect(client, port, second.token(), result)),
            "error: OpenClaw response channel dropped for 'test.silent'");
  EXPECT_EQ(*result, "ok");
  EXPECT_TRUE(client->is_connected());
  // Entry 0 is the refused attempt with "0000", entry 1 the reconnect that followed and entry 2
  // the one made over a live connection. The new commands must therefore last beyond the first
  // use.
  auto sent = json::parse(second.control().state()["connects"][2]["text"].get<std::string>());
  EXPECT_EQ(sent["params"]["commands"], json({"a", "b"}));
  EXPECT_EQ(sent["params"]["auth"]["token"], second.token());

  second.send({{"cmd", "event"}, {"event", "tick"}, {"payload", {{"n", 1}}}});
  // The subscribers heard that the first gateway's connection closed, once,
  // and then the new gateway's events.
  auto got = rt.run(drain(rx, 2));
  // The later reconnect over a live connection adds no second closing event, or it would stand
  // here in place of the tick.
  EXPECT_EQ(got[0].value->event, kConnectionClosedEvent);
  EXPECT_EQ(got[1].value->event, "tick");
  EXPECT_EQ(rt.run(request_text(client, "test.echo", {{"payload", 7}}, 15)), "7");
}

}  // namespace
}  // namespace kelo::openclaw
