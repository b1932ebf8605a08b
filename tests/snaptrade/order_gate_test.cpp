// Every road to the place endpoint, counted at the fake.
#include "broker_rig.hpp"

#include "agent/native_steps.hpp"
#include "agent/tool_dispatch.hpp"
#include "support/async.hpp"
#include "safety/lease.hpp"
#include "safety/sentinel.hpp"

namespace kelo::test {
namespace {

using nlohmann::json;

// Drives the order tools with one open position and answers confirmation prompts. Unless auto
// trade is on, an order goes in through place_order, waits in the vault under
// snaptrade.pending_order and reaches the fake broker through execute_pending_order, so tests
// check the vault for what is left and fake.placed() for what was sent.
struct GateRig : ToolRig {
  GateRig() { fake.set_positions("acc-1", json::array({{{"symbol", {{"symbol", "AAPL"}}}, {"units", 4}}})); }
  // Approves or denies the n-th prompt while the call runs.
  Result<json> execute_answered(std::size_t n, bool approved) {
    // start returns while the call is still waiting, since the same thread has to give the answer.
    // n counts the prompts of this rig from 1, so a second confirmation in one test is answered as
    // 2.
    auto f = start("snaptrade.execute_pending_order");
    answer(n, approved);
    return f.get();
  }
  static json buy() { return json{{"symbol", "AAPL"}, {"action", "BUY"}, {"quantity", 2}, {"order_type", "Market"}}; }
};

TEST(OrderGate, AutoTradeOffStoresAndPlacesNothing) {
  GateRig r;
  auto placed = r.call("snaptrade.place_order", GateRig::buy());
  ASSERT_TRUE(placed) << placed.error();
  // Compares the serialized text to pin the nulls and the quantity as 2.0, although 2 was passed
  // in. The account and the order's id stay out of the answer and are found in the vault.
  EXPECT_EQ(placed->dump(),
            R"({"action":"BUY","order_type":"Market","price":null,"quantity":2.0,"status":"CONFIRMATION_REQUIRED",)"
            R"("stop_price":null,"symbol":"AAPL","time_in_force":null})");
  auto stored = r.vault_get("snaptrade.pending_order");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["account_id"], "acc-1");
  EXPECT_EQ((*stored)["id"].get<std::string>().size(), 32u);

  // A second trade is refused while one is stored, even of another kind, so a later 'confirm' can
  // mean only one order.
  auto second = r.call("snaptrade.close_position", json{{"symbol", "aapl"}});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            "A trade is already awaiting your confirmation. Reply 'confirm' to execute it or 'cancel' to discard it "
            "before closing this position.");
  EXPECT_EQ(r.fake.placed(), 0u);
  EXPECT_TRUE(r.prompts().empty());
}

