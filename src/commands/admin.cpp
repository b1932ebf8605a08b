// The administration commands: restarting the agent gateway, a health
// snapshot of the back end, the browser relay's status and switch, the local
// ones (links, statistics, the skill-developer placeholders) and the cloud
// service's bounty, submission and developer views.
#include "agent/runner.hpp"
#include "cloud/cloud_client.hpp"
#include "app/app_state.hpp"
#include "platform/opener.hpp"
#include "storage/database.hpp"
#include "commands/registry.hpp"
#include "core/logging.hpp"
#include "openclaw/browser_relay.hpp"
#include "openclaw/client.hpp"
#include "openclaw/restart.hpp"
#include "vault/store.hpp"

#include <boost/asio/thread_pool.hpp>

#include <fmt/format.h>

namespace kelo::commands {

namespace admin_commands_detail {

using openclaw::GatewayHandles;

auto logger() { return log::get("kelo_lib::commands::admin"); }

// Gives the permit back however the routine ends.
struct PermitGuard {
  // Must be built only after acquire() has completed; otherwise the destructor would give back a
  // permit that was never taken.
  Semaphore& s;
  ~PermitGuard() { s.release(); }
};

// Waits for a permit of the shared restart semaphore, then holds it for the whole restart. A call
// that had to wait does not reuse the earlier result: it runs a restart of its own.
Task<Result<json>> restart_openclaw(GatewayHandles& gw) {
  auto& sem = *gw.restart_semaphore;
  co_await sem.acquire();
  bool back = false;
  {
    // The inner block ends the permit's life before the answer is built, so the next waiting
    // restart is not held up by it.
    PermitGuard permit{sem};
    back = co_await openclaw::restart_gateways(gw);
  }
  if (!back) co_return Error{"OpenClaw restart failed — check logs for details"};
  co_return json{{"status", "restarted"}};
}

// A client that was never created, a null pointer here, reads the same as one that has lost its
// connection.
const char* connection_text(const std::shared_ptr<openclaw::OpenClawClient>& c) {
  return c && c->is_connected() ? "connected" : "disconnected";
}

// The values are read one after the other; the two locks are never held together.
Task<Result<json>> get_health_status(VaultCell& vault, agent::RunnerCell& runner, GatewayHandles& gw) {
  // Each flag or count is copied out inside its own block, and the block's end releases the lock
  // before the next one is taken. The answer is therefore not one instant's picture: a task may
  // start or end between the reads.
  bool unlocked = false;
  {
    auto guard = co_await vault.mutex.lock();
    unlocked = vault.vault().is_unlocked();
  }
  const char* executor = connection_text(gw.operator_client);
  const char* node = connection_text(gw.node());
  const char* orchestrator = connection_text(gw.orchestrator_client);
  std::size_t active = 0;
  {
    auto guard = co_await runner.mutex.lock();
    active = runner.runner.running_tasks.size();
  }
  // Without a restart flag to read, no restart is reported.
  bool restarting = gw.restarting && gw.restarting->load();
  co_return json{{"active_tasks", active},          {"openclaw_executor", executor},
                 {"openclaw_node", node},           {"openclaw_orchestrator", orchestrator},
                 {"restart_in_progress", restarting}, {"vault", unlocked ? "unlocked" : "locked"}};
}

// The address is a setting; without one registered, the Executor's default.
Task<Result<json>> openclaw_browser_relay_status(std::optional<std::shared_ptr<openclaw::BrowserRelaySettings>> s) {
  // Read before the probe, which may take a while; a switch made during the probe shows only in
  // the next status.
  bool disabled = openclaw::browser_relay_disabled().load();
  openclaw::BrowserRelaySettings settings;
  // Works on a copy, so the probe and the guard check after it use the same settings throughout.
  if (s) settings = **s;
  bool connected = false;
  auto& pool = openclaw::relay_probe_pool(co_await asio::this_coro::executor);
  try {
    // The guard check runs only when the relay itself reported a connection, and settings without
    // a guard function pass on the probe alone.
    connected = co_await openclaw::relay_reports_connected(pool, settings) &&
                (!settings.through_guard || settings.through_guard());
  } catch (const std::exception&) {
    connected = false;  // a client that can't be built counts as not connected
  }
  // The switch overrides the probe: a relay that answers while disabled gives connected false and
  // disabled true.
  co_return json{{"connected", connected && !disabled}, {"disabled", disabled}};
}

// Sets the same flag that the status command reads. Nothing is stored here beyond that flag, and
// no running connection is closed by this function.
Task<Result<json>> browser_relay_set_disabled(bool disabled) {
  openclaw::browser_relay_disabled().store(disabled);
  logger()->info("[BrowserRelay] disabled={}", disabled);
  co_return json{{"disabled", disabled}, {"ok", true}};
}

// ---- local administration ----

Task<Result<json>> open_external(std::string url, std::optional<std::shared_ptr<platform::ExternalOpener>> opener) {
  auto chosen = opener ? *opener : platform::system_opener();
  // The link is checked before any work is queued, and what gets opened is the value this check
  // returns, not the text that came in.
  auto link = platform::external_link(url, chosen->log_folder);
  if (!link) co_return Error{link.error()};
  // The lambda owns its share of the opener and its own copy of the link, so both last as long as
  // the work does on the pool. Opening happens there because it may block, which would hold up the
  // executor running the commands.
  auto work = [chosen, link = *link] { return chosen->open(link); };
  auto& pool = platform::opener_pool(co_await asio::this_coro::executor);
  auto opened = co_await run_blocking(pool, std::move(work));
  if (!opened) co_return Error{opened.error()};
  co_return json{{"status", "ok"}};
}

Task<Result<json>> admin_get_stats(AppState& state) {
  // Keeps its own handle to the database for the length of the query.
  auto db = state.db;
  co_return co_await db->admin_stats();
}

Task<Result<json>> get_skill_catalog() { co_return json::array(); }

Task<Result<json>> developer_submit_skill(AppState&, json) { co_return Error{"Not implemented"}; }

// ---- cloud views: one request each, under the session lock ----

using cloud::CloudCell;
using cloud::CloudRequest;
using cloud::StatusRule;
using cloud::query_value;
using cloud::segment;

// The guard lives until the reply has been handled, so requests sent this way go out one at a
// time, and a slow one delays the other commands that need the session. The request is taken by
// value and stays in this coroutine while it waits for the lock.
Task<Result<json>> on_session(CloudCell& cell, CloudRequest request) {
  auto guard = co_await cell.mutex.lock();
  co_return co_await cloud::cloud_request(cell.state, std::move(request));
}

// The fixed answer in place of every failure.
Task<Result<json>> or_empty(CloudCell& cell, CloudRequest request, json empty) {
  // The error is dropped without a log line here, so the caller cannot tell a failed request from
  // an account that has nothing to show. Use it only for views where an empty list is an
  // acceptable answer.
  auto r = co_await on_session(cell, std::move(request));
  if (!r) co_return empty;
  co_return std::move(*r);
}

Task<Result<json>> bounty_list(CloudCell& cell, std::optional<std::string> status) {
  // Takes the lock itself instead of going through on_session, because list_bounties works on the
  // session state and not on a prepared request.
  auto guard = co_await cell.mutex.lock();
  co_return co_await cloud::list_bounties(cell.state, std::move(status));
}

Task<Result<json>> bounty_claim(CloudCell& cell, std::string bounty_id) {
  // The id goes through segment() before it joins the path, as do the other ids in these views, so
  // that it stays one part of the path.
  auto req = CloudRequest::to("POST", "/bounty/" + segment(bounty_id) + "/claim");
  co_return co_await on_session(cell, std::move(req));
}

Task<Result<json>> admin_list_submissions(CloudCell& cell, std::string admin_key, std::optional<std::string> status,
                                          std::optional<std::uint32_t> page) {
  // Without a page the first is asked for, always with 50 rows. No page and a status of "pending"
  // give "/admin/submissions?page=1&limit=50&status=pending"; page 3 alone gives
  // "/admin/submissions?page=3&limit=50". A page of 0 is sent as it is.
  std::string path = fmt::format("/admin/submissions?page={}&limit=50", page.value_or(1));
  if (status) path += "&status=" + query_value(*status);
  auto req = CloudRequest::to("GET", std::move(path))
                 .with_admin_key(std::move(admin_key))
                 .check(StatusRule::DetailOnly, "Admin request failed");
  co_return co_await on_session(cell, std::move(req));
}

Task<Result<json>> admin_review_submission(CloudCell& cell, std::string admin_key, std::string submission_id,
                                           std::string action, std::optional<std::string> notes) {
  // Only the exact text "approve" approves; other values, "Approve" included, take the reject
  // route.
  const char* verb = action == "approve" ? "approve" : "reject";
  // The same text is sent under both `notes` and `reason`, whichever way the review went. Without
  // notes both members are present and null, not left out.
  json note = notes ? json(*notes) : json(nullptr);
  auto req = CloudRequest::to("POST", "/admin/submissions/" + segment(submission_id) + "/" + verb)
                 .with_admin_key(std::move(admin_key))
                 .with_body(json{{"notes", note}, {"reason", note}})
                 .check(StatusRule::DetailOnly, "Review failed");
  co_return co_await on_session(cell, std::move(req));
}

Task<Result<json>> developer_get_submissions(CloudCell& cell) {
  co_return co_await on_session(cell, CloudRequest::to("GET", "/developer/submissions"));
}

Task<Result<json>> dev_delete_submission(CloudCell& cell, std::string submission_id) {
  auto req = CloudRequest::to("DELETE", "/developer/submissions/" + segment(submission_id))
                 .check(StatusRule::DetailOnly, "Delete failed");
  co_return co_await on_session(cell, std::move(req));
}

Task<Result<json>> dev_send_submission_message(CloudCell& cell, std::string submission_id, std::string message) {
  auto req = CloudRequest::to("POST", "/developer/submissions/" + segment(submission_id) + "/message")
                 .with_body(json{{"body", std::move(message)}});
  co_return co_await on_session(cell, std::move(req));
}

Task<Result<json>> dev_submission_messages(CloudCell& cell, std::string submission_id) {
  auto req = CloudRequest::to("GET", "/developer/submissions/" + segment(submission_id) + "/messages");
  co_return co_await on_session(cell, std::move(req));
}

// Has the members `listings` and `total`, so a reader of the fallback finds an empty list and a
// zero count where it expects them.
json empty_listings() {
  json j = json::object();
  j["listings"] = json::array();
  j["total"] = 0;
  return j;
}

Task<Result<json>> dev_my_listings(CloudCell& cell) {
  // The error texts given to this request are never seen, since or_empty puts the empty listings
  // in place of any failure, a missing session included.
  auto req = CloudRequest::to("GET", "/developer/listings").session_required("").check(StatusRule::Fixed, "");
  co_return co_await or_empty(cell, std::move(req), empty_listings());
}

Task<Result<json>> dev_dashboard_stats(CloudCell& cell) {
  co_return co_await on_session(cell, CloudRequest::to("GET", "/developer/stats"));
}

Task<Result<json>> dev_skill_analytics(CloudCell& cell, std::string skill_id) {
  auto req = CloudRequest::to("GET", "/developer/skills/" + segment(skill_id) + "/analytics");
  co_return co_await on_session(cell, std::move(req));
}

Task<Result<json>> dev_reviews(CloudCell& cell) {
  auto req = CloudRequest::to("GET", "/developer/reviews").session_required("").check(StatusRule::Fixed, "");
  // Built in two steps so that `reviews` is plainly an object member holding an empty array; brace
  // lists in this JSON library can be read as either arrays or objects.
  json empty = json::object();
  empty["reviews"] = json::array();
  co_return co_await or_empty(cell, std::move(req), std::move(empty));
}

Task<Result<json>> dev_sales_history(CloudCell& cell, std::optional<std::string> cursor,
                                     std::optional<std::uint32_t> limit) {
  // The limit defaults to 50 and comes first, so the cursor can always be joined with "&". Limit
  // 20 and cursor "abc" give "/developer/sales?limit=20&cursor=abc"; without a cursor the
  // parameter is left out, not sent empty.
  std::string path = fmt::format("/developer/sales?limit={}", limit.value_or(50));
  if (cursor) path += "&cursor=" + query_value(*cursor);
  co_return co_await on_session(cell, CloudRequest::to("GET", std::move(path)));
}

Task<Result<json>> dev_delete_listing(CloudCell& cell, std::string listing_id) {
  auto req = CloudRequest::to("DELETE", "/developer/listings/" + segment(listing_id))
                 .check(StatusRule::DetailOnly, "Delete failed");
  co_return co_await on_session(cell, std::move(req));
}

}  // namespace admin_commands_detail

// Each name list follows its handler's parameters in order, so adding, removing or moving a
// parameter needs the same change here.
void register_admin_commands(Dispatcher& d) {
  using namespace admin_commands_detail;
  d.add("restart_openclaw", {"state"}, restart_openclaw);
  // The three equal names stand for three different objects, the vault, the runner and the gateway
  // handles, told apart by the handler's parameter types.
  d.add("get_health_status", {"state", "state", "state"}, get_health_status);
  d.add("openclaw_browser_relay_status", {"settings"}, openclaw_browser_relay_status);
  d.add("browser_relay_set_disabled", {"disabled"}, browser_relay_set_disabled);
  d.add("open_external", {"url", "opener"}, open_external);
  d.add("admin_get_stats", {"state"}, admin_get_stats);
  d.add("get_skill_catalog", get_skill_catalog);
  d.add("developer_submit_skill", {"state", "submission"}, developer_submit_skill);
  d.add("bounty_list", {"state", "status"}, bounty_list);
  d.add("bounty_claim", {"state", "bounty_id"}, bounty_claim);
  d.add("admin_list_submissions", {"state", "admin_key", "status", "page"}, admin_list_submissions);
  d.add("admin_review_submission", {"state", "admin_key", "submission_id", "action", "notes"},
        admin_review_submission);
  d.add("developer_get_submissions", {"state"}, developer_get_submissions);
  d.add("dev_delete_submission", {"state", "submission_id"}, dev_delete_submission);
  d.add("dev_send_submission_message", {"state", "submission_id", "message"}, dev_send_submission_message);
  d.add("dev_submission_messages", {"state", "submission_id"}, dev_submission_messages);
  d.add("dev_my_listings", {"state"}, dev_my_listings);
  d.add("dev_dashboard_stats", {"state"}, dev_dashboard_stats);
  d.add("dev_skill_analytics", {"state", "skill_id"}, dev_skill_analytics);
  d.add("dev_reviews", {"state"}, dev_reviews);
  d.add("dev_sales_history", {"state", "cursor", "limit"}, dev_sales_history);
  d.add("dev_delete_listing", {"state", "listing_id"}, dev_delete_listing);
}

}  // namespace kelo::commands
