#pragma once
// A set of texts that remembers only its newest members: what long-running
// loops note per run (ends claimed, runs logged once) without growing.
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_set>

namespace kelo {

class RecentSet {
 public:
  explicit RecentSet(std::size_t capacity) : capacity_(capacity) {}

  // False when the text is a member already; the oldest member goes when the
  // set is full.
  bool add(const std::string& text) {
    if (!members_.insert(text).second) return false;
    order_.push_back(text);
    if (order_.size() > capacity_) {
      members_.erase(order_.front());
      order_.pop_front();
    }
    return true;
  }

  bool contains(const std::string& text) const { return members_.contains(text); }

 private:
  std::size_t capacity_;
  std::deque<std::string> order_;
  std::unordered_set<std::string> members_;
};

}  // namespace kelo
