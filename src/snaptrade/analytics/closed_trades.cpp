#include "snaptrade/analytics/closed_trades.hpp"

#include "models/sort_orders.hpp"
#include "snaptrade/analytics/key_sort.hpp"

#include <fmt/format.h>

#include <string_view>
#include <unordered_map>

namespace kelo::snaptrade {

namespace closed_trades_detail {

using nlohmann::json;

// Remainders below this are floating-point dust, not quantity.
constexpr double kDust = 1e-9;

const json* member_of(const json& order, std::string_view key) {
  if (!order.is_object()) return nullptr;
  auto it = order.find(key);
  return it == order.end() ? nullptr : &*it;
}

const std::string* text_of(const json& order, std::string_view key) {
  const json* m = member_of(order, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

std::optional<double> number_of(const json& order, std::string_view key) {
  const json* m = member_of(order, key);
  if (!m || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

enum class Side { buy, sell, other };

bool equals_upper(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

Side side_of(const json& order) {
  const std::string* action = text_of(order, "action");
  if (!action) return Side::other;
  if (equals_upper(*action, "BUY")) return Side::buy;
  if (equals_upper(*action, "SELL")) return Side::sell;
  return Side::other;
}

struct OpenBuy {
  double quantity;
  double price;
  const std::string* time;  // into the BUY order; null when it had none
};

// One position's open buys, oldest first; `head` is the oldest still open.
struct OpenBuys {
  std::vector<OpenBuy> buys;
  std::size_t head = 0;
  bool empty() const { return head == buys.size(); }
};

std::optional<std::string> copy_of(const std::string* text) {
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

}  // namespace closed_trades_detail

bool is_executed_order(const nlohmann::json& order) {
  const std::string* status = closed_trades_detail::text_of(order, "status");
  if (!status) return false;
  return *status == "filled" || *status == "FILLED" || *status == "executed" || *status == "EXECUTED";
}

std::vector<const nlohmann::json*> executed_orders(std::span<const nlohmann::json> orders) {
  std::vector<const nlohmann::json*> out;
  for (const auto& order : orders) {
    if (is_executed_order(order)) out.push_back(&order);
  }
  return out;
}

std::vector<const nlohmann::json*> filled_priced_orders(std::span<const nlohmann::json> orders) {
  std::vector<const nlohmann::json*> out;
  for (const auto& order : orders) {
    if (is_executed_order(order) && closed_trades_detail::number_of(order, "price")) out.push_back(&order);
  }
  return out;
}

std::vector<const ClosedTrade*> losing_trades(const std::vector<ClosedTrade>& trades) {
  std::vector<const ClosedTrade*> out;
  for (const auto& trade : trades) {
    if (trade.pnl < 0) out.push_back(&trade);
  }
  return out;
}

void sort_orders_oldest_first(std::vector<const nlohmann::json*>& orders) {
  // The key and direction of models::compare_orders_oldest_first.
  analytics_detail::stable_sort_by_key(
      orders, [](const nlohmann::json* order) { return models::text_member(*order, "time_executed"); },
      [](std::string_view a, std::string_view b) { return a < b; });
}

std::vector<ClosedTrade> match_closed_trades(std::span<const nlohmann::json> orders) {
  using namespace closed_trades_detail;
  std::vector<const json*> sorted = filled_priced_orders(orders);
  sort_orders_oldest_first(sorted);

  std::vector<ClosedTrade> trades;
  std::unordered_map<std::string, std::size_t> position_of;  // "symbol|account" -> index into `positions`
  std::vector<OpenBuys> positions;
  std::string key;
  for (const json* order : sorted) {
    Side side = side_of(*order);
    if (side == Side::other) continue;
    const std::string* symbol = text_of(*order, "symbol");
    const std::string* account = text_of(*order, "account_name");
    if (!account) account = text_of(*order, "account_id");
    key.assign(symbol ? std::string_view(*symbol) : std::string_view());
    key += '|';
    key += account ? std::string_view(*account) : std::string_view("default");
    double quantity = number_of(*order, "quantity").value_or(0.0);
    double price = *number_of(*order, "price");
    const std::string* time = text_of(*order, "time_executed");

    if (side == Side::buy) {
      auto [it, added] = position_of.try_emplace(key, positions.size());
      if (added) positions.emplace_back();
      positions[it->second].buys.push_back({quantity, price, time});
      continue;
    }
    auto it = position_of.find(key);
    if (it == position_of.end()) continue;
    OpenBuys& open = positions[it->second];
    double remaining = quantity;
    while (remaining > kDust && !open.empty()) {
      OpenBuy& buy = open.buys[open.head];
      // The smaller of the two; a buy quantity that is no number gives way.
      double matched = buy.quantity < remaining ? buy.quantity : remaining;
      trades.push_back({symbol ? *symbol : std::string(), copy_of(buy.time), copy_of(time), buy.price, price, matched,
                        (price - buy.price) * matched});
      remaining -= matched;
      double rest = buy.quantity - matched;
      if (rest < kDust) {
        ++open.head;
      } else {
        buy.quantity = rest;
      }
    }
  }
  return trades;
}

std::string percent_text(double rate) { return fmt::format("{:.1f}%", rate); }

}  // namespace kelo::snaptrade
