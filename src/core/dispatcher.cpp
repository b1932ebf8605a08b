/*
 * Looks up a call by command name and sees that its Resolver gets an answer. An inline entry is
 * run and resolved within dispatch; a typed entry is spawned as the coroutine run, which has the
 * arguments read, awaits the body and turns its result, or an exception, into the answer. The
 * table is filled through add_typed and add_inline and has no lock, so registration must be over
 * before calls arrive from other threads.
 */
#include "core/dispatcher.hpp"

#include "core/logging.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace kelo {

// An answer still pending in the target is rejected before it is replaced. The exchange empties
// the source, so its destructor stays silent, and the self check keeps a pending answer from being
// rejected by assignment to itself.
Resolver& Resolver::operator=(Resolver&& o) noexcept {
  if (this != &o) {
    if (fn_) reject("the command ended without an answer");
    fn_ = std::exchange(o.fn_, nullptr);
  }
  return *this;
}

Resolver::~Resolver() {
  if (fn_) reject("the command ended without an answer");
}

// The callback is taken out before it is called, so a second answer, even one made from inside the
// callback, does nothing. reject works the same way.
void Resolver::resolve(json value) {
  if (auto fn = std::exchange(fn_, nullptr)) fn(true, std::move(value));
}

void Resolver::reject(json value) {
  if (auto fn = std::exchange(fn_, nullptr)) fn(false, std::move(value));
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string state_not_managed(std::string_view field, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", field,
      command);
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view inner) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, inner);
}

namespace dispatch_detail {

// Arguments that are not an object count as absent. The pointer leads into the call's own JSON and
// lasts only as long as that does.
const json* find_arg(const CallInput& in, std::string_view key) {
  if (!in.args.is_object()) return nullptr;
  auto it = in.args.find(key);
  return it == in.args.end() ? nullptr : &*it;
}

// An explicit null counts as absent here, whereas find_arg hands it on to the reader of a required
// parameter.
const json* find_opt_arg(const CallInput& in, std::string_view key) {
  const json* j = find_arg(in, key);
  return j && !j->is_null() ? j : nullptr;
}

Error missing_arg(const CallInput& in, std::string_view key) {
  return Error{invalid_args(key, in.command, fmt::format("command {} missing required key {}", in.command, key))};
}

Error bad_arg(const CallInput& in, std::string_view key, std::string_view inner) {
  return Error{invalid_args(key, in.command, inner)};
}

Error missing_state(const CallInput& in, std::string_view key) { return Error{state_not_managed(key, in.command)}; }

}  // namespace dispatch_detail

// The body is stored without its type, and start casts it back, so fn and start must come from the
// same body type. The keys stand in parameter order.
struct Dispatcher::TypedCommand {
  std::vector<std::string> keys;
  std::shared_ptr<const void> fn;
  dispatch_detail::StartFn start;
};

namespace {

// "job_id" passes; "jobId", "_id" and an empty key do not.
bool snake_case(std::string_view key) {
  if (key.empty() || key.front() < 'a' || key.front() > 'z') return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

Dispatcher::Dispatcher(asio::any_io_executor ex, std::shared_ptr<const StateRegistry> states)
    : ex_(std::move(ex)), states_(std::move(states)) {}

void Dispatcher::add_typed(std::string name, std::span<const std::string_view> keys, std::shared_ptr<const void> fn,
                           dispatch_detail::StartFn start) {
  auto command = std::make_shared<TypedCommand>();
  for (auto key : keys) {
    if (!snake_case(key)) throw std::logic_error(fmt::format("command {}: key `{}` is not snake_case", name, key));
    command->keys.emplace_back(key);
  }
  command->fn = std::move(fn);
  command->start = start;
  // emplace leaves the first registration in place on a duplicate. The empty inline body is what
  // marks the entry as typed for dispatch.
  if (!table_.emplace(name, Entry{std::move(command), nullptr}).second) {
    throw std::logic_error("command registered twice: " + name);
  }
}

void Dispatcher::add_inline(std::string name, InlineBody body) {
  if (!table_.emplace(name, Entry{nullptr, std::move(body)}).second) {
    throw std::logic_error("command registered twice: " + name);
  }
}

bool Dispatcher::contains(std::string_view name) const { return table_.find(std::string(name)) != table_.end(); }

// Taking its parameters by value keeps the body, the states and the call in the coroutine frame
// until the body is done, since the body may refer to its own captures after suspending.
Task<void> Dispatcher::run(std::shared_ptr<const TypedCommand> command, std::shared_ptr<const StateRegistry> states,
                           CommandCall call) {
  try {
    dispatch_detail::Started started;
    // The CallInput lives only for this statement, so start has to copy what the body needs into
    // `started`.
    command->start(command->fn.get(), CallInput{call.name, call.args, *states, command->keys}, started);
    if (started.error) {
      call.resolver.reject(std::move(started.error->message));
      co_return;
    }
    // `started.keep` holds what the body's references point at until it is done.
    auto result = co_await std::move(started.work);
    if (result) {
      call.resolver.resolve(std::move(*result));
    } else {
      call.resolver.reject(std::move(result.error()));
    }
  } catch (const std::exception& e) {
    // Services return errors as values; an exception here is a fault.
    log::get("kelo_lib::dispatch")->error("[Dispatch] command {} failed unexpectedly: {}", call.name, e.what());
    // If the exception came from the answer callback itself, the resolver is already spent and
    // this does nothing. An exception of another type skips this handler, and the resolver's
    // destructor rejects.
    call.resolver.reject(std::string("Internal error: ") + e.what());
  }
}

bool Dispatcher::dispatch(CommandCall& call) {
  auto it = table_.find(call.name);
  // Returning before the call is touched leaves its resolver usable by the caller.
  if (it == table_.end()) return false;
  const Entry& e = it->second;
  if (e.inline_body) {
    call.resolver.resolve(e.inline_body());
    return true;
  }
  // The call is moved from here on, and the outcome reaches the caller only through its resolver,
  // as the task itself is detached.
  asio::co_spawn(ex_, run(e.command, states_, std::move(call)), asio::detached);
  return true;
}

}  // namespace kelo