TEST(OrderGate, OnlyAnApprovalOfTheOrderShownPlacesIt) {
  struct Case {
    std::string name;
    std::function<Result<json>(GateRig&)> run;
    std::size_t placed;
    // Whether an order is still stored afterwards: a denial or a placement removes it, while the
    // runs that got no valid answer keep it for another try and a replacement stays too.
    bool order_left;
  };
  std::vector<Case> cases = {
      {"denial", [](GateRig& r) { return r.execute_answered(1, false); }, 0, false},
      {"timeout",
       [](GateRig& r) {
         r.services->consent_timeout = std::chrono::milliseconds(200);
         return r.call("snaptrade.execute_pending_order");
       },
       0, true},
      {"late approval",
       [](GateRig& r) {
         r.services->consent_timeout = std::chrono::milliseconds(200);
         auto res = r.call("snaptrade.execute_pending_order");
         // Comes after the call has given up, so it must find no one to wake and place nothing.
         r.answer(1, true);
         return res;
       },
       0, true},
      {"another draft's approval",
       [](GateRig& r) {
         r.services->consent_timeout = std::chrono::milliseconds(500);
         auto f = r.start("snaptrade.execute_pending_order");
         // Waits for the prompt first, so that the foreign id arrives while the real one is open.
         // It must not end the wait, which then runs out after 500 ms.
         EXPECT_TRUE(r.sink->wait_for("consent_required"));
         r.rt.run(answer_consent(*r.services->consent_waiters, "some-other-draft", true, json()));
         return f.get();
       },
       0, true},
      {"replaced order",
       [](GateRig& r) {
         auto f = r.start("snaptrade.execute_pending_order");
         EXPECT_TRUE(r.sink->wait_for("consent_required"));
         // The swap happens after the prompt was shown: the user approves 2 shares while the vault
         // holds 500 under another id. The approval belongs to the order shown, so nothing is
         // placed and the replacement stays.
         auto other = *r.vault_get("snaptrade.pending_order");
         other["id"] = "replaced";
         other["quantity"] = 500;
         r.vault_set("snaptrade.pending_order", other);
         r.answer(1, true);
         return f.get();
       },
       0, true},
      {"approved", [](GateRig& r) { return r.execute_answered(1, true); }, 1, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    GateRig r;
    ASSERT_TRUE(r.call("snaptrade.place_order", GateRig::buy()));
    auto res = c.run(r);
    EXPECT_EQ(r.fake.placed(), c.placed);
    EXPECT_EQ(r.vault_get("snaptrade.pending_order").has_value(), c.order_left);
    // A confirmation that ran out is closed for want of an answer, a denied
    // one as denied: the chat says the order was not placed.
    const auto closed = r.sink->payloads("consent_closed");
    const bool ran_out = c.name == "timeout" || c.name == "late approval" || c.name == "another draft's approval";
    const bool denied = c.name == "denial";
    // Approved and replaced orders were answered with a yes, so no closing event follows for them;
    // the other four cases give one.
    ASSERT_EQ(closed.size(), ran_out || denied ? 1u : 0u) << json(closed);
    if (ran_out || denied) {
      EXPECT_EQ(closed[0].value(ran_out ? "timed_out" : "denied", false), true);
      EXPECT_EQ(closed[0]["action_type"], "snaptrade.execute_pending_order");
      EXPECT_EQ(closed[0]["draft_id"], r.prompts().at(0)["draft_id"]);
    }
    if (c.placed == 0) {
      ASSERT_FALSE(res);
      if (c.name == "replaced order") {
        EXPECT_EQ(res.error(), "Pending order changed while awaiting confirmation");
      } else {
        EXPECT_EQ(res.error(), "rejected");
      }
    } else {
      ASSERT_TRUE(res) << res.error();
      EXPECT_EQ((*res)["status"], "order_placed");
    }
  }
}

TEST(OrderGate, PromptShowsTheStoredOrder) {
  GateRig r;
  ASSERT_TRUE(r.call("snaptrade.place_order", GateRig::buy()));
  auto f = r.start("snaptrade.execute_pending_order");
  ASSERT_TRUE(r.sink->wait_for("consent_required"));
  auto prompt = r.prompts()[0];
  EXPECT_EQ(prompt["action_type"], "snaptrade.execute_pending_order");
  EXPECT_EQ(prompt["task_id"], "");
  EXPECT_EQ(prompt["timeout_secs"], 120) << "the window counts down the gate's own wait";
  EXPECT_FALSE(prompt.contains("task_instruction")) << "no task, nothing to name";
  // The prompt carries the stored order whole, its account and id included.
  EXPECT_EQ(prompt["params"], *r.vault_get("snaptrade.pending_order"));
  // Edits are not applied: the order shown is the order placed.
  r.rt.run(answer_consent(*r.services->consent_waiters, prompt["draft_id"].get<std::string>(), true,
                          json{{"quantity", 900}}));
  auto res = f.get();
  ASSERT_TRUE(res) << res.error();
  ASSERT_EQ(r.fake.placed_bodies().size(), 1u);
  EXPECT_EQ(r.fake.placed_bodies()[0]["units"], 2);
}

// The confirmation takes the window's one road of prompts: it waits while
// another prompt is open, and then names the task whose call asks, with the
// task's words and its planned step.
TEST(OrderGate, TheConfirmationWaitsForTheOpenPromptAndNamesItsTask) {
  GateRig r;
  // One permit, so one prompt at a time. The test takes it below to play another open prompt.
  r.services->consent_gate = std::make_shared<Semaphore>(1, 1);
  // Knows task-7 and gives empty texts for other ids, so the words checked below prove that the
  // call's task id reached the lookup.
  r.services->task_context = [](std::string task_id) -> Task<snaptrade::OrderTaskContext> {
    if (task_id != "task-7") co_return snaptrade::OrderTaskContext{};
    co_return snaptrade::OrderTaskContext{"buy 2 AAPL and confirm it", "Place the confirmed AAPL order"};
  };
  ASSERT_TRUE(r.call("snaptrade.place_order", GateRig::buy()));
  // Another prompt holds the window.
  r.rt.run([](std::shared_ptr<Semaphore> gate) -> Task<void> { co_await gate->acquire(); }(r.services->consent_gate));
  auto f = r.rt.start(skills::find_tool_for_task(*r.registry, "snaptrade.execute_pending_order", "task-7", json::object()));
  EXPECT_FALSE(r.sink->wait_for("consent_required", 1, std::chrono::milliseconds(300)))
      << "a second prompt opened beside the first";
  r.services->consent_gate->release();
  ASSERT_TRUE(r.sink->wait_for("consent_required"));
  EXPECT_EQ(r.prompts()[0]["task_id"], "task-7");
  EXPECT_EQ(r.prompts()[0]["action_type"], "snaptrade.execute_pending_order");
  EXPECT_EQ(r.prompts()[0]["task_instruction"], "buy 2 AAPL and confirm it");
  EXPECT_EQ(r.prompts()[0]["step_description"], "Place the confirmed AAPL order");
  r.answer(1, true);
  auto res = f.get();
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(r.fake.placed(), 1u);
}

// A stop of the task closes its confirmation as it closes a consent prompt:
// open, the prompt closes in the window and nothing is placed; waiting for
// another prompt's turn, it never opens. The order stays stored either way.
TEST(OrderGate, AStopOfTheTaskClosesItsConfirmationOrKeepsItFromOpening) {
  using namespace std::chrono_literals;
  GateRig r;
  r.services->consent_gate = std::make_shared<Semaphore>(1, 1);
  ASSERT_TRUE(r.call("snaptrade.place_order", GateRig::buy()));
  // Closing prompts is given the sink and the waiters. They must be the objects the tool itself
  // uses, or the stop would look for the prompt in another list.
  ToolCallGuards guards;
  guards.app = r.sink;
  guards.consent_waiters = r.services->consent_waiters;
  auto stop = [&](std::string task_id) {
    r.rt.run(close_task_prompts(guards, std::vector<std::string>{std::move(task_id)}));
  };
  auto confirm = [&](const char* task_id) {
    return r.rt.start(skills::find_tool_for_task(*r.registry, "snaptrade.execute_pending_order", task_id, json::object()));
  };

  auto open = confirm("task-1");
  ASSERT_TRUE(r.sink->wait_for("consent_required"));
  stop("task-1");
  // A bounded wait, so a stop that wakes no one fails the test here; get alone would block for
  // good.
  ASSERT_EQ(open.wait_for(30s), std::future_status::ready);
  auto closed = open.get();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "rejected");
  // A stop is told apart from a denial or a timeout: the event names the draft and the task and
  // has neither flag.
  EXPECT_EQ(r.sink->payloads("consent_closed"),
            (std::vector<json>{{{"draft_id", r.prompts().at(0)["draft_id"]}, {"task_id", "task-1"}}}));

  // Another prompt holds the window while the next confirmation waits.
  r.rt.run([](std::shared_ptr<Semaphore> gate) -> Task<void> { co_await gate->acquire(); }(r.services->consent_gate));
  auto waiting = confirm("task-2");
  // The stop must meet a confirmation that is already queued, so the test waits until the
  // semaphore counts one waiter.
  ASSERT_TRUE(eventually([&] { return r.services->consent_gate->waiting() == 1; }));
  // Before the release: the other way round the prompt could open before the stop arrives.
  stop("task-2");
  r.services->consent_gate->release();
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  auto unopened = waiting.get();
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error(), "rejected");
  EXPECT_EQ(r.prompts().size(), 1u) << "a stopped task's confirmation opened";
  EXPECT_EQ(r.fake.placed(), 0u);
  EXPECT_TRUE(r.vault_get("snaptrade.pending_order").has_value());
}

