#pragma once
// A completion token for an operation whose handler is the next step of the
// thread that starts it. Asio then treats the handler as a continuation: when
// the operation completes at once (a write the socket takes whole), the
// handler waits on the starting thread's own queue and runs once that
// thread's current handler returns, instead of going to the shared queue and
// waking another thread of the pool for it. The handler runs on its
// associated executor all the same, and keeps its allocator and
// cancellation slot.
//
//   auto token = AsContinuation{asio::bind_executor(strand, asio::use_awaitable)};
//   co_await stream.async_write(buffers, std::move(token));
//
// The token is named before the co_await: g++ 12 destroys a brace-built
// temporary inside a co_await expression twice.
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>

#include <type_traits>
#include <utility>

namespace kelo {

template <class Token>
struct AsContinuation {
  Token token;
};
template <class Token>
AsContinuation(Token) -> AsContinuation<Token>;

template <class Handler>
struct ContinuationHandler {
  Handler handler;
  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }
  friend bool asio_handler_is_continuation(ContinuationHandler*) { return true; }
};

}  // namespace kelo

namespace boost::asio {

template <class Token, class... Signatures>
struct async_result<kelo::AsContinuation<Token>, Signatures...> {
  template <class Initiation, class RawToken, class... Args>
  static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    return async_initiate<Token, Signatures...>(
        [init = std::forward<Initiation>(initiation)](auto&& handler, auto&&... inner) mutable {
          using H = std::decay_t<decltype(handler)>;
          std::move(init)(kelo::ContinuationHandler<H>{std::forward<decltype(handler)>(handler)},
                          std::forward<decltype(inner)>(inner)...);
        },
        token.token, std::forward<Args>(args)...);
  }
};

// The executor, allocator and cancellation slot are those of the handler
// it wraps.
template <template <class, class> class Associator, class Handler, class Default>
struct associator<Associator, kelo::ContinuationHandler<Handler>, Default> : Associator<Handler, Default> {
  static typename Associator<Handler, Default>::type get(const kelo::ContinuationHandler<Handler>& h) noexcept {
    return Associator<Handler, Default>::get(h.handler);
  }
  static auto get(const kelo::ContinuationHandler<Handler>& h, const Default& d) noexcept
      -> decltype(Associator<Handler, Default>::get(h.handler, d)) {
    return Associator<Handler, Default>::get(h.handler, d);
  }
};

}  // namespace boost::asio
