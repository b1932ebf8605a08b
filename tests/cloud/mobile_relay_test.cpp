/*
 * Checks the phone relay's client, from the reading of single frames up to a live connection. The
 * first tests call the frame reader, the rate limiter and the device file functions directly. The
 * later ones start the relay task through PhoneRig against a FakeRelay and compare what it sends
 * back; on a connection that opens, frame 0 is the hello and answers follow from 1. Answers arrive
 * on their own time, so a test waits for a number of frames or log lines before it reads them.
 * Pings, retries and rate windows follow the rig's clock, which moves only when a test advances
 * it.
 */
#include "relay_rig.hpp"

#include "core/base64.hpp"
#include "support/async.hpp"
#include "models/cloud.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

namespace kelo::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Log target of the relay task. The captures below are made before the relay starts, so its first
// lines are not lost.
const char* kRelayLog = "kelo_lib::cloud::mobile_relay";

// Parses the i-th frame the relay received. at() throws when that frame has not arrived, so
// wait_frames() must come first.
json frame(std::size_t i, const FakeRelay& relay) { return json::parse(relay.frames().at(i)); }

// The line between Ignore and Invalid is whether there is something to answer: a readable request
// id, or a well-formed object that names a command. Other unusable frames are dropped with a
// reason for the log.
TEST(RelayFrames, InboundTable) {
  using K = cloud::Inbound::Kind;
  const std::string cmd_error = "invalid_frame: cmd must be a non-empty string";
  const std::string params_error = "invalid_frame: params must be an object";
  const std::string req_id_error = "invalid_frame: req_id must be a non-empty string or a number";
  // The expected req_id is JSON and not a string, because a numeric id must come back as a number.
  // The last two fields matter for commands only.
  struct Case {
    std::string payload;
    K kind;
    json req_id;          // Command, Invalid
    std::string problem;  // Invalid: the answer's error
    json params = nullptr;
    std::string client = {};
  };
  // In text that does not parse, the request id is still looked for, but only at the top level,
  // and a cut-off or empty one does not count. The type is matched by exact case, so PING is no
  // ping and the frame is read as a command. Missing params become an empty object while an
  // explicit null stays null, and a client_id that is not a string becomes "default". The largest
  // id is 2^64 - 1, which would lose digits if it went through a double.
  const std::vector<Case> cases = {
      // Nothing to answer to.
      {"not json", K::Ignore, "", ""},
      {R"({"type": "welcome"})", K::Ignore, "", ""},  // no command, no id
      {"\xff\xfe", K::Ignore, "", ""},
      {"[1,2]", K::Ignore, "", ""},
      {R"({"params": {"req_id": "n"}, "cmd": "x",)", K::Ignore, "", ""},  // only a nested req_id
      {R"({"cmd": "x", "req_id": "cut)", K::Ignore, "", ""},
      {R"({"cmd": "x", "req_id": "",)", K::Ignore, "", ""},
      // Pings and commands.
      {R"({"type": "ping", "req_id": "1", "cmd": "agent_status"})", K::Ping, "", ""},
      {R"({"type": "PING", "req_id": "1", "cmd": "c"})", K::Command, "1", "", json::object(), "default"},
      {R"({"req_id": "1", "cmd": "c", "params": null, "client_id": "p"})", K::Command, "1", "", nullptr, "p"},
      {R"({"req_id": "1", "cmd": "c", "params": {"a": 1}, "client_id": 5})", K::Command, "1", "", json{{"a", 1}},
       "default"},
      // A numeric id is kept as the number it is, however it is written.
      {R"({"req_id": 7, "cmd": "agent_status"})", K::Command, 7, "", json::object(), "default"},
      {R"({"req_id": -3, "cmd": "c"})", K::Command, -3, "", json::object(), "default"},
      {R"({"req_id": 18446744073709551615, "cmd": "c"})", K::Command, json(18446744073709551615ull), "",
       json::object(), "default"},
      {R"({"req_id": 0.5, "cmd": "c"})", K::Command, 0.5, "", json::object(), "default"},
      // A command whose id is missing or unusable is told so, under a null id.
      {R"({"req_id": "", "cmd": "x"})", K::Invalid, nullptr, req_id_error},
      {R"({"cmd": "agent_status"})", K::Invalid, nullptr, req_id_error},
      {R"({"req_id": true, "cmd": "x"})", K::Invalid, nullptr, req_id_error},
      {R"({"req_id": null, "cmd": "x"})", K::Invalid, nullptr, req_id_error},
      {R"({"req_id": ["7"], "cmd": "x"})", K::Invalid, nullptr, req_id_error},
      // Malformed, but whom to answer is known.
      {R"({"req_id": "7", "cmd": 3})", K::Invalid, "7", cmd_error},
      {R"({"req_id": 7, "cmd": 3})", K::Invalid, 7, cmd_error},
      {R"({"cmd": "x", "req_id": 5,)", K::Invalid, 5, "invalid_frame: not JSON"},
      {R"({"req_id": "7"})", K::Invalid, "7", cmd_error},
      {R"({"req_id": "7", "cmd": ""})", K::Invalid, "7", cmd_error},
      {R"({"req_id": "7", "cmd": ["agent_status"]})", K::Invalid, "7", cmd_error},
      {R"({"req_id": "1", "cmd": "c", "params": [1]})", K::Invalid, "1", params_error},
      {R"({"req_id": "1", "cmd": "run_task", "params": "go"})", K::Invalid, "1", params_error},
      {R"({"req_id": "t", "cmd": "agent_status",)", K::Invalid, "t", "invalid_frame: not JSON"},
      {R"({"cmd": "x", "params": {"req_id": "no"}, "req_id": "yes" "oops"})", K::Invalid, "yes",
       "invalid_frame: not JSON"},
      {"{\"req_id\": \"u\\u00e9\", \"cmd\": \"x\", \"params\": {\"a\": \"\xff\"}}", K::Invalid, "u\xc3\xa9",
       "invalid_frame: not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto in = cloud::read_inbound(c.payload);
    EXPECT_EQ(in.kind, c.kind);
    // Only the fields that matter for the kind are compared; the table's other values are fillers.
    if (c.kind == K::Command || c.kind == K::Invalid) EXPECT_EQ(in.command.req_id, c.req_id);
    if (c.kind == K::Invalid) EXPECT_EQ(in.problem, c.problem);
    if (c.kind == K::Ignore) EXPECT_FALSE(in.problem.empty());  // what the log says
    if (c.kind == K::Command) {
      EXPECT_EQ(in.command.params, c.params);
      EXPECT_EQ(in.command.client_id, c.client);
    }
  }
  // The frames are compared as text: compact, with sorted members, and with the id in its own
  // type, so "9" and 9 stay different.
  EXPECT_EQ(cloud::reply_frame(json{{"b", 1}, {"a", 2}}, "9"), R"({"data":{"a":2,"b":1},"error":null,"req_id":"9"})");
  EXPECT_EQ(cloud::refusal_frame("9"), R"({"data":null,"error":"rate_limit_exceeded","req_id":"9"})");
  EXPECT_EQ(cloud::reply_frame(json{{"a", 1}}, 9), R"({"data":{"a":1},"error":null,"req_id":9})");
  EXPECT_EQ(cloud::refusal_frame(9), R"({"data":null,"error":"rate_limit_exceeded","req_id":9})");
}

TEST(RelayFrames, OversizedIsAnsweredOnlyWhenItsHeadNamesTheRequest) {
  // The padding alone fills the window that is searched, so the id behind it lies outside.
  const std::string late = R"({"cmd":"x","params":")" + std::string(cloud::kReqIdWindowBytes, 'a') + R"(","req_id":"late"})";
  // The first argument is only the head that was kept, cut off inside a string; the second is the
  // size of the whole frame. 20971520 is 20 * 1024 * 1024 and the limit is 16 * 1024 * 1024.
  auto found = cloud::read_oversized(R"({"req_id":"big","cmd":"run_task","params":{"instruction":"aaaa)", 20'971'520);
  EXPECT_EQ(found.kind, cloud::Inbound::Kind::Invalid);
  EXPECT_EQ(found.command.req_id, "big");
  EXPECT_EQ(found.problem, "frame_too_large: 20971520 bytes, the limit is 16777216");
  // The request id is looked for in the head only, however much was kept.
  EXPECT_EQ(cloud::find_req_id(late), "late");
  // find_req_id() has no window of its own, as the line above shows. read_oversized() applies it,
  // even when it is given the whole text.
  auto beyond = cloud::read_oversized(late, 20'971'520);
  EXPECT_EQ(beyond.kind, cloud::Inbound::Kind::Ignore);
  EXPECT_NE(beyond.problem.find("frame_too_large"), std::string::npos);
}

TEST(RelayRateLimit, PerClientAndRelayWideWindowsStayBounded) {
  Clock::Steady::time_point t0{std::chrono::hours(1)};
  cloud::RelayRateLimiter limits;
  int accepted = 0;
  // admit() adds 1 when the command is let through and 0 when it is refused, so the 31st call from
  // the same client adds nothing.
  for (int i = 0; i < 31; ++i) accepted += limits.admit("a", t0);
  EXPECT_EQ(accepted, 30);
  EXPECT_TRUE(limits.admit("b", t0));  // another client has its own window
  // The relay as a whole takes 60 per window, whatever ids the frames invent.
  accepted = 0;
  for (int i = 0; i < 100; ++i) accepted += limits.admit("fresh-" + std::to_string(i), t0 + 1s);
  // 30 from a and one from b were let through, which leaves 29 of the 60. The refused call from a
  // took no place in the relay-wide window; otherwise only 28 would be left.
  EXPECT_EQ(accepted, 60 - 31);
  // Refused clients must not leave entries behind. With one entry for each id seen there would be
  // 102, and invented ids could make the table grow without end.
  EXPECT_LE(limits.size(), 61u);
  // A minute after the last of them, expired entries are gone.
  EXPECT_TRUE(limits.admit("a", t0 + 61s));
  EXPECT_LE(limits.size(), 2u);
  // The entry rule itself.
  cloud::RateLimitEntry e{t0, 0};
  // The first 30 calls fill the entry's window, which began at t0 and not at the first call.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(cloud::mobile_rate_limit_check(e, t0 + 59s));
  EXPECT_FALSE(cloud::mobile_rate_limit_check(e, t0 + 59s));
  // 60 s after its start the window is over. The call that finds this opens a new one and is its
  // first, so the count is 1 and not 31.
  EXPECT_TRUE(cloud::mobile_rate_limit_check(e, t0 + 60s));
  EXPECT_EQ(e.count, 1u);
}

// A usable device file is read and left alone, extra members included. An unusable one is replaced
// at once by a file with a new id, so that the device keeps that id from then on.
TEST(DeviceIdentity, FileAndName) {
  PhoneRig rig;
  cloud::CloudFiles files{rig.home, rig.protection};
  auto path = files.device_file();
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read.
  std::ofstream(path) << R"({"device_id": "abc", "x": 1})";
  EXPECT_EQ(*cloud::load_device_id(files), "abc");
  EXPECT_EQ(read_file(path), R"({"device_id": "abc", "x": 1})");
  for (const char* bad : {R"({"device_id": 5})", "not json"}) {
    std::ofstream(path) << bad;
    auto id = *cloud::load_device_id(files);
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(read_file(path), "{\n  \"device_id\": \"" + id + "\"\n}");
  }
  std::ofstream(path) << R"({"device_id": ""})";
  // An empty id is still a string, so it is taken as it is and no new one is made.
  EXPECT_EQ(*cloud::load_device_id(files), "");
  // Builds a lookup that takes the place of the process environment. It holds its own copy of the
  // map, because the parameter is gone by the time the lookup is called.
  auto env = [](std::map<std::string, std::string> m) {
    return [m](std::string_view k) -> std::optional<std::string> {
      auto it = m.find(std::string(k));
      return it == m.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
  };
  // A variable that is set but empty still wins; only an unset one passes the choice on to the
  // next. With neither set there is still some name.
  EXPECT_EQ(cloud::device_display_name(env({{"COMPUTERNAME", ""}, {"HOSTNAME", "h"}})), "");
  EXPECT_EQ(cloud::device_display_name(env({{"HOSTNAME", "h"}})), "h");
  EXPECT_FALSE(cloud::device_display_name(env({})).empty());
}

TEST(Relay, GreetsWithEscapedTokenAndAnswersFrames) {
  PhoneRig rig;
  // The characters +, / and = have a meaning of their own in a URL query and must be escaped. The
  // ~ is unreserved and stays.
  const std::string token = "a+b/c=d~e";
  FakeRelay relay(token);
  LogCapture log(kRelayLog);
  rig.start(rig.options(relay, token));
  ASSERT_TRUE(relay.wait_frames(1));
  EXPECT_EQ(relay.targets().at(0), "/desktop/relay?token=a%2Bb%2Fc%3Dd~e");
  auto hello = frame(0, relay);
  EXPECT_EQ(hello["type"], "hello");
  EXPECT_EQ(hello["device_name"], "desk-1");
  EXPECT_EQ(hello["device_id"].get<std::string>().size(), 36u);
  // No blank anywhere, so the hello is compact JSON; the device name of the rig has none either.
  EXPECT_EQ(relay.frames()[0].find(' '), std::string::npos);
  // relay_token.json holds the token, sealed.
  auto sealed = read_file(rig.home / "relay_token.json");
  // Undoes the two layers in reverse order: Base64 first, then the protection. The decoded bytes
  // are copied into a string for unprotect().
  auto opened = rig.protection->unprotect([&] {
    auto b = *base64::decode(sealed);
    return std::string(b.begin(), b.end());
  }());
  EXPECT_EQ(*opened, R"({"auth_token":"a+b/c=d~e"})");

  // Ignored frames get nothing; the next answered frame shows it.
  ASSERT_TRUE(relay.send_text("not json"));
  ASSERT_TRUE(relay.send_binary("\xff\xfe\xfd"));
  ASSERT_TRUE(relay.send_text(R"({"type": "ping", "req_id": "1", "cmd": "agent_status"})"));
  ASSERT_TRUE(relay.send_text(R"({"type": "PING", "req_id": "2", "cmd": "nope"})"));
  // A command in a binary frame is served like one in a text frame.
  ASSERT_TRUE(relay.send_binary(R"({"req_id": "3", "cmd": "agent_status"})"));
  // Five frames were sent and three of them get an answer; with the hello that makes four. An
  // answer to either of the first two would have come before the pong.
  ASSERT_TRUE(relay.wait_frames(4));
  EXPECT_EQ(relay.frames()[1], R"({"type":"pong"})");
  EXPECT_EQ(relay.frames()[2], R"({"data":{"error":"unknown_command: nope"},"error":null,"req_id":"2"})");
  EXPECT_EQ(frame(3, relay)["data"]["status"], "idle");
  // A Ping frame is answered with its payload.
  ASSERT_TRUE(relay.send_ping("abc"));
  ASSERT_TRUE(relay.wait_pongs(1));
  EXPECT_EQ(relay.pongs()[0], "abc");
  // Pings every 3 s of the relay's clock.
  rig.clock->advance(3s);
  ASSERT_TRUE(relay.wait_pings(1));
  // The token must not reach the log, neither as it is nor in the escaped form used in the URL.
  EXPECT_FALSE(log.contains(token));
  EXPECT_FALSE(log.contains("a%2Bb"));
}

// The clock is not advanced, so all 31 commands fall into one window. They name no client and
// therefore count as the same one, whose limit is 30.
TEST(Relay, ThirtyOneCommandsGetThirtyRepliesAndARefusal) {
  PhoneRig rig;
  FakeRelay relay("tok");
  rig.start(rig.options(relay));
  ASSERT_TRUE(relay.wait_frames(1));
  for (int i = 0; i < 31; ++i) {
    ASSERT_TRUE(relay.send_text(json{{"req_id", std::to_string(i)}, {"cmd", "agent_status"}}.dump()));
  }
  // The hello and 31 answers: the command over the limit is told so and not dropped.
  ASSERT_TRUE(relay.wait_frames(32));
  for (int i = 0; i < 30; ++i) EXPECT_EQ(frame(1 + i, relay)["error"], nullptr);
  EXPECT_EQ(relay.frames()[31], R"({"data":null,"error":"rate_limit_exceeded","req_id":"30"})");
}

// A webhook delivery from the service goes to the delivery handler, not the
// phone's commands, and its outcome goes back by the delivery's id; without a
// handler it is refused. Deliveries share the relay's limit as one client.
TEST(Relay, WebhookDeliveriesGoToTheirHandlerUnderTheLimit) {
  for (bool served : {false, true}) {
    SCOPED_TRACE(served ? "served" : "not served");
    PhoneRig rig;
    FakeRelay relay("tok");
    auto o = rig.options(relay);
    std::vector<json> seen;
    if (served) {
      // Records the frame as the handler got it, so that it can be compared with the one sent. The
      // list is read only after all answers are in.
      o.deliveries = [&seen](json f) -> Task<json> {
        seen.push_back(f);
        co_return json{{"status", "executed"}};
      };
    }
    rig.start(std::move(o));
    ASSERT_TRUE(relay.wait_frames(1));
    // All 31 carry the same delivery id, so single results cannot be told apart and are only
    // counted.
    const json delivery{{"type", "webhook_delivery"}, {"delivery_id", "d-1"}, {"hook_id", "h"}, {"body_b64", ""}};
    for (int i = 0; i < 31; ++i) ASSERT_TRUE(relay.send_text(delivery.dump()));
    ASSERT_TRUE(relay.wait_frames(32));
    // Checks run beside the loop, so their answers may come in any order.
    std::size_t limited = 0, answered = 0;
    for (std::size_t i = 1; i < 32; ++i) {
      auto f = json::parse(relay.frames()[i]);
      EXPECT_EQ(f["type"], "webhook_result");
      EXPECT_EQ(f["delivery_id"], "d-1");
      // Without a handler both outcomes have the status refused, so the error text has to tell the
      // limit from the missing handler.
      if (f["result"] == json({{"status", "refused"}, {"error", "rate_limit_exceeded"}})) {
        ++limited;
      } else {
        ++answered;
        EXPECT_EQ(f["result"]["status"], served ? "executed" : "refused");
      }
    }
    EXPECT_EQ(limited, 1u);
    EXPECT_EQ(answered, 30u);
    // A delivery over the limit never gets as far as the handler.
    EXPECT_EQ(seen.size(), served ? 30u : 0u);
    if (served) EXPECT_EQ(seen[0], delivery);
  }
}

// A delivery's guardian check runs beside the relay's reader: a phone
// command sent while it is judged is answered before the judgement ends.
TEST(Relay, APhoneCommandIsAnsweredWhileADeliveryIsJudged) {
  PhoneRig rig;
  FakeRelay relay("tok");
  auto o = rig.options(relay);
  // judged holds the handler back until the test lets it go, and started says that it has begun.
  // Both are shared, so they live as long as the handler that uses them.
  auto judged = std::make_shared<Notifier>();
  auto started = std::make_shared<std::atomic<bool>>(false);
  o.deliveries = [judged, started](json) -> Task<json> {
    started->store(true);
    co_await judged->wait();
    co_return json{{"status", "executed"}};
  };
  rig.start(std::move(o));
  ASSERT_TRUE(relay.wait_frames(1));
  const json delivery{{"type", "webhook_delivery"}, {"delivery_id", "d-9"}, {"hook_id", "h"}, {"body_b64", ""}};
  ASSERT_TRUE(relay.send_text(delivery.dump()));
  // The command may go out only once the handler is running. Sent earlier, it could be answered
  // before the delivery was taken up, and the test would prove nothing.
  ASSERT_TRUE(test::eventually([&] { return started->load(); }));
  ASSERT_TRUE(relay.send_text(json{{"req_id", "p1"}, {"cmd", "agent_status"}}.dump()));
  // The hello and the command's reply. The delivery is still held back here, so a reader that
  // waited for its handler would run into the timeout.
  ASSERT_TRUE(relay.wait_frames(2)) << "the phone's command waited for the judgement";
  EXPECT_EQ(frame(1, relay)["req_id"], "p1");
  EXPECT_EQ(frame(1, relay)["data"]["status"], "idle");
  // Only now can the handler finish, which is why its result is the third frame.
  judged->notify();
  ASSERT_TRUE(relay.wait_frames(3));
  EXPECT_EQ(frame(2, relay)["delivery_id"], "d-9");
  EXPECT_EQ(frame(2, relay)["result"]["status"], "executed");
}

// Sends one payload and then a good command, and returns the answers that
// came for both: whatever the payload got, then the good command's reply
// unless it is not the last. Nothing when the frames could not be sent or
// too few answers came.
struct Prober {
  FakeRelay& relay;
  // Gives each probe an id of its own, so the reply to an earlier one is not taken for it.
  int n = 0;

  // expected is the number of answers the payload itself should get. The probe's reply marks the
  // end of the wait, so even a payload that gets no answer can be checked without a fixed pause.
  std::optional<std::vector<std::string>> answers_to(const std::string& payload, bool binary, std::size_t expected) {
    // Taken before sending, so that frames from earlier calls are left out of the result.
    auto before = relay.frames().size();
    auto probe = "probe-" + std::to_string(++n);
    if (!(binary ? relay.send_binary(payload) : relay.send_text(payload)) ||
        !relay.send_text(json{{"req_id", probe}, {"cmd", "agent_status"}}.dump())) {
      ADD_FAILURE() << "no open session to send on";
      return std::nullopt;
    }
    if (!relay.wait_frames(before + expected + 1)) {
      ADD_FAILURE() << "too few answers: " << testing::PrintToString(relay.frames());
      return std::nullopt;
    }
    auto all = relay.frames();
    std::vector<std::string> got(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    auto last = json::parse(got.back());
    // The probe's reply is taken off only when it is the last frame. If a payload that should get
    // one answer gets two, the wait can end before the probe's reply arrives; both then stay in
    // the result and the caller's comparison fails.
    if (last["req_id"] == probe && last["error"].is_null() && last["data"]["status"] == "idle") got.pop_back();
    return got;
  }
};

// Counts lines, not occurrences: a line that has the piece twice adds 1.
std::size_t count_lines(const LogCapture& log, const std::string& piece) {
  std::size_t n = 0;
  for (const auto& l : log.lines()) n += l.find(piece) != std::string::npos;
  return n;
}

TEST(Relay, EveryMalformedFrameWithARequestIdIsAnsweredOnceAndTheRestLoggedOnce) {
  PhoneRig rig;
  FakeRelay relay("tok");
  LogCapture log(kRelayLog);
  rig.start(rig.options(relay));
  ASSERT_TRUE(relay.wait_frames(1));
  // A null pointer stands for the JSON null id that answers a command without a usable id. It is
  // converted by hand, since a JSON string cannot be built from a null pointer.
  auto err = [](const char* req_id, const char* text) {
    return json{{"data", nullptr}, {"error", text}, {"req_id", req_id ? json(req_id) : json(nullptr)}}.dump();
  };
  const char* cmd_error = "invalid_frame: cmd must be a non-empty string";
  const char* params_error = "invalid_frame: params must be an object";
  const char* req_id_error = "invalid_frame: req_id must be a non-empty string or a number";
  struct Case {
    std::string payload;
    bool binary;
    std::optional<std::string> answer;  // none: dropped and logged
  };
  // An unknown command and a missing instruction are not frame errors: the frame was read, so the
  // error sits in data and the outer one is null. Frame errors are the other way round.
  const std::vector<Case> cases = {
      {R"({"req_id":"a","cmd":3})", false, err("a", cmd_error)},
      {R"({"req_id":"b"})", false, err("b", cmd_error)},
      {R"({"req_id":"c","cmd":""})", false, err("c", cmd_error)},
      {R"({"req_id":"d","cmd":{"name":"agent_status"}})", false, err("d", cmd_error)},
      {R"({"req_id":"e","cmd":"agent_status","params":"x"})", false, err("e", params_error)},
      {R"({"req_id":"f","cmd":"run_task","params":[{"instruction":"go"}]})", false, err("f", params_error)},
      {R"({"req_id":"g","cmd":"agent_status",)", false, err("g", "invalid_frame: not JSON")},
      {"{\"req_id\":\"h\",\"cmd\":\"agent_status\",\"params\":{\"x\":\"\xff\"}}", true, err("h", "invalid_frame: not valid UTF-8")},
      {R"({"req_id":"i","cmd":"nope"})", false, R"({"data":{"error":"unknown_command: nope"},"error":null,"req_id":"i"})"},
      {R"({"req_id":"j","cmd":"run_task","params":null})", false,
       R"({"data":{"error":"instruction required"},"error":null,"req_id":"j"})"},
      {R"({"req_id":7,"cmd":"nope"})", false, R"({"data":{"error":"unknown_command: nope"},"error":null,"req_id":7})"},
      {R"({"req_id":7,"cmd":3})", false, R"({"data":null,"error":")" + std::string(cmd_error) + R"(","req_id":7})"},
      {R"({"req_id":"","cmd":"agent_status"})", false, err(nullptr, req_id_error)},
      {R"({"req_id":false,"cmd":"agent_status"})", false, err(nullptr, req_id_error)},
      {R"({"cmd":"agent_status"})", false, err(nullptr, req_id_error)},
      {R"({"type":"welcome"})", false, std::nullopt},
      {R"({"params":{"req_id":"k"},"cmd":"agent_status")", false, std::nullopt},
      {"[\"agent_status\"]", false, std::nullopt},
      {"\xff\xfe\xfd", true, std::nullopt},
  };
  // The clock stands still, so all rows share one rate window. Each of the 19 rows needs a command
  // for its probe and three more rows are commands themselves, at least 22 of the client's 30.
  // Many more rows would run into the limit.
  Prober prober{relay};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // Counted before the payload is sent, so the difference belongs to this row alone.
    auto drops = count_lines(log, "[MobileRelay] dropped a frame");
    auto got = prober.answers_to(c.payload, c.binary, c.answer ? 1 : 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.answer ? std::vector<std::string>{*c.answer} : std::vector<std::string>{});
    // The probe's reply is in, so this frame's line would be too.
    EXPECT_EQ(count_lines(log, "[MobileRelay] dropped a frame"), drops + (c.answer ? 0 : 1));
  }
  // One session from start to end: no malformed frame made the client hang up and connect again.
  EXPECT_EQ(relay.sessions(), 1u);
  EXPECT_EQ(relay.sessions_ended(), 0u);
}

TEST(Relay, OversizedFrameIsAnsweredOrLoggedAndTheConnectionStays) {
  PhoneRig rig;
  FakeRelay relay("tok");
  LogCapture log(kRelayLog);
  rig.start(rig.options(relay));
  ASSERT_TRUE(relay.wait_frames(1));
  const std::size_t limit = cloud::kMaxInboundBytes;
  // A command of exactly `size` bytes whose params pad it out; `req_id_last`
  // puts the request id after the padding.
  auto padded = [](std::size_t size, const std::string& req_id, bool req_id_last) {
    std::string head = req_id_last ? R"({"cmd":"agent_status","params":{"pad":")"
                                   : R"({"req_id":")" + req_id + R"(","cmd":"agent_status","params":{"pad":")";
    std::string tail = req_id_last ? R"("},"req_id":")" + req_id + R"("})" : R"("}})";
    // The size must not be smaller than head and tail together, or the unsigned subtraction would
    // wrap to a huge length.
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
  };
  const std::size_t twenty_mb = 20 * 1024 * 1024;
  // TooLarge is answered with an error, Dropped gets no answer but one log line, and Served is
  // handled like any other command.
  enum class Outcome { TooLarge, Dropped, Served };
  struct Case {
    std::string name;
    std::size_t size;
    std::string req_id;
    bool req_id_last;
    Outcome outcome;
  };
  // The last two rows fix the edge: 16777216 bytes are served and one more is too large. The first
  // two differ only in where the request id stands, which decides between an answer and a log
  // line.
  const std::vector<Case> cases = {
      {"20 MB, request id first", twenty_mb, "big", false, Outcome::TooLarge},
      {"20 MB, request id after the padding", twenty_mb, "late", true, Outcome::Dropped},
      {"one byte over", limit + 1, "over", false, Outcome::TooLarge},
      {"at the limit", limit, "edge", false, Outcome::Served},
  };
  Prober prober{relay};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto drops = count_lines(log, "[MobileRelay] dropped a frame");
    // A dropped frame is expected to add no answer of its own, so only the probe's reply is waited
    // for.
    auto got = prober.answers_to(padded(c.size, c.req_id, c.req_id_last), false, c.outcome == Outcome::Dropped ? 0 : 1);
    ASSERT_TRUE(got);
    EXPECT_EQ(count_lines(log, "[MobileRelay] dropped a frame"), drops + (c.outcome == Outcome::Dropped ? 1 : 0));
    if (c.outcome == Outcome::Dropped) {
      EXPECT_EQ(*got, std::vector<std::string>{});
      continue;
    }
    ASSERT_EQ(got->size(), 1u) << testing::PrintToString(*got);
    auto answer = json::parse(got->front());
    EXPECT_EQ(answer["req_id"], c.req_id);
    if (c.outcome == Outcome::TooLarge) {
      EXPECT_EQ(answer["data"], nullptr);
      // The size named is that of the whole frame, although only its head is searched for the id.
      EXPECT_EQ(answer["error"], "frame_too_large: " + std::to_string(c.size) + " bytes, the limit is 16777216");
    } else {
      EXPECT_EQ(answer["error"], nullptr);
      EXPECT_EQ(answer["data"]["status"], "idle");
    }
  }
  // All on the first connection: none closed, none made again.
  EXPECT_EQ(relay.connections(), 1u);
  EXPECT_EQ(relay.sessions(), 1u);
  EXPECT_EQ(relay.sessions_ended(), 0u);
  EXPECT_FALSE(log.contains("connection error"));
}