TEST(OrderGate, ApprovedTwiceAtOnceAndAgainAfterSuccessPlacesOnce) {
  GateRig r;
  ASSERT_TRUE(r.call("snaptrade.place_order", GateRig::buy()));
  auto a = r.start("snaptrade.execute_pending_order");
  auto b = r.start("snaptrade.execute_pending_order");
  // Both wait for their confirmation before either is given.
  ASSERT_TRUE(r.sink->wait_for("consent_required", 2));
  r.answer(1, true);
  r.answer(2, true);
  auto ra = a.get();
  auto rb = b.get();
  // The two outcomes differ, so one call placed the order and the other failed. Which one wins is
  // open, hence the choice in the next line.
  EXPECT_NE(ra.has_value(), rb.has_value());
  const auto& failed = ra ? rb : ra;
  // Both were approved, so the loser is stopped by a second look at the vault after the answer,
  // not by the prompt.
  EXPECT_EQ(failed.error(), "Pending order changed while awaiting confirmation");
  auto again = r.call("snaptrade.execute_pending_order");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "No pending order to execute");
  EXPECT_EQ(r.fake.placed(), 1u);
}

TEST(OrderGate, RefusalRestoresForANewApprovalAndADropLosesIt) {
  {
    GateRig r;
    // Answers one request: the first attempt gets the 400, the second reaches the fake's normal
    // reply.
    r.fake.script("POST /api/v1/trade/place", Reply::text(400, "bad order"));
    ASSERT_TRUE(r.call("snaptrade.place_order", GateRig::buy()));
    auto first = r.execute_answered(1, true);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "SnapTrade API error (400 Bad Request): bad order");
    // A refusal by the broker means that nothing was placed, so the order is back in the vault.
    // The earlier approval is spent: the retry needs a second prompt, answered as 2.
    EXPECT_TRUE(r.vault_get("snaptrade.pending_order"));
    auto second = r.execute_answered(2, true);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(r.fake.placed(), 1u);
    EXPECT_FALSE(r.vault_get("snaptrade.pending_order"));
  }
  {
    GateRig r;
    r.fake.script("POST /api/v1/trade/place", Reply::dropped());
    ASSERT_TRUE(r.call("snaptrade.place_order", GateRig::buy()));
    auto res = r.execute_answered(1, true);
    ASSERT_FALSE(res);
    // The fake counts the order although its reply was lost, as a broker might have taken it.
    // Putting it back could buy twice, so a lost reply leaves the vault empty.
    EXPECT_EQ(r.fake.placed(), 1u);
    EXPECT_FALSE(r.vault_get("snaptrade.pending_order")) << "outcome unknown: never sent again";
    std::size_t posts = 0;
    // Counts POSTs to any path, so a repeat by the HTTP layer would show too.
    for (const auto& q : r.fake.api_requests()) posts += q.method == "POST";
    EXPECT_EQ(posts, 1u) << "one POST only";
  }
}

