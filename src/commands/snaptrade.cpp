// The brokerage screen's commands: the API credentials, linking a broker
// through the connection portal, the linked authorizations, and the
// auto-trade switches.
#include "agent/dependency_gate.hpp"
#include "agent/runner.hpp"
#include "commands/registry.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "mcp/token_vault.hpp"
#include "platform/event_sink.hpp"
#include "snaptrade/client.hpp"
#include "snaptrade/connect_flow.hpp"
#include "snaptrade/credentials.hpp"
#include "snaptrade/order_gate.hpp"
#include "vault/store.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace kelo::commands {

namespace snaptrade_commands_detail {

using snaptrade::Services;
using snaptrade::SnapTradeClient;

std::shared_ptr<spdlog::logger> logger() { return log::get("kelo_lib::commands::snaptrade"); }

// Splits the wall clock's nanoseconds into whole seconds and the rest: 1,500,000,000 ns becomes 1
// second and 500,000,000 ns. The split expects a time at or after the epoch, where both parts are
// non-negative.
models::UtcTime utc_now(const Clock& clock) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch()).count();
  return models::UtcTime{ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

using snaptrade::on_vault;

// Stores the trimmed pair as one JSON body under the "snaptrade" connection, then drops the
// separate "snaptrade_user" connection. The order matters: if the save fails, the stored user is
// left in place. The result of that removal is ignored, so the command can succeed with the old
// user still stored.
Task<Result<json>> save_credentials(std::shared_ptr<TokenVault> tokens, std::shared_ptr<Services> services,
                                    std::string client_id, std::string consumer_key) {
  std::string id(text::trim(client_id));
  std::string key(text::trim(consumer_key));
  // Checked after trimming, so a value of spaces alone counts as missing.
  if (id.empty() || key.empty()) co_return Error{"Client ID and Consumer Key are required"};
  json credential = json{{"client_id", id}, {"consumer_key", key}};
  auto created = utc_now(*services->clock);
  auto updated = utc_now(*services->clock);
  auto saved = co_await tokens->save_connection(
      snaptrade::brokerage_connection("snaptrade", snaptrade::body_text(credential), created, updated));
  if (!saved) co_return Error{saved.error()};
  (void)co_await tokens->delete_connection("snaptrade_user");
  // The log gets the client id cut at 8 bytes and nothing of the consumer key.
  logger()->info("[SnapTrade] Credentials saved for client_id: {}", text::cut_bytes(id, 8));
  co_return json{{"status", "ok"}};
}

// Reads local storage only and doesn't ask the brokerage service whether the credentials work. A
// failed read of the main connection is an error, while an absent one is a normal answer with
// configured false.
Task<Result<json>> has_credentials(std::shared_ptr<TokenVault> tokens) {
  auto app = co_await tokens->get_connection("snaptrade");
  if (!app) co_return Error{app.error()};
  if (!app->has_value()) co_return json{{"client_id_preview", nullptr}, {"configured", false}, {"user_registered", false}};
  std::string client_id;
  // A stored body that can't be read, or that lacks client_id, leaves the id empty. The answer
  // then still says configured, with an empty preview.
  if (auto value = snaptrade::read_connection_json((*app)->access_token_bytes, "", "")) {
    client_id = snaptrade::string_member(*value, "client_id").value_or("");
  }
  // An id of ABCDEFGHIJ is shown as ABCDEF…, while one of six bytes or fewer appears whole,
  // without the ellipsis.
  std::string preview(text::cut_bytes(client_id, 6));
  if (preview.size() < client_id.size()) preview += "…";
  auto user = co_await tokens->get_connection("snaptrade_user");
  // A failed read of the user connection counts as not registered and doesn't fail the command.
  bool registered = user && user->has_value();
  co_return json{{"client_id_preview", preview}, {"configured", true}, {"user_registered", registered}};
}

// The service's user goes first (its failure is not reported); every local
// removal is then tried, and the first that fails is the command's error.
Task<Result<json>> clear_credentials(std::shared_ptr<TokenVault> tokens, std::shared_ptr<VaultCell> vault,
                                     std::shared_ptr<Services> services) {
  // This has to precede the local removals, because the client is built from the stored
  // credentials they delete. When none can be loaded, the remote step is skipped and the local
  // cleanup goes on.
  if (auto creds = co_await snaptrade::load_snaptrade_credentials(*tokens)) {
    SnapTradeClient client(*services, std::move(*creds), snaptrade::build_snaptrade_http_client(*services));
    (void)co_await client.delete_user();
  }
  std::optional<std::string> failure;
  // Keeps the first error and ignores later ones, so every removal can be passed through it
  // without stopping the sequence.
  auto note = [&failure](const Status& s) {
    if (!s && !failure) failure = s.error();
  };
  note(co_await tokens->delete_connection("snaptrade"));
  note(co_await tokens->delete_connection("snaptrade_user"));
  {
    auto guard = co_await vault->mutex.lock();
    // Both keys are removed before either result is looked at. If the first removal failed its
    // error is returned, otherwise the second's result is.
    auto removed = co_await on_vault(*vault, [](Vault& v) {
      Status a = v.remove("snaptrade.auto_trade");
      Status b = v.remove("snaptrade.auto_trade_brokers");
      return a ? b : a;
    });
    note(removed);
  }
  if (failure) co_return Error{*failure};
  logger()->info("[SnapTrade] Credentials cleared");
  co_return json{{"status", "cleared"}};
}

Task<Result<json>> start_connect(std::shared_ptr<Services> services, std::shared_ptr<TokenVault> tokens,
                                 std::shared_ptr<agent::RunnerCell> runner, std::shared_ptr<EventSink> app,
                                 std::string broker_slug) {
  // The closure holds its own share of the runner cell, because the connect flow takes it over and
  // may call it later to resume the tasks waiting on the dependency.
  snaptrade::ResumeTasks resume = [runner](std::string dependency, snaptrade::Announce announce) {
    return agent::resume_and_announce(runner, std::move(dependency), std::move(announce));
  };
  co_return co_await snaptrade::start_snaptrade_connect(std::move(services), std::move(tokens), std::move(app),
                                                        std::move(resume), std::move(broker_slug));
}

Task<Result<json>> list_authorizations(std::shared_ptr<Services> services, std::shared_ptr<TokenVault> tokens) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto client = co_await snaptrade::open_client(*services, *tokens);
  if (!client) co_return Error{client.error()};
  // The operator joins the two requests into one awaitable that finishes when both have. Each
  // reports failure as a value, so a failed account list doesn't cancel the authorizations. The
  // client must outlive the await, as both requests run on it.
  auto both_lists = client->list_authorizations() && client->list_accounts();
  auto [auths, accounts] = co_await on_one_strand(std::move(both_lists));
  if (!auths) co_return Error{auths.error()};
  // Accounts are optional detail: if their request failed, the authorizations are still listed,
  // matched against an empty account list.
  std::vector<snaptrade::BrokerageAccount> listed = accounts ? std::move(*accounts) : std::vector<snaptrade::BrokerageAccount>{};
  json out = json::array();
  for (const auto& a : *auths) {
    json mine = snaptrade::authorization_accounts_json(listed, a);
    // The count is read before the accounts are moved out. Braced initializers are evaluated left
    // to right, so these two entries must keep this order.
    out.push_back(json{{"account_count", mine.size()},
                       {"accounts", std::move(mine)},
                       {"brokerage_name", a.brokerage_name},
                       {"brokerage_slug", a.brokerage_slug},
                       {"created_date", a.created_date},
                       {"id", a.id}});
  }
  co_return json{{"authorizations", std::move(out)}};
}

