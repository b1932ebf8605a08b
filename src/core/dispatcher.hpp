#pragma once
// The command dispatcher: one table from command name to handler. Two kinds of
// handler: inline ones answer on the calling (main) thread; all others run as
// a task on the run time. Those are plain functions of their values: the
// dispatcher reads the arguments and managed states from the parameter types,
// answers their errors itself, and answers with the body's result.
#include "core/args.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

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

// What a typed command reads from: its name, its arguments, the managed
// states and the keys given at registration, one per parameter.
struct CallInput {
  const std::string& command;
  const json& args;
  const StateRegistry& states;
  const std::vector<std::string>& keys;
};

namespace dispatch_detail {

// The shared, non-template steps of reading a parameter (dispatcher.cpp).
const json* find_arg(const CallInput& in, std::string_view key);      // absent: null
const json* find_opt_arg(const CallInput& in, std::string_view key);  // absent or null: null
Error missing_arg(const CallInput& in, std::string_view key);
Error bad_arg(const CallInput& in, std::string_view key, std::string_view inner);
Error missing_state(const CallInput& in, std::string_view key);

// A body ready to run (`work`), the values its references point at (`keep`,
// alive until the body is done), or the first argument error.
struct Started {
  Task<Result<json>> work;
  std::shared_ptr<void> keep;
  std::optional<Error> error;
};

// How one parameter is read: `Held` is what the dispatcher keeps while the
// body runs, `read` fills it or gives the error, `pass` hands it on.

// A required value, by value or const reference.
template <class T>
struct Param {
  using Held = std::optional<T>;
  static bool read(Held& out, const CallInput& in, std::string_view key, std::optional<Error>& err) {
    const json* j = find_arg(in, key);
    if (!j) {
      err = missing_arg(in, key);
      return false;
    }
    auto r = ArgReader<T>::read(*j);
    if (!r) {
      err = bad_arg(in, key, r.error());
      return false;
    }
    out.emplace(std::move(*r));
    return true;
  }
  static T&& pass(Held& h) { return std::move(*h); }
};

// An optional value: absent or null gives nothing.
template <class T>
struct Param<std::optional<T>> {
  using Held = std::optional<T>;
  static bool read(Held& out, const CallInput& in, std::string_view key, std::optional<Error>& err) {
    const json* j = find_opt_arg(in, key);
    if (!j) return true;
    auto r = ArgReader<T>::read(*j);
    if (!r) {
      err = bad_arg(in, key, r.error());
      return false;
    }
    out.emplace(std::move(*r));
    return true;
  }
  static Held&& pass(Held& h) { return std::move(h); }
};

// A managed state, shared.
template <class T>
struct Param<std::shared_ptr<T>> {
  using Held = std::shared_ptr<T>;
  static bool read(Held& out, const CallInput& in, std::string_view key, std::optional<Error>& err) {
    out = in.states.template get<T>();
    if (out) return true;
    err = missing_state(in, key);
    return false;
  }
  static Held& pass(Held& h) { return h; }
};

// A managed state when there is one; never an error.
template <class T>
struct Param<std::optional<std::shared_ptr<T>>> {
  using Held = std::optional<std::shared_ptr<T>>;
  static bool read(Held& out, const CallInput& in, std::string_view, std::optional<Error>&) {
    if (auto s = in.states.template get<T>()) out = std::move(s);
    return true;
  }
  static Held& pass(Held& h) { return h; }
};

// A managed state by reference (a non-const lvalue reference).
template <class T>
struct StateRef : Param<std::shared_ptr<T>> {
  static T& pass(std::shared_ptr<T>& h) { return *h; }
};

template <class P>
struct ParamOf : Param<std::remove_cvref_t<P>> {};
template <class T>
struct ParamOf<T&> : StateRef<T> {};
template <class T>
struct ParamOf<const T&> : Param<std::remove_cv_t<T>> {};

// The parameters of a command body: a function or a lambda without `auto`.
template <class... A>
struct Params {
  static constexpr std::size_t arity = sizeof...(A);
};
template <class M>
struct Signature {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> {
  using result = R;
  using params = Params<A...>;
};
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using result = R;
  using params = Params<A...>;
};
template <class F, class = void>
struct Callable {};
template <class F>
struct Callable<F, std::void_t<decltype(&F::operator())>> : Signature<decltype(&F::operator())> {};
template <class R, class... A>
struct Callable<R (*)(A...), void> : Signature<R (*)(A...)> {};

template <class F>
concept Command = requires { typename Callable<F>::params; } &&
                  std::is_same_v<typename Callable<F>::result, Task<Result<json>>>;

template <class F>
inline constexpr std::size_t arity_of = Callable<F>::params::arity;

template <class F, class... A, std::size_t... I>
void start(const F& f, const CallInput& in, Started& out, Params<A...>, std::index_sequence<I...>) {
  if constexpr (sizeof...(A) == 0) {
    out.work = f();
  } else {
    using Held = std::tuple<typename ParamOf<A>::Held...>;
    auto held = std::make_shared<Held>();
    // In key order; the first failing parameter answers the call.
    if (!(ParamOf<A>::read(std::get<I>(*held), in, in.keys[I], out.error) && ...)) return;
    out.work = f(ParamOf<A>::pass(std::get<I>(*held))...);
    out.keep = std::move(held);
  }
}

template <class F>
void start_erased(const void* f, const CallInput& in, Started& out) {
  using P = typename Callable<F>::params;
  start(*static_cast<const F*>(f), in, out, P{}, std::make_index_sequence<P::arity>{});
}

using StartFn = void (*)(const void*, const CallInput&, Started&);

}  // namespace dispatch_detail