TEST(OrderGate, AutoTradeSwitches) {
  struct Case {
    // No value here, or null for brokers, leaves that vault key unwritten.
    std::optional<bool> global;
    json brokers;
    std::size_t placed;
  } cases[] = {
      {true, nullptr, 1},
      {std::nullopt, json{{"ALPACA", true}}, 1},
      {true, json{{"ALPACA", false}}, 0},
      {true, json{{"ALPACA", "false"}}, 1},
      {std::nullopt, json{{"alpaca", true}}, 0},
  };
  // A boolean under the broker's exact slug decides, else the global switch, else off. The text
  // "false" is no boolean, so the global true places the order; alpaca does not match ALPACA, and
  // with no global switch the order waits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.brokers.dump());
    GateRig r;
    if (c.global) r.vault_set("snaptrade.auto_trade", *c.global);
    if (!c.brokers.is_null()) r.vault_set("snaptrade.auto_trade_brokers", c.brokers);
    auto res = r.call("snaptrade.place_order", GateRig::buy());
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(r.fake.placed(), c.placed);
    EXPECT_EQ((*res)["status"], c.placed ? "order_placed" : "CONFIRMATION_REQUIRED");
  }
}

TEST(OrderGate, OverlappingOrdersStoreOne) {
  GateRig r;
  std::vector<std::future<Result<json>>> calls;
  // The four calls may overlap, so looking for a stored order and storing the new one must act as
  // one step. If two calls could both find the vault empty, the later would overwrite the earlier.
  for (int i = 0; i < 4; ++i) calls.push_back(r.start("snaptrade.place_order", GateRig::buy()));
  int stored = 0, refused = 0;
  for (auto& f : calls) {
    auto res = f.get();
    if (res) {
      ++stored;
    } else {
      ++refused;
      EXPECT_TRUE(res.error().starts_with("A trade is already awaiting your confirmation.")) << res.error();
    }
  }
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(refused, 3);
}

