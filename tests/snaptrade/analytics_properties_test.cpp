// Properties of the trading analytics over random order histories: a few
// symbols and accounts, whole-number quantities and prices, times within a
// few hours written in mixed offsets and forms so that windows and days meet.
#include "models/money.hpp"
#include "models/sort_orders.hpp"
#include "models/time.hpp"
#include "snaptrade/analytics/closed_trades.hpp"
#include "snaptrade/analytics/trade_stats.hpp"
#include "snaptrade/analytics/trading_patterns.hpp"

#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <cmath>
#include <cstdlib>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <tuple>

namespace {

using nlohmann::json;
using Orders = std::vector<json>;
namespace m = kelo::models;
namespace st = kelo::snaptrade;

// The same cases on every run; RC_PARAMS set outside still takes precedence.
const bool seeded = [] { return setenv("RC_PARAMS", "seed=20261217", 0) == 0; }();

constexpr std::int64_t kBase = 1709546400;  // 2024-03-04T10:00:00Z, a Monday

// Uniform over [lo, hi) whatever the test size: only the number of orders
// grows with it, not the spread of their times, prices and quantities.
int uniform(int lo, int hi) { return *rc::gen::resize(rc::kNominalSize, rc::gen::inRange(lo, hi)); }

// `utc_secs` written in the local time of `offset_minutes`.
std::string time_text(std::int64_t utc_secs, std::uint32_t millis, int offset_minutes, bool with_offset) {
  // Shifting the seconds before formatting makes the text show local time: 10:00:00Z with offset
  // 330 is formatted as 15:30:00Z, then loses its Z and gains +05:30.
  std::string t = m::format_rfc3339({utc_secs + offset_minutes * 60, millis * 1'000'000});
  t.pop_back();  // the Z
  // Index 10 is the separator, right after the ten characters of the date.
  t[10] = *rc::gen::element('T', 't', ' ');
  // The local time then stands with no hint of its offset, so the text no longer fixes the
  // instant.
  if (!with_offset) return t;
  if (offset_minutes == 0) return t + *rc::gen::element<std::string>("Z", "z", "+00:00");
  // The sign is written apart, because / and % on a negative offset would give negative parts:
  // -300 becomes 300, then -05:00.
  int a = std::abs(offset_minutes);
  return t + fmt::format("{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+', a / 60, a % 60);
}

std::string random_time(std::int64_t utc_secs) {
  // Four times in six the time falls on a whole second; the fractions test cuts and comparisons
  // below one second.
  std::uint32_t millis = *rc::gen::weightedElement<std::uint32_t>({{4, 0}, {1, 500}, {1, 999}});
  int offset = *rc::gen::element(0, 60, -300, 330);
  bool with_offset = *rc::gen::weightedElement<bool>({{12, true}, {1, false}});
  return time_text(utc_secs, millis, offset, with_offset);
}

struct Shape {
  bool all_timed = false;   // every order gets a time text
  bool clean = false;       // executed, priced, BUY or SELL only
};

json random_order(std::int64_t utc_secs, const Shape& shape) {
  json o = {{"symbol", *rc::gen::element<std::string>("AAPL", "MSFT", "TSLA")},
            {"quantity", uniform(0, 11)}};
  // Case 0 and case 2 both mean account A, one by name and one by id. Case 1 carries both members,
  // and there the name B must win over the id A.
  switch (*rc::gen::inRange(0, 4)) {
    case 0: o["account_name"] = "A"; break;
    case 1: o["account_name"] = "B"; o["account_id"] = "A"; break;
    case 2: o["account_id"] = "A"; break;
    default: break;  // "default"
  }
  if (shape.clean) {
    o["action"] = *rc::gen::element<std::string>("BUY", "SELL", "sell", "Buy");
    o["status"] = *rc::gen::element<std::string>("filled", "EXECUTED");
    o["price"] = uniform(1, 200);
  } else {
    o["action"] = *rc::gen::weightedElement<std::string>({{5, "BUY"}, {5, "SELL"}, {1, "sell"}, {1, "HOLD"}});
    o["status"] = *rc::gen::weightedElement<std::string>({{8, "filled"}, {2, "EXECUTED"}, {1, "pending"}, {1, "Filled"}});
    // Ten in twelve orders have a numeric price, one has it as text and one has none. model_order
    // keeps only the numeric ones.
    switch (*rc::gen::weightedElement<int>({{10, 0}, {1, 1}, {1, 2}})) {
      case 0: o["price"] = uniform(1, 200); break;
      case 1: o["price"] = "100"; break;
      default: break;
    }
  }
  // One order in sixteen lacks a time unless the shape demands one.
  if (shape.all_timed || *rc::gen::weightedElement<bool>({{15, true}, {1, false}})) o["time_executed"] = random_time(utc_secs);
  return o;
}

Orders random_orders(const Shape& shape = {}, int span_secs = 4 * 3600) {
  Orders out;
  const int n = uniform(0, 60);
  for (int i = 0; i < n; ++i) out.push_back(random_order(kBase + uniform(0, span_secs), shape));
  return out;
}

// The name goes before the id, and a member that is no string is passed over. Orders with neither
// share the account \"default\".
std::string account_of(const json& o) {
  if (auto it = o.find("account_name"); it != o.end() && it->is_string()) return *it;
  if (auto it = o.find("account_id"); it != o.end() && it->is_string()) return *it;
  return "default";
}

// The executed, priced orders in the landed oldest-first order.
std::vector<const json*> model_order(const Orders& orders) {
  std::vector<const json*> out;
  for (const auto& o : orders) {
    if (st::is_executed_order(o) && o.contains("price") && o["price"].is_number()) out.push_back(&o);
  }
  // The sort must be stable: orders that compare equal keep their input order, and FIFO matching
  // depends on it. The pointers refer into `orders`, which has to outlive the result.
  std::stable_sort(out.begin(), out.end(), [](const json* a, const json* b) { return m::compare_orders_oldest_first(*a, *b) < 0; });
  return out;
}

std::string upper(std::string s) {
  // toupper is undefined for negative values, which a plain char may hold, hence the cast.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// FIFO over unit lots: every share of a BUY is one lot.
struct UnitLotModel {
  double total_pnl = 0;
  std::map<std::string, std::int64_t> matched_by_symbol;
};
// Buying 3 at 10 and 2 at 12 opens the lots 10, 10, 10, 12, 12. Selling 4 at 15 takes the first
// four for 5 + 5 + 5 + 3 = 18, and one lot at 12 stays open.
UnitLotModel unit_lot_model(const Orders& orders) {
  UnitLotModel model;
  std::map<std::string, std::deque<double>> lots;
  for (const json* o : model_order(orders)) {
    // The account is part of the key, so a sale never closes shares bought in another account.
    std::string key = (*o)["symbol"].get<std::string>() + "|" + account_of(*o);
    auto quantity = (*o)["quantity"].get<std::int64_t>();
    double price = (*o)["price"].get<double>();
    std::string action = upper((*o)["action"]);
    if (action == "BUY") {
      for (std::int64_t i = 0; i < quantity; ++i) lots[key].push_back(price);
    } else if (action == "SELL") {
      auto& open = lots[key];
      // Whatever is sold beyond the open lots is dropped; it opens no short position.
      for (std::int64_t i = 0; i < quantity && !open.empty(); ++i) {
        model.total_pnl += price - open.front();
        open.pop_front();
        ++model.matched_by_symbol[(*o)["symbol"]];
      }
    }
  }
  return model;
}

RC_GTEST_PROP(TradeAnalyticsProperties, RealisedPnlMatchesUnitLotFifo, ()) {
  const Orders orders = random_orders();
  const auto trades = st::match_closed_trades(orders);
  const UnitLotModel model = unit_lot_model(orders);
  double sum = 0;
  std::map<std::string, std::int64_t> matched;
  for (const auto& t : trades) {
    sum += t.pnl;
    RC_ASSERT(t.pnl == (t.exit_price - t.entry_price) * t.quantity);
    // The model makes an entry only when a lot is matched, so a trade of quantity 0 must not add a
    // symbol here or the maps would differ.
    if (t.quantity > 0) matched[t.symbol] += static_cast<std::int64_t>(t.quantity);
  }
  // Exact equality is fair because prices and quantities are small whole numbers, whose products
  // and sums a double holds without rounding.
  RC_ASSERT(sum == model.total_pnl);
  RC_ASSERT(matched == model.matched_by_symbol);
  const json result = st::analyze_trades(orders);
  // With nothing closed, the summary carries a message in place of the totals.
  if (trades.empty()) {
    RC_ASSERT(result["summary"].contains("message"));
  } else {
    RC_ASSERT(result["summary"]["total_realized_pnl"] == m::format_money_text(model.total_pnl));
  }
}

// Per account and symbol: what closed against what was bought and sold.
void check_matched_quantities(const Orders& orders, bool buys_first) {
  std::set<std::string> accounts;
  for (const auto& o : orders) accounts.insert(account_of(o));
  for (const auto& account : accounts) {
    // Each account is matched alone, because the sums below are kept by symbol only.
    Orders mine;
    for (const auto& o : orders) {
      if (account_of(o) == account) mine.push_back(o);
    }
    std::map<std::string, double> bought, sold, matched;
    for (const json* o : model_order(mine)) {
      std::string action = upper((*o)["action"]);
      if (action == "BUY") bought[(*o)["symbol"]] += (*o)["quantity"].get<double>();
      if (action == "SELL") sold[(*o)["symbol"]] += (*o)["quantity"].get<double>();
    }
    for (const auto& t : st::match_closed_trades(mine)) matched[t.symbol] += t.quantity;
    for (const auto& [symbol, q] : matched) {
      // A symbol that was never bought reads as 0 here, so any quantity matched for it fails.
      RC_ASSERT(q <= bought[symbol]);
      RC_ASSERT(q <= sold[symbol]);
    }
    if (buys_first) {
      // With all buys before all sells the bound is reached: 7 bought and 4 sold match 4, 3 bought
      // and 9 sold match 3. Symbols that were only sold are covered by the bound above.
      for (const auto& [symbol, q] : bought) RC_ASSERT(matched[symbol] == std::min(q, sold[symbol]));
    }
  }
}

RC_GTEST_PROP(TradeAnalyticsProperties, MatchedQuantityIsBoundedByBuysAndSells, ()) {
  check_matched_quantities(random_orders(), false);
}

RC_GTEST_PROP(TradeAnalyticsProperties, MatchedQuantityIsTheSmallerWhenBuysComeFirst, ()) {
  Orders orders = random_orders();
  // Buys on the 4th, sells on the 5th, whatever the offset.
  for (auto& o : orders) {
    const bool is_buy = o.contains("action") && upper(o["action"]) == "BUY";
    // Buys read 10:00 to 10:59 at offset 0 or 05:00 to 05:59 at -300, and stay on the 4th either
    // way. Sells lie 24 hours later, so the written date and the instant give the same order.
    o["time_executed"] = time_text(kBase + (is_buy ? 0 : 86400) + uniform(0, 3600), 0, *rc::gen::element(0, -300), true);
  }
  check_matched_quantities(orders, true);
}

RC_GTEST_PROP(TradeAnalyticsProperties, CountsAgree, ()) {
  const Orders orders = random_orders();
  const json result = st::analyze_trades(orders);
  // Histories without a closed trade have no counts to compare and are discarded, not passed.
  RC_PRE(!result["summary"].contains("message"));
  const auto& summary = result["summary"];
  const auto n = summary["total_closed_trades"].get<std::uint64_t>();
  // A trade that breaks even must still land in one of the two counts.
  RC_ASSERT(summary["wins"].get<std::uint64_t>() + summary["losses"].get<std::uint64_t>() == n);
  std::uint64_t hours = 0, days = 0, by_symbol = 0;
  for (const auto& h : result["time_analysis"]["trades_by_hour"]) hours += h["trade_count"].get<std::uint64_t>();
  for (const auto& d : result["time_analysis"]["trades_by_day_of_week"]) days += d["trade_count"].get<std::uint64_t>();
  for (const auto& s : result["by_symbol"]) by_symbol += s["trade_count"].get<std::uint64_t>();
  RC_ASSERT(hours == days);
  // Not equality: a trade may be missing from the time tables, but then from both alike.
  RC_ASSERT(hours <= n);
  RC_ASSERT(by_symbol == n);
}

// by_symbol entries and flagged days as sets: their ties have no defined order.
json without_tie_order(json result, const char* list) {
  if (result.contains(list)) {
    auto& items = result[list].get_ref<json::array_t&>();
    std::sort(items.begin(), items.end());
  }
  return result;
}

RC_GTEST_PROP(TradeAnalyticsProperties, InputOrderDoesNotMatterWithDistinctTimes, ()) {
  Orders orders = random_orders(Shape{.all_timed = true});
  // Distinct instants give distinct texts, whatever their form.
  for (std::size_t i = 0; i < orders.size(); ++i) orders[i]["time_executed"] = random_time(kBase + static_cast<std::int64_t>(i) * 97);
  Orders shuffled = orders;
  // Seeding from rapidcheck ties the shuffle to the run's seed, so a failing case can be repeated.
  std::mt19937 rng(*rc::gen::arbitrary<std::uint32_t>());
  std::shuffle(shuffled.begin(), shuffled.end(), rng);

  RC_ASSERT(st::match_closed_trades(shuffled) == st::match_closed_trades(orders));
  RC_ASSERT(without_tie_order(st::analyze_trades(shuffled), "by_symbol") == without_tie_order(st::analyze_trades(orders), "by_symbol"));
  RC_ASSERT(without_tie_order(st::detect_overtrading(shuffled, 3), "overtrading_days") ==
            without_tie_order(st::detect_overtrading(orders, 3), "overtrading_days"));
  // Compared without sorting, so the order of the findings must not depend on the input either.
  RC_ASSERT(st::detect_revenge_trades(shuffled) == st::detect_revenge_trades(orders));
}

// Whole seconds from `a` to `b`, cut toward zero.
std::int64_t whole_seconds(const m::UtcTime& a, const m::UtcTime& b) {
  // The nanoseconds have to take part before the cut: from 10.5 s to 70.0 s the seconds differ by
  // 60, but only 59 whole ones have passed. The 128-bit type leaves room for any distance in
  // nanoseconds.
  __int128 nanos = static_cast<__int128>(b.secs - a.secs) * 1'000'000'000 + (static_cast<__int128>(b.nanos) - a.nanos);
  return static_cast<std::int64_t>(nanos / 1'000'000'000);
}

using Finding = std::tuple<std::string, std::string, std::string, std::string, std::int64_t, std::string, std::string>;

// The walk as described: for every losing trade, from the first candidate on.
std::vector<Finding> literal_revenge_walk(const Orders& orders) {
  std::vector<const json*> candidates;
  for (const auto& o : orders) {
    // No price is asked for here, unlike in model_order: an executed order without a numeric price
    // closes no trade but can still follow a loss.
    if (st::is_executed_order(o)) candidates.push_back(&o);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const json* a, const json* b) { return m::compare_orders_oldest_first(*a, *b) < 0; });
  const auto trades = st::match_closed_trades(orders);
  std::vector<Finding> out;
  for (const auto& t : trades) {
    if (!(t.pnl < 0) || !t.exit_time) continue;
    auto exit = m::parse_rfc3339(*t.exit_time);
    if (!exit) continue;
    for (const json* c : candidates) {
      auto at = m::parse_rfc3339(m::text_member(*c, "time_executed"));
      if (!at) continue;
      std::int64_t gap = whole_seconds(*exit, *at);
      // Accepts 60 to 1859 seconds, which gap / 60 turns into 1 to 30 minutes. 59 seconds is too
      // soon and 1860 too late.
      if (gap >= 60 && gap < 1860) {
        out.emplace_back(*t.exit_time, m::format_money_text(t.pnl), t.symbol, std::string(m::text_member(*c, "action")),
                         gap / 60, std::string(m::text_member(*c, "symbol")), std::string(m::text_member(*c, "time_executed")));
        // A loss yields one finding at most, the first candidate in sorted order. The same order
        // may still answer for several losses.
        break;
      }
    }
  }
  return out;
}

RC_GTEST_PROP(TradeAnalyticsProperties, IndexedRevengeSearchEqualsTheWalk, ()) {
  // One hour and two positions, so that most histories hold losses with
  // orders after them.
  Orders orders = random_orders({}, 3600);
  for (auto& o : orders) {
    // Without the name, account_of falls back to the id A or to \"default\", so more orders share
    // an account.
    o.erase("account_name");
    o["symbol"] = *rc::gen::element<std::string>("AAPL", "MSFT");
  }
  const json result = st::detect_revenge_trades(orders);
  std::vector<Finding> found;
  for (const auto& f : result["revenge_trades"]) {
    const auto& l = f["losing_trade"];
    const auto& r = f["revenge_trade"];
    // The date is the first ten characters of the exit time as written, so it is the local date of
    // that text and not the UTC one.
    RC_ASSERT(f["date"] == l["exit_time"].get<std::string>().substr(0, 10));
    found.emplace_back(l["exit_time"], l["pnl"], l["symbol"], r["action"], r["gap_minutes"].get<std::int64_t>(), r["symbol"], r["time"]);
  }
  // Compares the lists in order, so findings must follow the order of the closed trades.
  RC_ASSERT(found == literal_revenge_walk(orders));
  RC_ASSERT(result["summary"]["suspected_revenge_trades"] == found.size());
  // The tags show in the run's statistics how many cases had findings, since two empty lists agree
  // trivially.
  RC_TAG(found.empty() ? "no finding" : "findings");
}

RC_GTEST_PROP(TradeAnalyticsProperties, OldestFirstKeepsTheLandedOrder, ()) {
  const Orders orders = random_orders();
  std::vector<const json*> ours, landed;
  for (const auto& o : orders) ours.push_back(&o);
  landed = ours;
  st::sort_orders_oldest_first(ours);
  std::stable_sort(landed.begin(), landed.end(), [](const json* a, const json* b) { return m::compare_orders_oldest_first(*a, *b) < 0; });
  // Compares addresses, not contents, so swapping two orders with equal content would still be
  // noticed.
  RC_ASSERT(ours == landed);
}

RC_GTEST_PROP(TradeAnalyticsProperties, MoneyTextReadsBackWithinHalfACent, ()) {
  // Half the values are thousandths up to 100 million either way, which often fall on half a cent,
  // such as 1.005. The others are arbitrary finite doubles below 1e12.
  const double x = *rc::gen::weightedOneOf<double>(
      {{1, rc::gen::map(rc::gen::inRange<std::int64_t>(-100'000'000'000, 100'000'000'000), [](std::int64_t v) { return v / 1000.0; })},
       {1, rc::gen::suchThat(rc::gen::arbitrary<double>(), [](double v) { return std::isfinite(v) && std::fabs(v) < 1e12; })}});
  const std::string text = m::format_money_text(x);
  const bool negative = text.rfind("-$", 0) == 0;
  // The sign follows x and not the rounded amount: -0.001 must still start with -$, while negative
  // zero must not.
  RC_ASSERT(negative == (x < 0));
  RC_ASSERT(negative || text.rfind('$', 0) == 0);
  RC_ASSERT(text.find("$-") == std::string::npos);
  // Half a cent, and the spacing of doubles near x for the reading back.
  const double slack = 4 * (std::nextafter(std::fabs(x), INFINITY) - std::fabs(x));
  RC_ASSERT(std::fabs(m::parse_money_text(text) - x) <= 0.005 + slack);
}

}  // namespace
