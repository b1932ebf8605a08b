#pragma once
// The command dispatcher: one table from command name to handler. Two kinds of
// handler: inline ones answer on the calling (main) thread; all others run as
// a task on the run time, read their arguments and managed states, and answer
// when done.
#include "core/args.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kelo {

using json = nlohmann::json;

// The one-shot answer of a call: resolve with a value or reject with a value
// (for this system always a text). A resolver dropped unanswered rejects.
class Resolver {
 public:
  using Fn = std::function<void(bool ok, json value)>;
  Resolver() = default;
  explicit Resolver(Fn fn) : fn_(std::move(fn)) {}
  Resolver(Resolver&& o) noexcept : fn_(std::exchange(o.fn_, nullptr)) {}
  Resolver& operator=(Resolver&& o) noexcept;
  ~Resolver();

  void resolve(json value);
  void reject(json value);
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  Fn fn_;
};

struct CommandCall {
  std::string name;
  json args = json::object();
  Resolver resolver;
  std::string window = "main";
};

// The shell's texts.
std::string command_not_found(std::string_view name);
std::string state_not_managed(std::string_view field, std::string_view command);
std::string invalid_args(std::string_view key, std::string_view command, std::string_view inner);

class CommandContext {
 public:
  CommandContext(const std::string& command, const json& args, const StateRegistry& states)
      : command_(command), args_(args), states_(states) {}

  const std::string& command() const { return command_; }
  const json& args() const { return args_; }

  // A required argument under its exact snake_case key.
  template <class T>
  Result<T> arg(std::string_view key) const {
    auto it = args_.is_object() ? args_.find(key) : args_.end();
    if (!args_.is_object() || it == args_.end()) {
      return Error{invalid_args(key, command_, fmt::format("command {} missing required key {}", command_, key))};
    }
    auto r = ArgReader<T>::read(*it);
    if (!r) return Error{invalid_args(key, command_, r.error())};
    return r;
  }

  // An optional argument: absent or null gives nothing.
  template <class T>
  Result<std::optional<T>> opt_arg(std::string_view key) const {
    if (!args_.is_object()) return std::optional<T>();
    auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return std::optional<T>();
    auto r = ArgReader<T>::read(*it);
    if (!r) return Error{invalid_args(key, command_, r.error())};
    return std::optional<T>(std::move(*r));
  }

  // A managed state; `field` names the parameter in the error text.
  template <class S>
  Result<std::shared_ptr<S>> state(std::string_view field = "state") const {
    auto s = states_.get<S>();
    if (!s) return Error{state_not_managed(field, command_)};
    return s;
  }

 private:
  const std::string& command_;
  const json& args_;
  const StateRegistry& states_;
};

using CommandBody = std::function<Task<Result<json>>(CommandContext&)>;
using InlineBody = std::function<json()>;

class Dispatcher {
 public:
  Dispatcher(asio::any_io_executor ex, std::shared_ptr<const StateRegistry> states);

  // Registration happens before the window opens; names are unique.
  void add(std::string name, CommandBody body);
  void add_inline(std::string name, InlineBody body);

  // True when the name is in the table: the call is taken and will be
  // answered. False leaves the call untouched for the shell to reject.
  bool dispatch(CommandCall& call);

  bool contains(std::string_view name) const;
  std::size_t size() const { return table_.size(); }

 private:
  struct Entry {
    CommandBody body;
    InlineBody inline_body;
  };
  asio::any_io_executor ex_;
  std::shared_ptr<const StateRegistry> states_;
  std::unordered_map<std::string, Entry> table_;
};

}  // namespace kelo