TEST(Relay, BackoffDoublesToThirtyAndAcceptThenCloseBacksOff) {
  PhoneRig rig;
  LogCapture log(kRelayLog);
  auto relay = std::make_unique<FakeRelay>("tok");
  // Taken while the relay is still up, so the options point at an address where nothing answers
  // after the stop.
  auto options = rig.options(*relay);
  relay->stop();  // nothing listens there now
  rig.start(options);
  // The wait doubles up to 16 s. The next step would be 32 and is held at 30 from then on.
  const std::vector<int> waits = {1, 2, 4, 8, 16, 30, 30};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    ASSERT_TRUE(wait_lines(log, "— retrying in ", i + 1)) << i;
    // The newest line is this retry's own: the task now sleeps on the rig's clock and logs nothing
    // until it is advanced.
    EXPECT_NE(log.lines().back().find("retrying in " + std::to_string(waits[i]) + "s"), std::string::npos)
        << log.lines().back();
    // Moves the clock by 1.25 times the logged wait and one millisecond more, so 4 s becomes 5001
    // ms. That makes the next attempt due, and its failure writes the line the next round waits
    // for.
    rig.advance(std::chrono::milliseconds(waits[i] * 1250 + 1));
  }
  rig.stop();

  PhoneRig second;
  LogCapture log2(kRelayLog);
  FakeRelay closing("tok");
  // Here the connection succeeds and is closed at once. That must not reset the wait, or the
  // client would reconnect to such a service every second.
  closing.set_mode(FakeRelay::Mode::AcceptThenClose);
  second.start(second.options(closing));
  ASSERT_TRUE(wait_lines(log2, "— retrying in 1s", 1));
  second.advance(1250ms + 1ms);
  ASSERT_TRUE(wait_lines(log2, "— retrying in 2s", 1));
  EXPECT_FALSE(log2.contains("reconnecting immediately"));
  // The first session and the one after the 1 s wait; the retry after 2 s is not due yet.
  EXPECT_EQ(closing.sessions(), 2u);
}

