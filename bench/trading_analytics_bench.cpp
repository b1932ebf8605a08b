// The trading analytics over seeded order histories of 1k, 10k and 100k
// orders, against a plain pass over the same orders in the same run: the pass
// reads `status`, `price`, `quantity` and `time_executed` of every order and
// sums quantity times price, which is mostly JSON member look-up. At 100k,
// analyze_trades should stay within 6 times that pass and both detectors
// together within 8 times; all should fit N log N or better.
#include "snaptrade/analytics/trade_stats.hpp"
#include "snaptrade/analytics/trading_patterns.hpp"
#include "models/time.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <random>

namespace {

using nlohmann::json;

// 50 symbols, 5 accounts, offsets Z, -05:00, +01:00 and +05:30, one order in
// ten not executed; about 400 orders a day, so revenge windows hold orders.
// Parsed from one text, newest first, as the order history arrives.
json::array_t trading_orders(std::size_t n) {
  std::mt19937_64 rng(0x5eed + n);
  std::uniform_int_distribution<int> symbol(0, 49), account(0, 4), side(0, 1), quantity(1, 100), tenth(0, 9), offset(0, 3),
      step(1, 430);
  std::uniform_real_distribution<double> move(-0.02, 0.02);
  static constexpr int kOffsetMinutes[] = {0, -300, 60, 330};
  std::vector<double> price(50, 100.0);
  std::int64_t at = 1704067200;  // 2024-01-01T00:00:00Z
  std::vector<std::string> texts;
  texts.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    at += step(rng);
    const int s = symbol(rng);
    price[s] *= 1 + move(rng);
    const int off = kOffsetMinutes[offset(rng)];
    std::string time = kelo::models::format_rfc3339({at + off * 60, 0});
    time.pop_back();
    time += off == 0 ? std::string("Z") : fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', std::abs(off) / 60, std::abs(off) % 60);
    const int a = account(rng);
    texts.push_back(fmt::format(
        R"({{"account_id":"acc-{0}","account_name":"Account {0}","action":"{1}","broker":"Example Broker","id":"order-{2}",)"
        R"("order_type":"Market","price":{3:.2f},"quantity":{4},"status":"{5}","symbol":"SYM{6:02}","time_executed":"{7}","time_in_force":"Day"}})",
        a, side(rng) ? "BUY" : "SELL", i, price[s], quantity(rng), tenth(rng) == 0 ? "CANCELED" : "EXECUTED", s, time));
  }
  std::string text = "[";
  for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
    if (text.size() > 1) text += ",\n";
    text += *it;
  }
  text += "]";
  return std::move(json::parse(text).get_ref<json::array_t&>());
}

const json::array_t& orders_of(std::size_t n) {
  static std::map<std::size_t, json::array_t> cache;
  auto it = cache.find(n);
  if (it == cache.end()) it = cache.emplace(n, trading_orders(n)).first;
  return it->second;
}

double plain_pass(const json::array_t& orders) {
  double sum = 0;
  std::size_t text_bytes = 0;
  for (const auto& o : orders) {
    auto status = o.find("status");
    auto price = o.find("price");
    auto quantity = o.find("quantity");
    auto time = o.find("time_executed");
    if (status != o.end() && status->is_string()) text_bytes += status->get_ref<const std::string&>().size();
    if (time != o.end() && time->is_string()) text_bytes += time->get_ref<const std::string&>().size();
    if (price != o.end() && quantity != o.end() && price->is_number() && quantity->is_number()) {
      sum += price->get<double>() * quantity->get<double>();
    }
  }
  benchmark::DoNotOptimize(text_bytes);
  return sum;
}

json detect_patterns(const json::array_t& orders) {
  return {{"overtrading", kelo::snaptrade::detect_overtrading(orders, 10)},
          {"revenge_trading", kelo::snaptrade::detect_revenge_trades(orders)}};
}

template <class Fn>
void run_over_orders(benchmark::State& state, Fn fn) {
  const auto& orders = orders_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(fn(orders));
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_TradeOrders_PlainPass(benchmark::State& state) { run_over_orders(state, plain_pass); }
void BM_AnalyzeTrades(benchmark::State& state) {
  run_over_orders(state, [](const auto& orders) { return kelo::snaptrade::analyze_trades(orders); });
}
void BM_DetectPatterns(benchmark::State& state) { run_over_orders(state, detect_patterns); }

BENCHMARK(BM_TradeOrders_PlainPass)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_AnalyzeTrades)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_DetectPatterns)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond)->Complexity();

// All three on the same 100k orders in one loop; the counters are the cost
// ratios to the plain pass (targets: 6 and 8).
void BM_TradeAnalyticsOverPlainPass(benchmark::State& state) {
  const auto& orders = orders_of(100000);
  using clock = std::chrono::steady_clock;
  clock::duration plain{}, analyze{}, detect{};
  for (auto _ : state) {
    auto t0 = clock::now();
    benchmark::DoNotOptimize(plain_pass(orders));
    auto t1 = clock::now();
    benchmark::DoNotOptimize(kelo::snaptrade::analyze_trades(orders));
    auto t2 = clock::now();
    benchmark::DoNotOptimize(detect_patterns(orders));
    auto t3 = clock::now();
    plain += t1 - t0;
    analyze += t2 - t1;
    detect += t3 - t2;
  }
  const auto base = static_cast<double>(std::max<clock::rep>(plain.count(), 1));
  state.counters["analyze_over_plain"] = static_cast<double>(analyze.count()) / base;
  state.counters["detect_over_plain"] = static_cast<double>(detect.count()) / base;
  state.counters["plain_ms"] = std::chrono::duration<double, std::milli>(plain).count() / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TradeAnalyticsOverPlainPass)->Unit(benchmark::kMillisecond);

}  // namespace
