// The bank analytics over generated transaction lists, each against a plain
// pass that reads and sums the same amounts, measured in the same run:
//   x_baseline  the analysis' time over the baseline's on the same list
//   x_10k       the 100k list's time over the 10k list's (linear: about 10)
//   x_10k_baseline  the same for the baseline: what the caches add, as the
//               10k list fits in them and the 100k list does not
// Those are the full sizes, run with KELO_BENCH_FULL=1. By default the lists
// are a tenth of them, 1k and 10k, and the counters name the smaller list
// (x_1k, x_1k_baseline); both lists then fit in the caches.
#include "bench_size.hpp"
#include "models/sort_orders.hpp"
#include "teller/analytics/recurring.hpp"
#include "teller/analytics/spending.hpp"
#include "teller/analytics/suspicious.hpp"
#include "teller/analytics/transactions.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <functional>
#include <map>
#include <random>

namespace {

using nlohmann::json;
using Analysis = std::function<void(const std::vector<json>&)>;

// Merchant names from letters only: digits vanish from merchant names.
std::string letters(std::size_t i) {
  std::string s;
  do {
    s.push_back(static_cast<char>('A' + i % 26));
    i /= 26;
  } while (i);
  return s;
}

// Three accounts; merchants (one per 50 transactions) charging weekly,
// monthly or yearly over two years, the rest one-off charges, deposits and
// transfers; half the transactions carry a bank category, the others only a
// description, about half of which hold a keyword.
std::vector<json> generate(std::size_t count) {
  static const char* accounts[3][4] = {{"acc_chk", "depository", "Checking", "1111"},
                                       {"acc_sav", "depository", "Savings", "2222"},
                                       {"acc_card", "credit", "Card", "3333"}};
  static const char* bank_categories[] = {"dining", "groceries", "shopping", "utilities", "entertainment", "travel"};
  static const char* keywords[] = {"NETFLIX", "KROGER", "STARBUCKS", "SHELL ", "VERIZON", "ADOBE", "SALON", "HOTEL"};
  static const char* one_offs[] = {"ACME PAYROLL", "TRANSFER TO SAVINGS", "ATM WITHDRAWAL", "BEST BUY 00412", "CITY PARKING"};
  std::mt19937_64 rng(42);
  const std::int64_t start = *kelo::teller::parse_charge_date("2023-01-01");
  std::vector<json> out;
  out.reserve(count);
  auto add = [&](std::size_t account_index, std::string description, double amount, std::int64_t day) {
    const auto& account = accounts[account_index];
    const bool credit = std::string_view(account[1]) == "credit";
    out.push_back({{"id", fmt::format("tx_{}", out.size())},
                   {"amount", fmt::format("{:.2f}", credit ? amount : -amount)},
                   {"date", kelo::teller::format_charge_date(day)},
                   {"description", std::move(description)},
                   {"category", out.size() % 2 == 0 ? bank_categories[rng() % 6] : ""},
                   {"status", rng() % 20 == 0 ? "pending" : "posted"},
                   {"account_id", account[0]},
                   {"account_type", account[1]},
                   {"account_name", account[2]},
                   {"account_last_four", account[3]},
                   {"institution", "First Bank"}});
  };
  const std::size_t merchants = std::max<std::size_t>(1, count / 50);
  for (std::size_t m = 0; m < merchants && out.size() < count; ++m) {
    const int gap = m % 3 == 0 ? 7 : m % 3 == 1 ? 30 : 365;
    const double amount = 5 + static_cast<double>(m % 200);
    for (std::int64_t day = start + static_cast<std::int64_t>(m % 28); day < start + 730 && out.size() < count; day += gap) {
      add(m % 3, fmt::format("SQ *{}{} STORE #{}", m % 2 ? keywords[m % 8] : "", letters(m), rng() % 9999),
          amount + static_cast<double>(rng() % 50) / 100, day);
    }
  }
  while (out.size() < count) {
    add(rng() % 3, fmt::format("{} {}", one_offs[rng() % 5], rng() % 99999), static_cast<double>(rng() % 300000) / 100,
        start + static_cast<std::int64_t>(rng() % 730));
  }
  // As the bank connection hands them over: each object read whole from a
  // reply, the list sorted newest first.
  std::shuffle(out.begin(), out.end(), rng);
  auto parsed = json::parse(json(out).dump()).get<std::vector<json>>();
  kelo::teller::sort_transactions_by_date(parsed);
  return parsed;
}

const std::vector<json>& transactions(std::size_t count) {
  static std::map<std::size_t, std::vector<json>> lists;
  auto it = lists.find(count);
  if (it == lists.end()) it = lists.emplace(count, generate(count)).first;
  return it->second;
}

// The larger list's length; the smaller one is a tenth of it.
std::size_t large_list() { return kelo::bench::sized<std::size_t>(100000, 10000); }

std::int64_t large_arg() { return static_cast<std::int64_t>(large_list()); }
std::int64_t small_arg() { return large_arg() / 10; }

void baseline(const std::vector<json>& list) {
  double sum = 0;
  for (const auto& tx : list) sum += kelo::models::parse_decimal(kelo::models::text_member(tx, "amount")).value_or(0);
  benchmark::DoNotOptimize(sum);
}

double seconds_of_one(const Analysis& analysis, const std::vector<json>& list) {
  const auto t0 = std::chrono::steady_clock::now();
  analysis(list);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Best of a few runs of each, taken in turns so that both see the same load
// on a shared machine; in seconds.
std::pair<double, double> best_in_turns(const Analysis& a, const Analysis& b, const std::vector<json>& list) {
  double best_a = 1e9, best_b = 1e9;
  for (int i = 0; i < 7; ++i) {
    best_a = std::min(best_a, seconds_of_one(a, list));
    best_b = std::min(best_b, seconds_of_one(b, list));
  }
  return {best_a, best_b};
}

void run(benchmark::State& state, const Analysis& analysis) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto& list = transactions(count);
  for (auto _ : state) analysis(list);
  const auto [own, base] = best_in_turns(analysis, baseline, list);
  state.counters["x_baseline"] = own / base;
  if (count >= large_list()) {
    const auto& small = transactions(count / 10);
    const auto [own_small, base_small] = best_in_turns(analysis, baseline, small);
    const std::string over = fmt::format("x_{}k", count / 10 / 1000);
    state.counters[over] = own / own_small;
    state.counters[over + "_baseline"] = base / base_small;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

void BM_BankBaselineSumAmounts(benchmark::State& state) { run(state, baseline); }
void BM_BankSpendingByCategory(benchmark::State& state) {
  run(state, [](const std::vector<json>& l) { benchmark::DoNotOptimize(kelo::teller::spending_by_category(l)); });
}
void BM_BankSuspiciousTransactions(benchmark::State& state) {
  run(state, [](const std::vector<json>& l) { benchmark::DoNotOptimize(kelo::teller::detect_suspicious_transactions(l)); });
}
void BM_BankRecurringCharges(benchmark::State& state) {
  run(state, [](const std::vector<json>& l) { benchmark::DoNotOptimize(kelo::teller::detect_recurring_charges(l)); });
}

BENCHMARK(BM_BankBaselineSumAmounts)->Arg(small_arg())->Arg(large_arg())->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BankSpendingByCategory)->Arg(small_arg())->Arg(large_arg())->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BankSuspiciousTransactions)->Arg(small_arg())->Arg(large_arg())->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BankRecurringCharges)->Arg(small_arg())->Arg(large_arg())->Unit(benchmark::kMillisecond);

}  // namespace