// The user's 'cancel': the stored order goes without a request to the broker,
// a new order asks for confirmation again, and a later 'confirm' finds
// nothing to place.
TEST(OrderGate, DiscardRemovesTheOrderForGood) {
  GateRig r;
  ASSERT_TRUE(r.call("snaptrade.place_order", GateRig::buy()));
  // Taken after the placement, so that requests made by it are not counted against the discard.
  auto before = r.fake.api_requests().size();
  // The argument is no filter: the one stored order goes, whatever id is passed.
  auto discarded = r.call("snaptrade.discard_pending_order", json{{"id", "ignored"}});
  ASSERT_TRUE(discarded) << discarded.error();
  EXPECT_EQ(discarded->dump(),
            R"({"action":"BUY","order_type":"Market","price":null,"quantity":2.0,"status":"cancelled",)"
            R"("stop_price":null,"symbol":"AAPL","time_in_force":null})");
  EXPECT_FALSE(r.vault_get("snaptrade.pending_order"));
  EXPECT_EQ(r.fake.api_requests().size(), before) << "a discard asks the broker nothing";

  auto confirm = r.call("snaptrade.execute_pending_order");
  ASSERT_FALSE(confirm);
  EXPECT_EQ(confirm.error(), "No pending order to execute");
  auto again = r.call("snaptrade.discard_pending_order");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "No pending order to cancel");

  auto next = r.call("snaptrade.close_position", json{{"symbol", "AAPL"}});
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ((*next)["status"], "CONFIRMATION_REQUIRED");
  EXPECT_EQ((*r.vault_get("snaptrade.pending_order"))["action"], "SELL");
  EXPECT_TRUE(r.prompts().empty());
  EXPECT_EQ(r.fake.placed(), 0u);
  EXPECT_TRUE(r.requests_to("/trade/place").empty());
}

// A cancel that comes while the confirmation prompt is open: the approval
// that follows places nothing.
TEST(OrderGate, DiscardWhileTheConfirmationWaits) {
  GateRig r;
  ASSERT_TRUE(r.call("snaptrade.place_order", GateRig::buy()));
  auto confirm = r.start("snaptrade.execute_pending_order");
  ASSERT_TRUE(r.sink->wait_for("consent_required"));
  // Takes the order away under an open prompt. The approval still reaches the call, which looks at
  // the vault again and finds the order it showed gone.
  ASSERT_TRUE(r.call("snaptrade.discard_pending_order"));
  r.answer(1, true);
  auto res = confirm.get();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), "Pending order changed while awaiting confirmation");
  EXPECT_FALSE(r.vault_get("snaptrade.pending_order"));
  EXPECT_TRUE(r.requests_to("/trade/place").empty());
}