TEST(Relay, RefusedHandshakeAndStallAreErrors) {
  PhoneRig rig;
  LogCapture log(kRelayLog);
  FakeRelay relay("other-token");
  // The fake relay expects another token, so it turns the handshake down and no session opens.
  rig.start(rig.options(relay, "tok"));
  ASSERT_TRUE(wait_lines(log, "[MobileRelay] connection error: ", 1));
  EXPECT_EQ(relay.sessions(), 0u);
  rig.stop();

  PhoneRig stalled;
  LogCapture log2(kRelayLog);
  FakeRelay stall("tok");
  stall.set_mode(FakeRelay::Mode::Stall);
  auto o = stalled.options(stall);
  // A stalled relay never refuses, so the error can come only from this timeout. It is kept short
  // for the test.
  o.handshake_timeout = 1s;
  stalled.start(o);
  ASSERT_TRUE(wait_lines(log2, "[MobileRelay] connection error: ", 1));
}

TEST(Relay, SignOutStopsIt) {
  PhoneRig rig;
  LogCapture log(kRelayLog);
  FakeRelay relay("tok");
  // The cell is put together by hand and gets the rig's slot, so that ending the session reaches
  // the relay which the rig has started.
  auto cell = std::make_shared<cloud::CloudCell>();
  cell->relay = rig.slot;
  cell->state.files = {rig.home, rig.protection};
  cell->state.auth_token = "tok";
  cell->state.authenticated = true;
  rig.start(rig.options(relay));
  ASSERT_TRUE(relay.wait_frames(1));
  // The cell is passed as a parameter and not captured, so the coroutine holds its own reference
  // for as long as it runs.
  auto out = [](std::shared_ptr<cloud::CloudCell> c) -> Task<void> {
    auto g = co_await c->mutex.lock();
    // The lock must be held when the session is ended, and the guard is moved in, so this
    // coroutine no longer owns it.
    co_await cloud::end_cloud_session(*c, std::move(g));
  };
  rig.rt.run(out(cell));
  EXPECT_FALSE(cell->state.authenticated);
  EXPECT_FALSE(std::filesystem::exists(rig.home / "relay_token.json"));
  EXPECT_TRUE(log.contains("[MobileRelay] relay task stopped"));
  EXPECT_FALSE(rig.slot->stop);
  // The connection goes and no new one comes, whatever time passes.
  rig.clock->advance(120s);
  // The send may fail or still go through on a closing connection, and both are fine. It is wrong
  // only when the command is sent and a second frame comes back. The clock was moved 120 s, well
  // past the longest retry wait of 30 s.
  EXPECT_FALSE(relay.send_text(R"({"req_id": "1", "cmd": "agent_status"})") && relay.wait_frames(2, 2s));
  EXPECT_EQ(relay.connections(), 1u);
}