using InlineBody = std::function<json()>;

class Dispatcher {
 public:
  Dispatcher(asio::any_io_executor ex, std::shared_ptr<const StateRegistry> states);

  // Registration happens before the window opens; names are unique.
  //
  // A command is a function of what it reads, one key per parameter in the
  // order they are read; the first failing one answers the call:
  //   T& or std::shared_ptr<T>           the managed state of type T
  //   std::optional<std::shared_ptr<T>>  the state of type T if managed
  //   std::optional<T>                   the argument under the key; absent or null: nothing
  //   any other T (by value or const&)   the required argument, read by ArgReader<T>
  // Keys are exact snake_case; for a state the key names the field in the
  // "state not managed" text.
  template <dispatch_detail::Command F, std::size_t N>
    requires(dispatch_detail::arity_of<F> == N)
  void add(std::string name, const std::string_view (&keys)[N], F body) {
    add_typed(std::move(name), std::span<const std::string_view>(keys, N), std::make_shared<const F>(std::move(body)),
              &dispatch_detail::start_erased<F>);
  }
  // A command that reads nothing.
  template <dispatch_detail::Command F>
    requires(dispatch_detail::arity_of<F> == 0)
  void add(std::string name, F body) {
    add_typed(std::move(name), {}, std::make_shared<const F>(std::move(body)), &dispatch_detail::start_erased<F>);
  }
  void add_inline(std::string name, InlineBody body);

  // True when the name is in the table: the call is taken and will be
  // answered. False leaves the call untouched for the shell to reject.
  bool dispatch(CommandCall& call);

  bool contains(std::string_view name) const;
  std::size_t size() const { return table_.size(); }

 private:
  struct TypedCommand;
  struct Entry {
    std::shared_ptr<const TypedCommand> command;
    InlineBody inline_body;
  };
  static Task<void> run(std::shared_ptr<const TypedCommand> command, std::shared_ptr<const StateRegistry> states,
                        CommandCall call);
  void add_typed(std::string name, std::span<const std::string_view> keys, std::shared_ptr<const void> fn,
                 dispatch_detail::StartFn start);
  asio::any_io_executor ex_;
  std::shared_ptr<const StateRegistry> states_;
  std::unordered_map<std::string, Entry> table_;
};

}  // namespace kelo
