/*
 * Pairs each SELL with the oldest open buys of its position and reports every matched piece
 * through on_match. The rows are walked once in the given order, which must already be oldest
 * first. Buys queue up per symbol and account, and a SELL eats into its queue from the head.
 */
#include "snaptrade/analytics/fifo_match.hpp"

#include <string_view>
#include <unordered_map>

namespace kelo::snaptrade::analytics_detail {

namespace fifo_match_detail {

// Remainders below this are floating-point dust, not quantity.
constexpr double kDust = 1e-9;

enum class Side { buy, sell, other };

// `upper` must already be upper case. Only ASCII letters of `text` are folded: "Buy" matches
// "BUY", "BUY " does not.
bool equals_upper(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

Side side_of(const std::string* action) {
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
  // Closed buys stay in the vector and only `head` advances, so closing one shifts nothing.
  std::vector<OpenBuy> buys;
  std::size_t head = 0;
  bool empty() const { return head == buys.size(); }
};

}  // namespace fifo_match_detail

void match_fifo(const std::vector<OrderRow>& rows, const std::function<void(const LotMatch&)>& on_match) {
  using namespace fifo_match_detail;
  std::unordered_map<std::string, std::size_t> position_of;  // "symbol|account" -> index into `positions`
  std::vector<OpenBuys> positions;
  std::string key;
  for (const OrderRow& row : rows) {
    const OrderFields& f = row.fields;
    const Side side = side_of(f.action);
    if (side == Side::other || !f.price) continue;
    const std::string* account = f.account_name ? f.account_name : f.account_id;
    key.assign(f.symbol ? std::string_view(*f.symbol) : std::string_view());
    key += '|';
    key += account ? std::string_view(*account) : std::string_view("default");
    const double price = *f.price;

    if (side == Side::buy) {
      // positions.size() is the index that emplace_back fills next, so the two lines belong
      // together. Indices, unlike pointers, survive the vector's growth.
      auto [it, added] = position_of.try_emplace(key, positions.size());
      if (added) positions.emplace_back();
      positions[it->second].buys.push_back({f.quantity, price, f.time});
      continue;
    }
    auto it = position_of.find(key);
    if (it == position_of.end()) continue;
    OpenBuys& open = positions[it->second];
    double remaining = f.quantity;
    // With open buys of 10 at 5 and 5 at 6, a SELL of 12 at 8 reports 10 with pnl 30, then 2 with
    // pnl 4, and leaves 3 of the second buy open.
    while (remaining > kDust && !open.empty()) {
      OpenBuy& buy = open.buys[open.head];
      // The smaller of the two; a buy quantity that is no number gives way.
      const double matched = buy.quantity < remaining ? buy.quantity : remaining;
      on_match({&f, buy.time, buy.price, matched, (price - buy.price) * matched});
      remaining -= matched;
      const double rest = buy.quantity - matched;
      // Each pass either closes the head buy or uses up the SELL, so the loop ends.
      if (rest < kDust) {
        ++open.head;
      } else {
        buy.quantity = rest;
      }
    }
  }
}

}  // namespace kelo::snaptrade::analytics_detail
