#pragma once
// Typed managed state: components the shell hands to commands by type.
#include <memory>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

namespace kelo {

class StateRegistry {
 public:
  // Registers a state; false (and nothing changes) when one of the type exists.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::unique_lock lk(m_);
    return states_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value))).second;
  }
  // The registered state, or null while it is not managed.
  template <class T>
  std::shared_ptr<T> get() const {
    std::shared_lock lk(m_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::shared_mutex m_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace kelo
