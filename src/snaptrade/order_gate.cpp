/*
 * Holds a single order in the vault until the user decides on it, and sends it to the brokerage
 * after approval. Storing, taking, restoring and discarding each run as one check and change under
 * the vault's lock, which is released while the user is asked. Because the stored order may change
 * during that wait, it is compared with the shown one again before it is sent. The prompt itself
 * runs through the consent waiters shared in the services, where a one-shot channel carries the
 * decision back.
 */
#include "snaptrade/order_gate.hpp"

#include "core/channels.hpp"
#include "core/logging.hpp"
#include "agent/tool_dispatch.hpp"
#include "mcp/token_vault.hpp"
#include "models/ids.hpp"
#include "platform/event_sink.hpp"

namespace kelo::snaptrade {

json optional_json(const std::optional<double>& v) { return v ? json(*v) : json(); }

Result<PlaceOrderRequest> read_order_fields(const json& from, const OrderFieldTexts& missing) {
  PlaceOrderRequest o;
  // A null account text means the caller supplies the account itself, and account_id then stays as
  // constructed.
  if (missing.account_id) {
    auto account = string_member(from, "account_id");
    if (!account) return Error{missing.account_id};
    o.account_id = std::move(*account);
  }
  auto symbol = string_member(from, "symbol");
  if (!symbol) return Error{missing.symbol};
  auto action = string_member(from, "action");
  if (!action) return Error{missing.action};
  auto quantity = number_member(from, "quantity");
  if (!quantity) return Error{missing.quantity};
  auto type = string_member(from, "order_type");
  if (!type) return Error{missing.order_type};
  o.symbol = std::move(*symbol);
  o.action = std::move(*action);
  o.units = *quantity;
  o.order_type = std::move(*type);
  // The optional fields cannot fail the read: a price that is null or a string counts as absent.
  o.price = number_member(from, "price");
  o.stop_price = number_member(from, "stop_price");
  if (auto tif = string_member(from, "time_in_force"); tif && !tif->empty()) o.time_in_force = std::move(*tif);
  return o;
}

Result<PlaceOrderRequest> read_pending_order(const json& stored) {
  return read_order_fields(stored, {"pending_order missing account_id", "pending_order missing symbol",
                                    "pending_order missing action", "pending_order missing quantity",
                                    "pending_order missing order_type"});
}

// Absent optional values are written as null rather than left out, and read_order_fields reads
// null back as absent, so an order survives the round trip through the vault.
json pending_order_json(const PlaceOrderRequest& o) {
  return json{{"account_id", o.account_id},
              {"action", o.action},
              {"order_type", o.order_type},
              {"price", optional_json(o.price)},
              {"quantity", o.units},
              {"stop_price", optional_json(o.stop_price)},
              {"symbol", o.symbol},
              {"time_in_force", o.time_in_force ? json(*o.time_in_force) : json()}};
}

OrderGate::OrderGate(std::shared_ptr<Services> services, std::shared_ptr<VaultCell> vault,
                     std::shared_ptr<TokenVault> tokens)
    : services_(std::move(services)), vault_(std::move(vault)), tokens_(std::move(tokens)) {}

Result<bool> read_auto_trade(const Vault& v, std::string_view slug) {
  if (auto brokers = v.get("snaptrade.auto_trade_brokers"); brokers && brokers->has_value()) {
    const json& b = **brokers;
    if (b.is_object()) {
      auto it = b.find(slug);
      // A boolean entry for the broker decides either way: with false here and the global switch
      // on, the answer is still false. An entry of another type falls through to the global
      // switch.
      if (it != b.end() && it->is_boolean()) return it->get<bool>();
    }
  }
  auto global = v.get("snaptrade.auto_trade");
  if (!global) return Error{global.error()};
  return global->has_value() && (*global)->is_boolean() && (*global)->get<bool>();
}

Task<Result<bool>> OrderGate::auto_trade(std::string slug) {
  // The guard lives in the coroutine's frame until the function returns, so the lock covers the
  // whole vault operation. on_vault relies on this and takes no lock itself.
  auto guard = co_await vault_->mutex.lock();
  auto decided = co_await on_vault(*vault_, [&slug](Vault& v) { return read_auto_trade(v, slug); });
  co_return decided;
}

Task<Status> OrderGate::store(json order, std::string refusal) {
  // The id makes two orders with equal fields differ, which the comparison in take_if_same depends
  // on.
  order["id"] = models::new_secret_token();
  auto guard = co_await vault_->mutex.lock();
  auto stored = co_await on_vault(*vault_, [&order, &refusal](Vault& v) -> Status {
    auto current = v.get(kPendingOrderPath);
    if (!current) return Error{current.error()};
    // The check and the write below share one lock hold, so two orders arriving together cannot
    // both find the place empty. The second one gets the refusal text.
    if (current->has_value()) return Error{refusal};
    return v.set(kPendingOrderPath, order);
  });
  co_return stored;
}

// Sends without a prompt and without touching the stored order. The switch is not read here, so
// the caller has to ask auto_trade first.
Task<Result<json>> OrderGate::place_now(const SnapTradeClient& client, PlaceOrderRequest order) {
  co_return co_await client.place_order(std::move(order));
}

// The lock is gone once this returns, so the result is a snapshot. Whoever acts on it later must
// go through take_if_same.
Task<Result<std::optional<json>>> OrderGate::read_stored() {
  auto guard = co_await vault_->mutex.lock();
  auto r = co_await on_vault(*vault_, [](Vault& v) { return v.get(kPendingOrderPath); });
  co_return r;
}

Task<Result<bool>> OrderGate::take_if_same(const json& shown) {
  auto guard = co_await vault_->mutex.lock();
  auto r = co_await on_vault(*vault_, [&shown](Vault& v) -> Result<bool> {
    auto current = v.get(kPendingOrderPath);
    if (!current) return Error{current.error()};
    // The whole JSON value is compared, id included. If the shown order was discarded and an
    // identical one stored since, the ids differ and the new one stays untouched.
    if (!current->has_value() || **current != shown) return false;
    if (auto removed = v.remove(kPendingOrderPath); !removed) return Error{removed.error()};
    return true;
  });
  co_return r;
}

// A refused order waits again for a new approval, unless another order has
// been stored meanwhile.
Task<void> OrderGate::restore(json shown) {
  auto guard = co_await vault_->mutex.lock();
  auto r = co_await on_vault(*vault_, [&shown](Vault& v) -> Status {
    auto current = v.get(kPendingOrderPath);
    if (!current) return Error{current.error()};
    if (current->has_value()) return ok();
    return v.set(kPendingOrderPath, shown);
  });
  // Only logged, since the caller is already returning the error of the placement itself.
  if (!r) log::get("kelo_lib::snaptrade")->warn("[SnapTrade] pending order not restored: {}", r.error());
}

// The consent prompt for exactly the stored order: approved, denied, or
// nothing when it timed out or the prompt went away.
Task<std::optional<bool>> OrderGate::ask_user(const json& shown, const std::string& task_id) {
  auto& waiters = *services_->consent_waiters;
  // One prompt at a time: the confirmation waits for the open one, and no
  // other opens before it is answered.
  std::shared_ptr<Semaphore> gate = services_->consent_gate;
  if (gate) co_await gate->acquire();
  // Set up right after the acquire, so each way out below, including the early return for a closed
  // task, gives the turn back once.
  struct Release {
    std::shared_ptr<Semaphore> gate;
    ~Release() {
      if (gate) gate->release();
    }
  } release{gate};
  std::string draft_id = models::new_uuid_v4();
  auto [tx, rx] = make_oneshot<ConsentDecision>();
  {
    auto g = co_await waiters.mutex.lock();
    // A stop of the task closes its prompt as it closes a consent prompt;
    // stopped while this one waited for its turn, it never opens.
    if (!task_id.empty() && waiters.closed_tasks.contains(task_id)) co_return std::nullopt;
    // Registered before the prompt is emitted, because an answer can arrive at once and must find
    // its waiter. The check for a closed task sits under the same lock, so a stop cannot slip in
    // between the check and the registration. The lock ends with this block and is not held while
    // the user thinks.
    waiters.waiters.insert_or_assign(draft_id, std::move(tx));
    if (!task_id.empty()) waiters.tasks.insert_or_assign(draft_id, task_id);
  }
  if (services_->app) {
    json prompt{{"action_type", "snaptrade.execute_pending_order"},
                {"draft_id", draft_id},
                {"params", shown},
                {"task_id", task_id},
                {"timeout_secs", std::chrono::duration_cast<std::chrono::seconds>(services_->consent_timeout).count()}};
    if (services_->task_context && !task_id.empty()) {
      auto context = co_await services_->task_context(task_id);
      if (!context.instruction.empty()) prompt["task_instruction"] = std::move(context.instruction);
      if (!context.step.empty()) prompt["step_description"] = std::move(context.step);
    }
    try {
      services_->app->emit("consent_required", prompt);
    } catch (const std::exception&) {
      // The prompt still waits out its time and then counts as rejected.
    }
  }
  bool timed_out = false;
  // An empty decision has two causes, the time ran out or the sender went away without answering.
  // The flag tells them apart, because only a timeout is announced below.
  auto decision = co_await rx.recv_for(*services_->clock, services_->consent_timeout, &timed_out);
  {
    auto g = co_await waiters.mutex.lock();
    // Removed on each outcome, so an expired draft id leaves no entry behind. Erasing an id that
    // is already gone does nothing.
    waiters.waiters.erase(draft_id);
    waiters.tasks.erase(draft_id);
  }
  if (timed_out && services_->app) {
    // The prompt closes, and the chat says that the order was not placed.
    json closed{{"action_type", "snaptrade.execute_pending_order"},
                {"draft_id", draft_id},
                {"task_id", task_id},
                {"timed_out", true},
                {"timeout_secs", std::chrono::duration_cast<std::chrono::seconds>(services_->consent_timeout).count()}};
    try {
      services_->app->emit("consent_closed", closed);
    } catch (const std::exception&) {
    }
  } else if (decision && !decision->approved && services_->app) {
    // Denied: the chat says so too.
    json closed{{"action_type", "snaptrade.execute_pending_order"}, {"denied", true}, {"draft_id", draft_id}, {"task_id", task_id}};
    try {
      services_->app->emit("consent_closed", closed);
    } catch (const std::exception&) {
    }
  }
  // Nothing and false differ for the caller: a denial discards the stored order, while no answer
  // leaves it in place for another confirmation.
  if (!decision) co_return std::nullopt;
  co_return decision->approved;
}

Task<Result<json>> OrderGate::discard_pending() {
  auto guard = co_await vault_->mutex.lock();
  auto taken = co_await on_vault(*vault_, [](Vault& v) -> Result<json> {
    auto current = v.get(kPendingOrderPath);
    if (!current) return Error{current.error()};
    if (!current->has_value()) return Error{"No pending order to cancel"};
    if (auto removed = v.remove(kPendingOrderPath); !removed) return Error{removed.error()};
    return std::move(**current);
  });
  if (!taken) co_return Error{taken.error()};
  // The order as the confirmation table showed it: no account, no id.
  json reply = taken->is_object() ? std::move(*taken) : json::object();
  reply.erase("account_id");
  reply.erase("id");
  reply["status"] = "cancelled";
  co_return reply;
}

Task<Result<json>> OrderGate::execute_pending(std::string task_id) {
  auto stored = co_await read_stored();
  if (!stored) co_return Error{stored.error()};
  if (!stored->has_value()) co_return Error{"No pending order to execute"};
  json shown = std::move(**stored);
  // The fields are read and the client is opened before the prompt, so the user is not asked about
  // an order that could not be sent anyway.
  auto order = read_pending_order(shown);
  if (!order) co_return Error{order.error()};
  auto client = co_await open_client(*services_, *tokens_, Caller::agent);
  if (!client) co_return Error{client.error()};

  auto answer = co_await ask_user(shown, task_id);
  if (!answer) co_return Error{"rejected"};
  if (!*answer) {
    // Denied: the order shown is discarded; a different one stays.
    (void)co_await take_if_same(shown);
    co_return Error{"rejected"};
  }
  // Removed before it is sent: a second approval finds nothing to send, and
  // a failed removal sends nothing.
  auto taken = co_await take_if_same(shown);
  if (!taken) co_return Error{taken.error()};
  if (!*taken) co_return Error{"Pending order changed while awaiting confirmation"};

  // Set by the client when the brokerage turned the order down. Just that case puts the order
  // back. After any other failure it stays out of the vault, so a further approval cannot send it
  // a second time.
  bool refused = false;
  auto placed = co_await client->place_order(*order, &refused);
  if (!placed) {
    if (refused) co_await restore(std::move(shown));
    co_return Error{placed.error()};
  }
  co_return json{{"action", order->action},
                 {"order", std::move(*placed)},
                 {"order_type", order->order_type},
                 {"price", optional_json(order->price)},
                 {"quantity", order->units},
                 {"status", "order_placed"},
                 {"symbol", order->symbol}};
}

}  // namespace kelo::snaptrade