TEST(Relay, SecondStartKeepsTheFirst) {
  PhoneRig rig;
  FakeRelay relay("first");
  LogCapture log(kRelayLog);
  rig.start(rig.options(relay, "first"));
  // While a relay runs, another start is ignored, even with a different token: the one connection
  // made is the first one's.
  rig.start(rig.options(relay, "second"));
  ASSERT_TRUE(relay.wait_frames(1));
  EXPECT_TRUE(wait_lines(log, "[MobileRelay] starting relay task", 1));
  std::size_t starts = 0;
  for (const auto& l : log.lines()) starts += l.find("starting relay task") != std::string::npos;
  EXPECT_EQ(starts, 1u);
  EXPECT_EQ(relay.targets().size(), 1u);
  rig.stop();
  // Stopping is harmless when nothing runs, and it must not log a second stop.
  rig.stop();  // nothing running: no line
  std::size_t stops = 0;
  for (const auto& l : log.lines()) stops += l.find("relay task stopped") != std::string::npos;
  EXPECT_EQ(stops, 1u);
}

TEST(RelayTls, TrustsTheConfiguredCaAndChecksTheHost) {
  struct Case {
    const char* cert_host;
    bool self_signed;
    bool connects;
  };
  // Each refused row breaks one condition: the first has the right host but is self-signed, the
  // second has the wrong host. The last row meets both and connects.
  for (const auto& c : std::vector<Case>{{"localhost", true, false},
                                         {"other.example", false, false},
                                         {"localhost", false, true}}) {
    SCOPED_TRACE(std::string(c.cert_host) + (c.self_signed ? " self-signed" : ""));
    PhoneRig rig;
    LogCapture log(kRelayLog);
    auto certs = make_test_certs(c.cert_host, c.self_signed);
    auto ca = rig.dir.path() / "ca.pem";
    std::ofstream(ca) << certs.ca_pem;
    FakeRelay relay("tok", certs.server_chain_pem, certs.server_key_pem);
    auto o = rig.options(relay);
    // The address uses the name and not a number, because the certificate's host is checked
    // against it.
    o.url = relay.url("localhost");
    // The CA is handed over as a path, so the file is written before the relay starts.
    o.ca_file = ca.string();
    rig.start(o);
    if (c.connects) {
      EXPECT_TRUE(relay.wait_frames(1));
    } else {
      ASSERT_TRUE(wait_lines(log, "[MobileRelay] connection error: ", 1)) << testing::PrintToString(log.lines());
      // No session was opened, so the connection failed before the relay could accept it.
      EXPECT_EQ(relay.sessions(), 0u);
    }
  }
}

}  // namespace
}  // namespace kelo::test