// The id is passed without a move because the log line after the removal still uses it, cut at 12
// bytes.
Task<Result<json>> remove_authorization(std::shared_ptr<Services> services, std::shared_ptr<TokenVault> tokens,
                                        std::string authorization_id) {
  auto client = co_await snaptrade::open_client(*services, *tokens);
  if (!client) co_return Error{client.error()};
  auto removed = co_await client->remove_authorization(authorization_id);
  if (!removed) co_return Error{removed.error()};
  logger()->info("[SnapTrade] Removed authorization: {}", text::cut_bytes(authorization_id, 12));
  co_return json{{"status", "removed"}};
}

// Writes one broker's switch when a slug is given, and the global one when it is missing or empty.
// The vault's lock is held from before the read to after the write, so two calls for different
// brokers can't overwrite each other's entry.
Task<Result<json>> set_auto_trade(std::shared_ptr<VaultCell> vault, bool enabled,
                                  std::optional<std::string> broker_slug) {
  auto guard = co_await vault->mutex.lock();
  if (broker_slug && !broker_slug->empty()) {
    const std::string& slug = *broker_slug;
    auto written = co_await on_vault(*vault, [&slug, enabled](Vault& v) -> Status {
      json brokers = json::object();
      // The broker map is stored whole, so the current one is loaded and changed: {"a": true} with
      // slug b switched off becomes {"a": true, "b": false}. If the read fails, or finds nothing
      // or a value that isn't an object, the map starts empty and the write holds this broker
      // alone.
      if (auto current = v.get("snaptrade.auto_trade_brokers"); current && current->has_value() && (*current)->is_object()) {
        brokers = std::move(**current);
      }
      brokers[slug] = enabled;
      return v.set("snaptrade.auto_trade_brokers", std::move(brokers));
    });
    if (!written) co_return Error{written.error()};
    logger()->info("[SnapTrade] auto_trade[{}] set to {}", slug, enabled);
  } else {
    auto written = co_await on_vault(*vault, [enabled](Vault& v) { return v.set("snaptrade.auto_trade", enabled); });
    if (!written) co_return Error{written.error()};
    logger()->info("[SnapTrade] auto_trade (global) set to {}", enabled);
  }
  co_return json{{"enabled", enabled}, {"status", "ok"}};
}

