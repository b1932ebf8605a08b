/*
 * Answers Plaid-style POST requests from fixed tables and in-memory token maps. `answer` checks
 * the method, environment prefix, content type and credentials, then takes the lock and passes the
 * stripped path to `route`, which sends the item paths on to `item_data`. A token moves through
 * three maps: a link token becomes a public token in `complete_link`, and the exchange turns that
 * into an access token. Each map keeps the environment, so a token made under one prefix is
 * refused under another. One counter, `minted_`, numbers tokens, items and request ids alike, so a
 * test should not expect consecutive numbers of one kind.
 */
#include "fakes/plaid_server.hpp"

#include <algorithm>
#include <cctype>

namespace kelo::test {

using nlohmann::json;

namespace plaid_fake_detail {

const char* const kEnvironments[] = {"sandbox", "development", "production"};

struct Institution {
  const char* id;
  const char* name;
};
// Search walks this table from the top and stops adding at `count`, so the order here decides
// which matches survive a small count.
const Institution kInstitutions[] = {
    {"ins_3", "Chase"},         {"ins_4", "Wells Fargo"},     {"ins_5", "Citi"},
    {"ins_12", "Fidelity"},     {"ins_11", "Charles Schwab"}, {"ins_115616", "Vanguard"},
    {"ins_13", "PNC"},          {"ins_127989", "Bank of America"},
};

json institution(const Institution& i) {
  return json{{"institution_id", i.id},
              {"name", i.name},
              {"country_codes", json::array({"US"})},
              {"products", json::array({"transactions", "auth", "investments"})}};
}

// The lambda takes `unsigned char` because `std::tolower` is undefined for a negative `char`
// value.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Checks the shape, not the calendar: ten characters, dashes at 4 and 7, digits elsewhere. That
// fixed width is what lets `item_data` compare dates as plain strings.
bool is_date(const json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  // The length is tested first, so the indexes used here and in the loop, up to 9, are in bounds.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// Account ids are built from the item id, so two items never share an account. The "-checking" and
// "-brokerage" endings must match those used for transactions and holdings.
json accounts_of(const std::string& item_id) {
  return json::array(
      {json{{"account_id", item_id + "-checking"},
            {"balances", {{"available", 100.5}, {"current", 110.25}, {"iso_currency_code", "USD"}, {"limit", nullptr}}},
            {"mask", "0000"},
            {"name", "Plaid Checking"},
            {"subtype", "checking"},
            {"type", "depository"}},
       json{{"account_id", item_id + "-brokerage"},
            {"balances", {{"available", nullptr}, {"current", 5000}, {"iso_currency_code", "USD"}, {"limit", nullptr}}},
            {"mask", "1111"},
            {"name", "Plaid Brokerage"},
            {"subtype", "brokerage"},
            {"type", "investment"}}});
}

// Gives the same four purchases for each item, all on the checking account, with amounts running
// from 12.5 to 15.5. Only the ids differ between items.
json transactions_of(const std::string& item_id) {
  json out = json::array();
  const char* dates[] = {"2025-01-20", "2025-02-13", "2025-03-01", "2025-03-15"};
  int n = 0;
  for (const char* d : dates) {
    out.push_back(json{{"account_id", item_id + "-checking"},
                       {"amount", 12.5 + n},
                       {"date", d},
                       {"name", "Purchase " + std::to_string(n)},
                       {"transaction_id", item_id + "-tx-" + std::to_string(n)}});
    ++n;
  }
  return out;
}

}  // namespace plaid_fake_detail

namespace pfd = plaid_fake_detail;

// The request id is a constant, so this touches no shared state and `answer` can call it before
// taking the lock.
Reply plaid_error(int status, const std::string& type, const std::string& code, const std::string& message) {
  return Reply::json(status, json{{"display_message", nullptr},
                                  {"error_code", code},
                                  {"error_message", message},
                                  {"error_type", type},
                                  {"request_id", "req-error"}});
}

PlaidServer::PlaidServer(std::string client_id, std::string secret)
    : client_id_(std::move(client_id)), secret_(std::move(secret)) {
  // The handler keeps a pointer to this object, which must therefore stay at its address; the
  // mutex member already rules out copying or moving it.
  server.set_handler([this](const RecordedRequest& r) { return answer(r); });
}

std::string PlaidServer::environment_of(const RecordedRequest& r) {
  auto path = r.path();
  for (const char* env : pfd::kEnvironments) {
    // The slash on both sides makes this match a whole path segment: "/sandbox/accounts/get" is in
    // sandbox, while "/sandbox" alone has no environment and ends as a 404.
    std::string prefix = std::string("/") + env + "/";
    if (path.starts_with(prefix)) return env;
  }
  return {};
}

std::string PlaidServer::api_path_of(const RecordedRequest& r) {
  auto env = environment_of(r);
  // The extra 1 covers the leading slash. For "/sandbox/accounts/get" the environment has 7
  // characters, so the cut is at 8 and leaves "/accounts/get" with its own slash.
  return env.empty() ? r.path() : r.path().substr(env.size() + 1);
}

std::vector<RecordedRequest> PlaidServer::requests_to(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server.requests()) {
    if (api_path_of(r) == path) out.push_back(std::move(r));
  }
  return out;
}

// The link token stays in its map, so completing it twice gives two different public tokens. On a
// fresh server the first link token is "link-sandbox-1", its reply uses up "req-2", and completing
// it gives "public-sandbox-3".
std::string PlaidServer::complete_link(const std::string& link_token) {
  std::lock_guard lock(m_);
  auto it = link_tokens_.find(link_token);
  if (it == link_tokens_.end()) return {};
  std::string token = "public-" + it->second + "-" + std::to_string(++minted_);
  public_tokens_[token] = it->second;
  return token;
}

std::map<std::string, std::string> PlaidServer::items() const {
  std::lock_guard lock(m_);
  std::map<std::string, std::string> out;
  // Turns the map round, from token to item into item id to token. No entry is overwritten,
  // because each exchange gives its item a number of its own.
  for (const auto& [token, item] : access_tokens_) out[item.id] = token;
  return out;
}

// Needs `m_` held by the caller. It must not lock by itself, since `route` and `item_data` already
// run under that mutex and it is not recursive.
std::string PlaidServer::next_request_id() { return "req-" + std::to_string(++minted_); }

Reply PlaidServer::answer(const RecordedRequest& r) {
  const auto environment = environment_of(r);
  if (r.method != "POST" || environment.empty()) {
    return plaid_error(404, "INVALID_REQUEST", "NOT_FOUND", "unknown route " + r.method + " " + r.path());
  }
  // The value has to match exactly: a missing header is refused, and so is one with a charset
  // added.
  if (r.header("content-type") != "application/json") {
    return plaid_error(400, "INVALID_REQUEST", "INVALID_HEADERS", "Content-Type must be application/json");
  }
  json body = r.json();
  if (!body.is_object()) return plaid_error(400, "INVALID_REQUEST", "INVALID_BODY", "body could not be parsed as JSON");
  const auto id = body.find("client_id");
  const auto secret = body.find("secret");
  // The two end checks come first so that neither iterator is dereferenced when its field is
  // absent.
  if (id == body.end() || secret == body.end() || !id->is_string() || !secret->is_string()) {
    return plaid_error(400, "INVALID_REQUEST", "MISSING_FIELDS", "the following required fields are missing: client_id, secret");
  }
  if (*id != client_id_ || *secret != secret_) {
    return plaid_error(400, "INVALID_INPUT", "INVALID_API_KEYS", "invalid client_id or secret provided");
  }
  // The checks above read only the request and the constant credentials, so the lock starts here.
  // It is held until the reply is built, which makes each token lookup and update one step.
  std::lock_guard lock(m_);
  return route(environment, api_path_of(r), body);
}

Reply PlaidServer::route(const std::string& environment, const std::string& path, const json& body) {
  if (path == "/institutions/search") {
    // `body` is const, and `operator[]` on a const json needs the key to exist, so `contains` must
    // come first. The integer check then guards the conversion below.
    if (!body.contains("count") || !body["count"].is_number_integer() || body["count"] < 1 || body["count"] > 500) {
      return plaid_error(400, "INVALID_REQUEST", "INVALID_FIELD", "count must be an integer from 1 to 500");
    }
    // A missing or empty query matches every institution, because an empty string is found at
    // position 0. Query "C" with count 2 gives Chase and Citi.
    const auto query = pfd::lower(body.value("query", ""));
    const auto count = body["count"].get<std::size_t>();
    json found = json::array();
    for (const auto& i : pfd::kInstitutions) {
      if (found.size() < count && pfd::lower(i.name).find(query) != std::string::npos) found.push_back(pfd::institution(i));
    }
    return Reply::json(200, json{{"institutions", found}, {"request_id", next_request_id()}});
  }
  if (path == "/institutions/get_by_id") {
    const auto wanted = body.value("institution_id", "");
    for (const auto& i : pfd::kInstitutions) {
      if (wanted == i.id) return Reply::json(200, json{{"institution", pfd::institution(i)}, {"request_id", next_request_id()}});
    }
    return plaid_error(400, "INVALID_INPUT", "INVALID_INSTITUTION", "invalid institution_id provided");
  }
  if (path == "/link/token/create") {
    if (!body.contains("user") || !body["user"].is_object() || !body["user"].contains("client_user_id")) {
      return plaid_error(400, "INVALID_REQUEST", "MISSING_FIELDS", "the following required fields are missing: user.client_user_id");
    }
    std::string token = "link-" + environment + "-" + std::to_string(++minted_);
    link_tokens_[token] = environment;
    return Reply::json(200, json{{"expiration", "2030-01-01T00:00:00Z"}, {"link_token", token}, {"request_id", next_request_id()}});
  }
  if (path == "/item/public_token/exchange") {
    auto it = public_tokens_.find(body.value("public_token", ""));
    // A token used under the wrong environment is refused but not erased, so it can still be
    // exchanged under the right one.
    if (it == public_tokens_.end() || it->second != environment) {
      return plaid_error(400, "INVALID_INPUT", "INVALID_PUBLIC_TOKEN", "provided public token is in an invalid format");
    }
    // Erasing makes the token single use: a second exchange finds nothing and gets
    // INVALID_PUBLIC_TOKEN.
    public_tokens_.erase(it);
    // One number goes into both the item id and the access token. If it is 4 in sandbox, they are
    // "item4Qx7" and "access-sandbox-4-a1b2c3".
    const auto n = std::to_string(++minted_);
    Item item{"item" + n + "Qx7", environment};
    std::string access = "access-" + environment + "-" + n + "-a1b2c3";
    access_tokens_[access] = item;
    return Reply::json(200, json{{"access_token", access}, {"item_id", item.id}, {"request_id", next_request_id()}});
  }
  if (path == "/accounts/get" || path == "/accounts/balance/get" || path == "/transactions/get" ||
      path == "/investments/holdings/get") {
    return item_data(environment, path, body);
  }
  return plaid_error(404, "INVALID_REQUEST", "NOT_FOUND", "unknown route " + path);
}

// Runs under the lock taken in `answer`. Accounts and item are common to the four paths;
// transactions and holdings add their own fields.
Reply PlaidServer::item_data(const std::string& environment, const std::string& path, const json& body) {
  auto it = access_tokens_.find(body.value("access_token", ""));
  if (it == access_tokens_.end() || it->second.environment != environment) {
    return plaid_error(400, "INVALID_INPUT", "INVALID_ACCESS_TOKEN", "provided access token is in an invalid format");
  }
  const auto& item_id = it->second.id;
  json reply{{"accounts", pfd::accounts_of(item_id)}, {"item", {{"item_id", item_id}}}, {"request_id", next_request_id()}};
  if (path == "/transactions/get") {
    // The null default makes a missing date fail `is_date` and get a 400, where `operator[]` would
    // need the key to be there.
    if (!pfd::is_date(body.value("start_date", json())) || !pfd::is_date(body.value("end_date", json()))) {
      return plaid_error(400, "INVALID_REQUEST", "INVALID_FIELD", "start_date and end_date must be YYYY-MM-DD dates");
    }
    const auto start = body["start_date"].get<std::string>();
    const auto end = body["end_date"].get<std::string>();
    std::size_t count = 100;
    if (body.contains("options") && body["options"].is_object() && body["options"].contains("count")) {
      count = body["options"]["count"].get<std::size_t>();
    }
    json in_range = json::array();
    for (const auto& t : pfd::transactions_of(item_id)) {
      const auto date = t["date"].get<std::string>();
      // ISO dates sort as text, and both ends are included: 2025-02-13 to 2025-03-01 gives two
      // transactions.
      if (date >= start && date <= end) in_range.push_back(t);
    }
    // The total is taken before the page is cut, so a caller can see that more exist: two matches
    // with count 1 report a total of 2 and return one.
    reply["total_transactions"] = in_range.size();
    json page = json::array();
    for (std::size_t i = 0; i < in_range.size() && i < count; ++i) page.push_back(in_range[i]);
    reply["transactions"] = std::move(page);
  } else if (path == "/investments/holdings/get") {
    // The holding points to the brokerage account by `account_id` and to the entry in `securities`
    // by `security_id`, so these ids have to change together.
    reply["holdings"] = json::array({json{{"account_id", item_id + "-brokerage"},
                                          {"quantity", 10},
                                          {"security_id", "sec-vti"},
                                          {"institution_value", 2500}}});
    reply["securities"] = json::array({json{{"security_id", "sec-vti"}, {"ticker_symbol", "VTI"}, {"name", "Vanguard Total"}}});
  }
  return Reply::json(200, reply);
}

}  // namespace kelo::test
