/*
 * Builds the Plaid tool entries and runs their calls as coroutines. A call opens a session from
 * the stored connection, builds a JSON body from the agent's arguments, and posts it with the
 * credentials added; the first step that fails ends the call with its error. Account tools also
 * turn an item reference into its access token before posting, and the exchange tool does the
 * reverse by storing a new token and handing out the reference. Both of those go through the
 * shared vault cell and hold its mutex while they touch it.
 */
#include "mcp/plaid_tools.hpp"

#include "core/base64.hpp"
#include "core/civil_date.hpp"
#include "core/http_client.hpp"
#include "mcp/plaid_credentials.hpp"
#include "mcp/provider_tools.hpp"
#include "mcp/token_vault.hpp"
#include "mcp/tool_handlers.hpp"
#include "skills/registry.hpp"
#include "vault/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace kelo::mcp {

namespace plaid_tools_detail {

using nlohmann::json;

// The credentials of this call and the host their environment picks.
struct Session {
  // Held by value because post moves the id and secret out into the request body; a session
  // therefore serves one request.
  PlaidCredentials credentials;
  std::string base_url;
};

// A wrong type is treated like a missing argument: a number under key yields the fallback, not an
// error. An empty string is a string and is returned as given.
std::string text_arg(const json& args, const char* key, std::string fallback) {
  const json* m = json_member(args, key);
  return m && m->is_string() ? m->get<std::string>() : std::move(fallback);
}

// "%Y-%m-%d" of the UTC day holding the instant.
std::string utc_date(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Integer division cuts towards zero, so negative seconds are shifted first to land on the
  // earlier day. For -1 this gives (-1 - 86399) / 86400 = -1, the day before the epoch, where
  // plain division would give 0.
  auto days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  auto d = civil::civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

// Steps before any request: the stored connection, its text, the
// credentials, the host.
Task<Result<Session>> open_session(std::shared_ptr<TokenVault> tokens, std::shared_ptr<const ToolSetContext> context) {
  // Two layers to test: the outer result tells whether the lookup worked, the inner optional
  // whether a connection exists. Each gets its own error, so a vault failure isn't reported as
  // "not connected".
  auto stored = co_await tokens->get_connection("plaid");
  if (!stored) co_return Error{stored.error()};
  if (!stored->has_value()) co_return Error{"Plaid not connected"};
  auto text = token_text((*stored)->access_token_bytes);
  if (!text) co_return Error{text.error()};
  auto credentials = load_plaid_credentials(*text);
  if (!credentials) co_return Error{credentials.error()};
  // Copied out of the context's addresses, and done before the next line moves the credentials
  // whose environment is read here.
  std::string base = plaid_base_url(credentials->environment, context->addresses);
  co_return Session{std::move(*credentials), std::move(base)};
}

// One POST with the credentials in the body; the reply decoded whatever its
// status. Neither request nor reply is logged.
Task<Result<json>> post(Session session, std::shared_ptr<const ToolSetContext> context, const char* path, json members) {
  // Written after the tool's own members, so these two keys hold the stored credentials even if
  // members already had them. members has to be a JSON object for the keyed access to work.
  members["client_id"] = std::move(session.credentials.client_id);
  members["secret"] = std::move(session.credentials.secret);
  http::Request request;
  request.method = "POST";
  request.url = session.base_url + path;
  request.json_body(members);
  request.timeout = context->request_timeout;
  // The request is moved into send, so the address is copied first for the error text below.
  const std::string url = request.url;
  auto reply = co_await context->plaid_http->send(std::move(request));
  if (!reply) {
    // A refusal of the firewall says why; nothing was sent.
    if (http::refused_before_sending(reply.error())) co_return Error{reply.error()};
    co_return Error{"error sending request for url (" + url + ")"};
  }
  // Parsed without exceptions, so a body that isn't JSON becomes an error result. A Plaid error
  // reply that is valid JSON comes back as a value, and callers must look for the fields they need
  // instead of taking success for granted.
  auto value = json::parse(reply->body, nullptr, false);
  if (value.is_discarded()) co_return Error{"error decoding response body"};
  co_return value;
}

// The whole step for tools whose members need nothing but the arguments.
using MembersOf = json (*)(const json& args);
// Handles and arguments are taken by value so that the coroutine's frame owns them across its
// suspensions. path is a bare pointer and has to outlive the task; the string literals passed here
// do.
Task<Result<json>> plaid_post(std::shared_ptr<TokenVault> tokens, std::shared_ptr<const ToolSetContext> context,
                              const char* path, json args, MembersOf members_of) {
  auto session = co_await open_session(std::move(tokens), context);
  if (!session) co_return Error{session.error()};
  // members_of runs only once a session is open, so a missing connection is reported before the
  // arguments are looked at.
  co_return co_await post(std::move(*session), context, path, members_of(args));
}

// Built once on first use and shared by the institution tools. Link tokens don't use it:
// link_members sends US alone.
const json& country_codes() {
  static const json codes = json::array({"US", "CA", "GB"});
  return codes;
}

// The access token an account tool sends: a stored item's token for its
// reference, any other text as given.
Task<Result<std::string>> resolve_access_token(std::shared_ptr<VaultCell> vault, std::string given) {
  // Text without the prefix goes through untouched, an empty string included, and the vault isn't
  // locked for it.
  if (!given.starts_with(kPlaidItemPrefix)) co_return given;
  const std::string id = given.substr(kPlaidItemPrefix.size());
  // Checked before the id becomes part of a dotted vault path. "plaid-item:a.b" is refused because
  // of the dot, and the bare prefix because the id is empty.
  if (!is_plaid_item_id(id)) co_return Error{"Unknown Plaid item: " + id};
  // The guard lives until the coroutine ends, so the read can't overlap a store_item_token call on
  // the same cell.
  auto guard = co_await vault->mutex.lock();
  auto stored = vault->vault().get(plaid_item_path(id));
  if (!stored) co_return Error{stored.error()};
  // An absent entry and one that isn't a string give the same answer as a malformed id.
  if (!stored->has_value() || !(*stored)->is_string()) co_return Error{"Unknown Plaid item: " + id};
  co_return (*stored)->get<std::string>();
}

// Saves the token under the item's path; an existing entry there is set anew. The caller has to
// check item_id first, as nothing here does.
Task<Status> store_item_token(std::shared_ptr<VaultCell> vault, std::string item_id, std::string access_token) {
  auto guard = co_await vault->mutex.lock();
  Vault& v = vault->vault();
  auto path = plaid_item_path(item_id);
  // The write runs on the vault's worker while this coroutine waits with the guard still held. The
  // lambda's references stay good because v, path and access_token belong to the vault or to this
  // suspended frame.
  co_return co_await run_blocking(vault->worker(),
                                  [&v, &path, &access_token] { return v.set(path, json(std::move(access_token))); });
}

// The account tools: the same step, with the item's access token first.
Task<Result<json>> account_post(std::shared_ptr<TokenVault> tokens, std::shared_ptr<VaultCell> vault,
                                std::shared_ptr<const ToolSetContext> context, const char* path, json args,
                                bool transactions) {
  auto session = co_await open_session(std::move(tokens), context);
  if (!session) co_return Error{session.error()};
  // Done after the session opens, so without a Plaid connection the call fails before the vault is
  // asked for an item. A missing argument becomes an empty string and is sent on as such.
  auto access = co_await resolve_access_token(std::move(vault), text_arg(args, "access_token", ""));
  if (!access) co_return Error{access.error()};
  json members{{"access_token", std::move(*access)}};
  if (transactions) {
    // One clock reading serves both defaults, so a day change between two readings can't alter the
    // span.
    const auto now = context->clock->wall_now();
    members["end_date"] = text_arg(args, "end_date", utc_date(now));
    // 2,592,000 seconds is 30 × 86,400, thus 30 days. The default counts back from the clock even
    // when the agent gives its own end_date. Given dates are passed on without a format check.
    members["start_date"] = text_arg(args, "start_date", utc_date(now - std::chrono::seconds(2'592'000)));
    auto count = non_negative_arg(args, "count");
    // Capped above only: 700 becomes 500, 0 stays 0, and no usable count gives 100.
    members["options"] = json{{"count", count ? std::min<std::uint64_t>(*count, 500) : 100}};
  }
  co_return co_await post(std::move(*session), context, path, std::move(members));
}

// The tools' members.
json search_members(const json& a) {
  auto count = non_negative_arg(a, "count");
  // Limited on both sides, unlike the transaction count: 0 becomes 1, 50 becomes 20, and no usable
  // count gives 10.
  return json{{"count", count ? std::clamp<std::uint64_t>(*count, 1, 20) : 10},
              {"country_codes", country_codes()},
              {"products", json::array({"transactions"})},
              {"query", text_arg(a, "query", "")}};
}

json institution_members(const json& a) {
  return json{{"country_codes", country_codes()}, {"institution_id", text_arg(a, "institution_id", "")}};
}

// Products given as an array replace the default even when the array is empty; any other type
// falls back to transactions. The json(...) wrapper gives both branches of the conditional the
// same type.
json link_members(const json& a) {
  const json* products = json_member(a, "products");
  return json{{"client_name", "Kelo"},
              {"country_codes", json::array({"US"})},
              {"language", "en"},
              {"products", products && products->is_array() ? json(collect_json_strings(*products))
                                                             : json::array({"transactions"})},
              {"user", json{{"client_user_id", text_arg(a, "user_id", "kelo-user")}}}};
}

json exchange_members(const json& a) { return json{{"public_token", text_arg(a, "public_token", "")}}; }

Task<Result<json>> create_link_token(std::shared_ptr<TokenVault> tokens, std::shared_ptr<const ToolSetContext> context,
                                     json args) {
  // context is copied here, not moved, because the link address below still needs it.
  auto reply = co_await plaid_post(std::move(tokens), context, "/link/token/create", std::move(args), link_members);
  if (!reply) co_return Error{reply.error()};
  const json* token = json_member(*reply, "link_token");
  // Copied out of the reply, since token points into *reply, which is moved into "raw" at the end.
  // If the reply holds no string link_token the text is empty, and "raw" still shows what Plaid
  // answered.
  std::string link_token = token && token->is_string() ? token->get<std::string>() : std::string();
  std::string link_url = context->addresses.plaid_link + "/link/v2/stable/link.html?token=" + link_token;
  co_return json{{"instructions",
                  "Open link_url in a browser to connect a bank account. After completing the flow, you will receive a "
                  "public_token — pass it to plaid.exchange_public_token to get a permanent access_token."},
                 {"link_token", std::move(link_token)},
                 {"link_url", std::move(link_url)},
                 {"raw", std::move(*reply)}};
}

Task<Result<json>> exchange_public_token(std::shared_ptr<TokenVault> tokens, std::shared_ptr<VaultCell> vault,
                                         std::shared_ptr<const ToolSetContext> context, json args) {
  auto reply = co_await plaid_post(std::move(tokens), std::move(context), "/item/public_token/exchange", std::move(args),
                                   exchange_members);
  if (!reply) co_return Error{reply.error()};
  json raw = std::move(*reply);
  // Both members are copies, so raw can be changed below without touching them. A reply that lacks
  // access_token, such as an error object, skips the storing step and is returned with nulls and
  // the raw reply.
  json access = member_or_null(raw, "access_token");
  json item = member_or_null(raw, "item_id");
  if (access.is_string()) {
    // The token stays in the vault; the agent, the model service and the
    // conversation only ever see the item's reference.
    if (!item.is_string() || !is_plaid_item_id(item.get_ref<const std::string&>())) {
      // The id is tested before the vault is touched, because it becomes both the storage path and
      // the reference handed back. Without a usable one the token could not be found again.
      co_return Error{"Plaid returned an access token without a usable item_id; nothing was stored"};
    }
    const std::string& id = item.get_ref<const std::string&>();
    // Storing comes before the swap below, so a reference is handed out only for a token that was
    // written. If the write fails the call ends with that error and the token isn't returned.
    auto stored = co_await store_item_token(std::move(vault), id, access.get<std::string>());
    if (!stored) co_return Error{stored.error()};
    // For item id "abc" the agent gets "plaid-item:abc", the form resolve_access_token recognises.
    access = std::string(kPlaidItemPrefix) + id;
    // The raw reply is returned as well, so its copy of the token has to be replaced too;
    // otherwise the token would reach the agent through "raw".
    raw["access_token"] = access;
  }
  co_return json{{"access_token", std::move(access)},
                 {"item_id", std::move(item)},
                 {"note", "Save this access_token — use it with plaid.get_accounts, plaid.get_transactions, and "
                          "plaid.get_balances."},
                 {"raw", std::move(raw)}};
}

// A handler's body: the call's handles and arguments in, a task that has
// not started out.
using Body = std::function<Task<Result<json>>(std::shared_ptr<TokenVault>, std::shared_ptr<VaultCell>,
                                              std::shared_ptr<const ToolSetContext>, json)>;

// The lambda isn't a coroutine itself: it copies path and members_of into plaid_post's parameters
// and returns that task. The task therefore doesn't depend on the Body object staying alive.
Body reply_tool(const char* path, MembersOf members_of) {
  return [path, members_of](std::shared_ptr<TokenVault> tokens, std::shared_ptr<VaultCell>,
                            std::shared_ptr<const ToolSetContext> context, json args) {
    return plaid_post(std::move(tokens), std::move(context), path, std::move(args), members_of);
  };
}

// Works like reply_tool but passes the vault on, because account_post may have to look up an
// item's token there. transactions adds the date range and options to the body.
Body account_tool(const char* path, bool transactions) {
  return [path, transactions](std::shared_ptr<TokenVault> tokens, std::shared_ptr<VaultCell> vault,
                              std::shared_ptr<const ToolSetContext> context, json args) {
    return account_post(std::move(tokens), std::move(vault), std::move(context), path, std::move(args), transactions);
  };
}

// Takes a single required name, which fits each tool here; other properties are left optional.
json schema(json properties, const char* required) {
  return json{{"type", "object"}, {"properties", std::move(properties)}, {"required", json::array({required})}};
}

// Describes one property. An array's element type isn't covered, so the caller adds "items" to it.
json prop(const char* type, const char* description) { return json{{"type", type}, {"description", description}}; }

}  // namespace plaid_tools_detail

namespace pld = plaid_tools_detail;
using nlohmann::json;

// The empty test is needed because all_of is true for an empty range. Plain ASCII ranges keep the
// answer independent of the locale. The dot is left out since it separates the parts of a vault
// path.
bool is_plaid_item_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Joins without checking; both users in this file run is_plaid_item_id on the id beforehand.
std::string plaid_item_path(std::string_view item_id) { return "plaid.items." + std::string(item_id); }

Task<void> register_plaid_tools(std::shared_ptr<TokenVault> tokens, std::shared_ptr<skills::SkillRegistryCell> registry,
                                std::shared_ptr<VaultCell> vault, std::shared_ptr<const ToolSetContext> context) {
  // name is what the agent calls; body gets the vault even for tools that ignore it, so that one
  // shape fits them all.
  struct Spec {
    const char* name;
    const char* description;
    json parameters;
    pld::Body body;
  };
  json products = pld::prop("array",
                            "Plaid products to request (e.g. ['transactions', 'auth', 'investments']). Defaults to "
                            "['transactions'].");
  // Completes the array property, which prop can't do by itself. It must precede the table below,
  // which copies products.
  products["items"] = json{{"type", "string"}};
  const char* linked = "Plaid access_token for the linked institution";
  // The endpoint paths and descriptions are literals, so the pointers kept in the bound bodies
  // stay valid. Limits named in the texts are enforced by the member builders, not by the schema,
  // so change both together.
  const Spec specs[] = {
      {"plaid.search_institutions",
       "Search for banks, credit unions, and brokerages that Plaid supports. Use this to find an institution before "
       "linking it.",
       pld::schema({{"query", pld::prop("string", "Institution name to search for (e.g. 'Chase', 'Wells Fargo', 'Fidelity')")},
                    {"count", pld::prop("integer", "Number of results to return (1-20, default 10)")}},
                   "query"),
       pld::reply_tool("/institutions/search", pld::search_members)},
      {"plaid.get_institution",
       "Get detailed information about a specific financial institution by its Plaid institution ID.",
       pld::schema({{"institution_id", pld::prop("string", "Plaid institution ID (e.g. 'ins_3' for Chase)")}},
                   "institution_id"),
       pld::reply_tool("/institutions/get_by_id", pld::institution_members)},
      {"plaid.create_link_token",
       "Create a Plaid Link token to start the bank account linking flow for a user. Returns a link_token that can be "
       "used to open Plaid Link in a browser.",
       pld::schema({{"user_id", pld::prop("string", "A unique identifier for the end user (e.g. their email or a UUID)")},
                    {"products", products}},
                   "user_id"),
       [](std::shared_ptr<TokenVault> t, std::shared_ptr<VaultCell>, std::shared_ptr<const ToolSetContext> c, json a) {
         return pld::create_link_token(std::move(t), std::move(c), std::move(a));
       }},
      {"plaid.exchange_public_token",
       "Exchange a Plaid public_token (received after user completes Plaid Link) for a permanent access_token. Store "
       "the access_token securely — you will need it for all subsequent API calls for this institution.",
       pld::schema({{"public_token",
                     pld::prop("string", "The public_token received from Plaid Link after user authorizes their bank")}},
                   "public_token"),
       pld::exchange_public_token},
      {"plaid.get_accounts",
       "Get all accounts for a linked institution. Requires the access_token obtained after completing Plaid Link for "
       "that institution.",
       pld::schema({{"access_token",
                     pld::prop("string",
                               "Plaid access_token for the linked institution (obtained via plaid.exchange_public_token)")}},
                   "access_token"),
       pld::account_tool("/accounts/get", false)},
      {"plaid.get_balances", "Get real-time account balances for a linked institution.",
       pld::schema({{"access_token", pld::prop("string", linked)}}, "access_token"),
       pld::account_tool("/accounts/balance/get", false)},
      {"plaid.get_transactions", "Get transaction history for a linked bank or brokerage account.",
       pld::schema({{"access_token", pld::prop("string", linked)},
                    {"start_date", pld::prop("string", "Start date in YYYY-MM-DD format (default: 30 days ago)")},
                    {"end_date", pld::prop("string", "End date in YYYY-MM-DD format (default: today)")},
                    {"count", pld::prop("integer", "Number of transactions to return (max 500, default 100)")}},
                   "access_token"),
       pld::account_tool("/transactions/get", true)},
      {"plaid.get_investments",
       "Get investment holdings and transactions for a linked brokerage account (Fidelity, Schwab, Vanguard, etc).",
       pld::schema({{"access_token", pld::prop("string", linked)}}, "access_token"),
       pld::account_tool("/investments/holdings/get", false)},
  };
  // Each tool gets its own copies of the shared handles, which keeps the vaults and the context
  // alive as long as the registry holds the entry.
  for (const auto& spec : specs) {
    auto entry = service_tool(spec.name, "plaid", spec.description, spec.parameters,
                              bind_tool(spec.body, tokens, vault, context));
    // Taken once the entry is complete, so the lock covers only the insertion. The guard ends with
    // each pass, and other users of the registry can get in between two tools.
    auto guard = co_await registry->mutex.lock();
    registry->registry.register_tool(std::move(entry));
  }
}

}  // namespace kelo::mcp