TEST(OrderGate, DiscardOfWhatIsStored) {
  struct Case {
    std::string name;
    std::function<void(GateRig&)> arrange;
    Result<json> expected;
  };
  std::vector<Case> cases = {
      {"nothing stored", [](GateRig&) {}, Error{"No pending order to cancel"}},
      // Null blocks a new confirmation like any value, so it can be discarded too.
      {"null stored", [](GateRig& r) { r.vault_set("snaptrade.pending_order", nullptr); },
       json{{"status", "cancelled"}}},
      {"vault locked",
       [](GateRig& r) {
         r.vault_set("snaptrade.pending_order", json{{"symbol", "AAPL"}});
         r.vault->vault().lock();
       },
       Error{"Vault is locked"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    GateRig r;
    c.arrange(r);
    auto res = r.call("snaptrade.discard_pending_order");
    ASSERT_EQ(res.has_value(), c.expected.has_value());
    if (res) {
      EXPECT_EQ(*res, *c.expected);
      // The key itself has to be gone, for a stored null too, or it would go on blocking new
      // orders.
      EXPECT_FALSE(r.vault_get("snaptrade.pending_order"));
    } else {
      EXPECT_EQ(res.error(), c.expected.error());
    }
  }
}

// The discard runs as any tool call does: inside the task's lease, past the
// sentinel; unlike a placement it is never held for the user's consent.
TEST(OrderGate, DiscardPassesTheLeaseAndNeedsNoConsent) {
  GateRig r;
  auto clock = std::make_shared<ManualClock>();
  // Neither a sink nor consent waiters are given, so a step that needs the user's consent is
  // blocked instead of waiting for an answer.
  ToolCallGuards guards{std::make_shared<safety::LeaseCell>(clock),
                        std::make_shared<safety::SentinelCell>(safety::Sentinel(safety::PolicyConfig{}, clock)),
                        r.registry};
  auto step = [&](const std::string& tool) {
    return r.rt.run(run_guarded_step(guards, "t1", tool, json::object()));
  };
  auto lease = [&](safety::ToolSet tools) {
    // The cell and the tool set go in as parameters because a coroutine frame keeps its parameters
    // but not a lambda's captures.
    r.rt.run([](std::shared_ptr<safety::LeaseCell> l, safety::ToolSet t) -> Task<void> {
      auto g = co_await l->mutex.lock();
      (void)l->leases.issue_lease("t1", std::move(t), {}, safety::kLeaseTtlSecs);
    }(guards.leases, std::move(tools)));
  };
  ASSERT_TRUE(r.call("snaptrade.place_order", GateRig::buy()));

  lease(safety::base_lease_tools());
  auto outside = step("snaptrade.discard_pending_order");
  EXPECT_EQ(outside.kind, GuardedStepResult::Kind::Blocked);
  EXPECT_EQ(outside.message, "Lease rejected: tool 'snaptrade.discard_pending_order' not in lease scope");
  EXPECT_TRUE(r.vault_get("snaptrade.pending_order"));

  // Both tools are now in scope, so the block that follows comes from the consent rule and not
  // from the lease.
  lease({"snaptrade.discard_pending_order", "snaptrade.execute_pending_order"});
  auto held = step("snaptrade.execute_pending_order");
  EXPECT_EQ(held.kind, GuardedStepResult::Kind::Blocked);
  EXPECT_EQ(held.message, "rejected: nobody here can answer a consent prompt");
  auto inside = step("snaptrade.discard_pending_order");
  ASSERT_EQ(inside.kind, GuardedStepResult::Kind::Done) << inside.message;
  EXPECT_EQ(inside.value["status"], "cancelled");
  EXPECT_FALSE(r.vault_get("snaptrade.pending_order"));
  EXPECT_TRUE(r.requests_to("/trade/place").empty());
}

TEST(OrderGate, LockedVaultStopsExecution) {
  GateRig r;
  ASSERT_TRUE(r.call("snaptrade.place_order", GateRig::buy()));
  // Locked with an order stored: the call fails before a prompt opens, so the user is not asked
  // about an order that cannot be loaded.
  r.vault->vault().lock();
  auto res = r.call("snaptrade.execute_pending_order");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), "Vault is locked");
  EXPECT_TRUE(r.prompts().empty());
}

}  // namespace
}  // namespace kelo::test
