#pragma once
// The one pending order and its confirmation. Everything that reaches the
// place endpoint goes through here: an order placed under auto-trade, or the
// stored order once the user approved exactly that order in the consent
// prompt. A stored order carries a random id, so an approval can only ever
// send the order it showed, and only once. The user's 'cancel' discards the
// stored order here too, so a later 'confirm' finds nothing to place.
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "snaptrade/client.hpp"
#include "vault/store.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace kelo {
class TokenVault;
}  // namespace kelo

namespace kelo::snaptrade {

inline constexpr std::string_view kPendingOrderPath = "snaptrade.pending_order";

// A number, or null.
json optional_json(const std::optional<double>& value);

// The error texts of an order's required fields; no account text: the
// account id is not read.
struct OrderFieldTexts {
  const char* account_id;
  const char* symbol;
  const char* action;
  const char* quantity;
  const char* order_type;
};
// An order's fields from a JSON object: the required ones in this order (the
// first missing or mistyped one is the error), then a numeric price and stop
// price and a non-empty time in force when present.
Result<PlaceOrderRequest> read_order_fields(const json& from, const OrderFieldTexts& missing);
// The stored order's fields, as execute reads them.
Result<PlaceOrderRequest> read_pending_order(const json& stored);
// The record stored for confirmation (without its id).
json pending_order_json(const PlaceOrderRequest& order);

// The auto-trade rule: the per-broker switch of the slug when it is a
// boolean, else the global one (absent or not a boolean: off). A failed read
// of the global switch is the error. Called with the vault's lock held.
Result<bool> read_auto_trade(const Vault& vault, std::string_view slug);

// A vault operation under the lock the caller holds, off the run time's threads.
template <class F>
auto on_vault(VaultCell& cell, F work) -> Task<std::invoke_result_t<F&, Vault&>> {
  auto r = co_await run_blocking(cell.worker(), [&cell, &work] { return work(cell.vault()); });
  co_return r;
}

class OrderGate {
 public:
  OrderGate(std::shared_ptr<Services> services, std::shared_ptr<VaultCell> vault, std::shared_ptr<TokenVault> tokens);

  // The auto-trade rule under one vault hold.
  Task<Result<bool>> auto_trade(std::string slug);

  // Under one vault hold: fails with `refusal` while any value is stored,
  // else stores the order with a fresh id. A failed read or write is the
  // vault's text.
  Task<Status> store(json order, std::string refusal);

  // Places an order at once (auto-trade on).
  Task<Result<json>> place_now(const SnapTradeClient& client, PlaceOrderRequest order);

  // The stored order, after the user's approval in the consent prompt.
  // `task_id` is the task whose call asks, shown with the prompt.
  Task<Result<json>> execute_pending(std::string task_id = {});

  // Removes the stored order without placing it, under one vault hold, and
  // answers what was discarded. A confirmation already waiting for it then
  // finds the order changed and places nothing.
  Task<Result<json>> discard_pending();

 private:
  Task<Result<std::optional<json>>> read_stored();
  // Removes the stored order when it is still `shown`; false when it is not.
  Task<Result<bool>> take_if_same(const json& shown);
  Task<void> restore(json shown);
  Task<std::optional<bool>> ask_user(const json& shown, const std::string& task_id);

  std::shared_ptr<Services> services_;
  std::shared_ptr<VaultCell> vault_;
  std::shared_ptr<TokenVault> tokens_;
};

}  // namespace kelo::snaptrade