// A missing slug is turned into the empty text, and read_auto_trade works out the answer from the
// vault. An error there is returned as such and not as a switched-off state.
Task<Result<json>> get_auto_trade(std::shared_ptr<VaultCell> vault, std::optional<std::string> broker_slug) {
  auto guard = co_await vault->mutex.lock();
  std::string slug = broker_slug.value_or("");
  auto answer = co_await on_vault(*vault, [&slug](Vault& v) { return snaptrade::read_auto_trade(v, slug); });
  if (!answer) co_return Error{answer.error()};
  co_return json{{"enabled", *answer}};
}

}  // namespace snaptrade_commands_detail

void register_snaptrade_commands(Dispatcher& d) {
  namespace scd = snaptrade_commands_detail;
  // The names match each handler's parameters by position, so reordering a handler's parameters
  // means reordering its list here as well.
  d.add("snaptrade_save_credentials", {"state", "state", "client_id", "consumer_key"}, scd::save_credentials);
  d.add("snaptrade_has_credentials", {"state"}, scd::has_credentials);
  d.add("snaptrade_clear_credentials", {"state", "state", "state"}, scd::clear_credentials);
  d.add("snaptrade_start_connect", {"state", "state", "state", "app", "broker_slug"}, scd::start_connect);
  d.add("snaptrade_list_authorizations", {"state", "state"}, scd::list_authorizations);
  d.add("snaptrade_remove_authorization", {"state", "state", "authorization_id"}, scd::remove_authorization);
  d.add("snaptrade_set_auto_trade", {"state", "enabled", "broker_slug"}, scd::set_auto_trade);
  d.add("snaptrade_get_auto_trade", {"state", "broker_slug"}, scd::get_auto_trade);
}

}  // namespace kelo::commands
