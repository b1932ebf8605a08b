// The model settings, connection test, cost budget and token usage
// commands. Every change of llm_config.json is a read, a change and an
// atomic rewrite under the file's lock.
#include "commands/registry.hpp"
#include "llm/connection_test.hpp"
#include "llm/model_settings.hpp"
#include "llm/settings_file.hpp"
#include "safety/safety_state.hpp"
#include "storage/database.hpp"

#include <boost/asio/thread_pool.hpp>

namespace kelo::commands {

namespace llm_commands_detail {

using safety::SafetyState;

// Commands without the application state answer during start-up too: they
// use the registered settings when there are any, else the standard ones.
std::shared_ptr<SafetyState> settings_or_standard(CommandContext& ctx) {
  if (auto st = ctx.state<SafetyState>("state")) return *st;
  static asio::thread_pool pool(1);
  static auto standard = SafetyState::standard(pool);
  return standard;
}

// Runs `work` on the document under its lock; `work` may change the document
// and says whether to write it back.
template <class F>
Task<Result<json>> with_document(std::shared_ptr<SafetyState> st, F work) {
  auto guard = co_await llm::settings_file_lock(llm::llm_config_path(st->home)).lock();
  auto job = [st, work = std::move(work)]() -> Result<json> {
    auto doc = llm::read_llm_config_json(st->home, *st->protection);
    if (!doc) return Error{doc.error()};
    bool write = false;
    auto answer = work(*doc, write);
    if (!answer) return answer;
    if (write) {
      auto saved = llm::write_llm_config_json(st->home, *doc, *st->protection);
      if (!saved) return Error{saved.error()};
    }
    return answer;
  };
  auto pending = run_blocking(*st->pool, std::move(job));
  auto r = co_await std::move(pending);
  co_return r;
}

Task<Result<json>> test_connection(CommandContext& ctx) {
  auto st = ctx.state<SafetyState>("state");
  if (!st) co_return Error{st.error()};
  auto provider = ctx.arg<std::string>("provider");
  if (!provider) co_return Error{provider.error()};
  auto model = ctx.arg<std::string>("model");
  if (!model) co_return Error{model.error()};
  auto key = ctx.arg<std::string>("api_key");
  if (!key) co_return Error{key.error()};
  auto base = ctx.opt_arg<std::string>("base_url");
  if (!base) co_return Error{base.error()};
  llm::ConnectionTestEnv env{(*st)->pool, (*st)->services, (*st)->home, (*st)->protection};
  auto pending = llm::complete_with_provider(env, std::move(*provider), std::move(*model), std::move(*key),
                                             std::move(*base));
  co_return co_await std::move(pending);
}

Task<Result<json>> get_llm_config(CommandContext& ctx) {
  auto pending = with_document(settings_or_standard(ctx), [](json& doc, bool&) -> Result<json> {
    return llm::llm_config_summary(doc);
  });
  co_return co_await std::move(pending);
}

Task<Result<json>> clear_llm_tier(CommandContext& ctx) {
  auto tier = ctx.arg<std::string>("tier");
  if (!tier) co_return Error{tier.error()};
  auto pending = with_document(settings_or_standard(ctx), [t = *tier](json& doc, bool& write) -> Result<json> {
    if (doc.is_object()) doc.erase(llm::stored_tier_name(t));
    write = true;
    return json{{"status", "cleared"}, {"tier", t}};
  });
  co_return co_await std::move(pending);
}

Task<Result<json>> set_cost_budgets(CommandContext& ctx) {
  auto st = ctx.state<SafetyState>("state");
  if (!st) co_return Error{st.error()};
  auto task_cost = ctx.arg<double>("max_task_cost");
  if (!task_cost) co_return Error{task_cost.error()};
  auto daily_cost = ctx.arg<double>("max_daily_cost");
  if (!daily_cost) co_return Error{daily_cost.error()};
  auto pending = with_document(*st, [t = *task_cost, d = *daily_cost](json& doc, bool& write) -> Result<json> {
    auto s = llm::set_budgets(doc, t, d);
    if (!s) return Error{s.error()};
    write = true;
    return json{{"status", "ok"}};
  });
  co_return co_await std::move(pending);
}

Task<Result<json>> get_budget_status(CommandContext& ctx) {
  auto pending = with_document(settings_or_standard(ctx), [](json& doc, bool&) -> Result<json> {
    return llm::budget_status(doc);
  });
  co_return co_await std::move(pending);
}

Task<Result<json>> token_usage_stats(CommandContext& ctx) {
  auto db = ctx.state<storage::Database>("state");
  if (!db) co_return Error{db.error()};
  auto pending = (*db)->usage_since();
  auto totals = co_await std::move(pending);
  if (!totals) co_return Error{totals.error()};
  co_return json{{"session", std::move(*totals)}};
}

}  // namespace llm_commands_detail

void register_llm_commands(Dispatcher& d) {
  namespace lcd = llm_commands_detail;
  d.add("test_llm_connection", lcd::test_connection);
  d.add("get_llm_config", lcd::get_llm_config);
  d.add("clear_llm_tier", lcd::clear_llm_tier);
  d.add("set_cost_budgets", lcd::set_cost_budgets);
  d.add("get_budget_status", lcd::get_budget_status);
  d.add("token_usage", lcd::token_usage_stats);
  d.add("get_token_usage", lcd::token_usage_stats);
}

}  // namespace kelo::commands
