#include "core/dispatcher.hpp"

#include "core/logging.hpp"

#include <stdexcept>

namespace kelo {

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

Dispatcher::Dispatcher(asio::any_io_executor ex, std::shared_ptr<const StateRegistry> states)
    : ex_(std::move(ex)), states_(std::move(states)) {}

void Dispatcher::add(std::string name, CommandBody body) {
  if (!table_.emplace(name, Entry{std::move(body), nullptr}).second) {
    throw std::logic_error("command registered twice: " + name);
  }
}

void Dispatcher::add_inline(std::string name, InlineBody body) {
  if (!table_.emplace(name, Entry{nullptr, std::move(body)}).second) {
    throw std::logic_error("command registered twice: " + name);
  }
}

bool Dispatcher::contains(std::string_view name) const { return table_.find(std::string(name)) != table_.end(); }

namespace {

Task<void> run_command(CommandBody body, std::shared_ptr<const StateRegistry> states, CommandCall call) {
  CommandContext ctx(call.name, call.args, *states);
  try {
    auto result = co_await body(ctx);
    if (result) {
      call.resolver.resolve(std::move(*result));
    } else {
      call.resolver.reject(std::move(result.error()));
    }
  } catch (const std::exception& e) {
    // Services return errors as values; an exception here is a fault.
    log::get("kelo_lib::dispatch")->error("[Dispatch] command {} failed unexpectedly: {}", call.name, e.what());
    call.resolver.reject(std::string("Internal error: ") + e.what());
  }
}

}  // namespace

bool Dispatcher::dispatch(CommandCall& call) {
  auto it = table_.find(call.name);
  if (it == table_.end()) return false;
  const Entry& e = it->second;
  if (e.inline_body) {
    call.resolver.resolve(e.inline_body());
    return true;
  }
  asio::co_spawn(ex_, run_command(e.body, states_, std::move(call)), asio::detached);
  return true;
}

}  // namespace kelo
