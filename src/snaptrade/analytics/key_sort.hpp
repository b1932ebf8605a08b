#pragma once
// Stable sorts that read each item's key once into an index and sort that:
// at 100k orders, member look-ups inside the comparator cost more than the
// sort itself.
#include <algorithm>
#include <cstddef>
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

}  // namespace kelo::snaptrade::analytics_detail
