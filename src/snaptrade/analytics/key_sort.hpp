#pragma once
// Stable sorts that read each item's key once into an index and sort that:
// at 100k orders, member look-ups inside the comparator cost more than the
// sort itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelo::snaptrade::analytics_detail {

// Items whose keys compare neither way keep their order.
template <class T, class KeyOf, class Before>
void stable_sort_by_key(std::vector<T>& items, KeyOf key_of, Before before) {
  using Key = std::decay_t<std::invoke_result_t<KeyOf&, const T&>>;
  std::vector<std::pair<Key, std::size_t>> index;
  index.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) index.emplace_back(key_of(items[i]), i);
  std::stable_sort(index.begin(), index.end(), [&](const auto& a, const auto& b) { return before(a.first, b.first); });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (const auto& entry : index) sorted.push_back(std::move(items[entry.second]));
  items.swap(sorted);
}

// A text as a sort key in byte order. The first 16 bytes, as two big-endian
// integers padded with zeros, decide most comparisons without a call to
// memcmp; equal prefixes fall back to the whole texts. Padding keeps the order:
// where two padded prefixes first differ, either both texts have a byte there
// or the shorter one has ended and sorts first, as it does by bytes.
struct TextKey {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::string_view text;

  explicit TextKey(std::string_view t) : text(t) {
    for (std::size_t i = 0; i < 16 && i < t.size(); ++i) {
      const auto byte = static_cast<std::uint64_t>(static_cast<unsigned char>(t[i]));
      if (i < 8) high |= byte << (8 * (7 - i));
      else low |= byte << (8 * (15 - i));
    }
  }
  friend bool operator<(const TextKey& a, const TextKey& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    return a.text < b.text;
  }
};

}  // namespace kelo::snaptrade::analytics_detail
