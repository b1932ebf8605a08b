#pragma once
// One WebSocket connection to a gateway instance: the signed handshake, awaited
// requests, notifications, tool results and the stream of gateway events.
#include "core/channels.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/sync.hpp"
#include "openclaw/frames.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelo::openclaw {

struct WsConnection;  // Beast stays in client.cpp

// Tool calls waiting for the dispatcher; one more is refused at once.
inline constexpr std::size_t kInvokeQueueCapacity = 4096;
// The answer to a tool call that found the queue full.
inline constexpr const char* kInvokeQueueFull = "Tool call queue is full";
// The gateway's own code for a node that cannot take a call now.
inline constexpr const char* kInvokeUnavailable = "UNAVAILABLE";

// Why a tool call was not served. The gateway reads a refusal's reason only
// from the answer's `error` and tells the agent "<code>: <message>"; without
// it the agent hears "node invoke failed".
struct InvokeError {
  std::string code;
  std::string message;
};

using InvokeQueue = BoundedQueue<EventFrame>;

struct ConnectOptions {
  std::shared_ptr<Clock> clock;
  std::uint16_t port = 0;
  std::string token;
  std::string role;
  std::vector<std::string> caps;
  std::vector<std::string> commands;
  // Bound on opening the socket, on the wait for the challenge and on the wait
  // for the reply, each on its own.
  std::chrono::seconds handshake_timeout{10};
  std::size_t invoke_queue_capacity = kInvokeQueueCapacity;
  // The instance's device identity, presented by this connection and its
  // reconnects; none: a fresh one for each handshake.
  std::shared_ptr<const DeviceIdentity> identity;
};

std::string gateway_url(std::uint16_t port);

// The event Kelo's own reader puts on a client's event stream when the
// gateway closed the connection or it broke (never when a reconnect replaced
// the socket): the gateway is gone with everything it was running.
inline constexpr std::string_view kConnectionClosedEvent = "kelo.connection_closed";

class OpenClawClient {
 public:
  static constexpr std::size_t kEventCapacity = 256;

  static Task<Result<std::shared_ptr<OpenClawClient>>> connect(ConnectOptions options);
  // Moves this record onto a new socket; subscribers stay, waiting requests fail.
  Task<Status> reconnect(std::uint16_t port, std::string token);

  Task<Result<json>> request(std::string method, json params, std::uint64_t timeout_secs);
  Task<Status> notify(std::string method, json params);
  // A served tool call: `ok` true with the result as the payload.
  Task<Status> send_invoke_result(std::string id, json payload);
  // A refused one: `ok` false, the reason under `error` {code, message} for
  // the gateway and as the payload's single member `error`.
  Task<Status> send_invoke_error(std::string id, InvokeError error);
  Task<Status> ping();
  BroadcastReceiver<EventFrame> subscribe() { return events_->subscribe(); }
  // Every `node.invoke.request`, in arrival order and never dropped: the
  // broadcast may lose frames to a slow reader, a tool call must not. The
  // same queue serves every reconnect of this record.
  std::shared_ptr<InvokeQueue> invoke_requests() const { return invoke_queue_; }
  // Its reader then sees the end once the queued calls are taken.
  void close_invoke_requests() { invoke_queue_->close(); }
  // Ends the event stream for good: its readers drain it and see the end.
  // For shutting down; a reconnect does not reopen it.
  void close_events() { events_->close(); }

  // Replaces the command list announced by the next reconnect.
  Task<void> set_commands(std::vector<std::string> commands);

  bool is_connected() const { return connected_->load(); }
  std::uint16_t port() const { return port_; }
  const std::string& role() const { return role_; }
  std::size_t pending_count() const;

  ~OpenClawClient();
  OpenClawClient(const OpenClawClient&) = delete;
  OpenClawClient& operator=(const OpenClawClient&) = delete;

  // One awaited request's answer (client.cpp).
  struct ReplySlot;
  struct Pending {
    mutable std::mutex m;
    std::unordered_map<std::string, std::shared_ptr<ReplySlot>> slots;
    Pending() = default;
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    // A request still waiting when the table goes learns that no answer will come.
    ~Pending();
    // Takes every entry out; their requests fail now.
    void drop_all();
  };
  struct SocketWriter {
    AsyncMutex lock;
    std::shared_ptr<WsConnection> conn;
  };
  struct ReaderControl {
    std::atomic<bool> aborted{false};
    std::shared_ptr<WsConnection> conn;
  };
  struct Commands {
    AsyncMutex lock;
    std::vector<std::string> list;
  };
  // What the reader needs to queue a tool call or refuse it on the spot.
  struct InvokeIntake {
    std::shared_ptr<InvokeQueue> queue;
    std::shared_ptr<SocketWriter> writer;
    std::shared_ptr<std::atomic<std::uint64_t>> next_request_id;
  };

 private:
  OpenClawClient() = default;
  Task<Status> write_text(std::string text);
  // The device id this connection presented, which names the node in every
  // answer to a tool call.
  Task<std::string> node_id() const;
  Task<Status> send_invoke_params(json params);
  std::shared_ptr<InvokeIntake> invoke_intake() const;
  void abort_reader_locked();

  std::shared_ptr<Clock> clock_;
  std::chrono::seconds handshake_timeout_{10};
  std::uint16_t port_ = 0;
  std::string role_;
  std::vector<std::string> caps_;
  std::shared_ptr<const DeviceIdentity> identity_;
  std::shared_ptr<Commands> commands_ = std::make_shared<Commands>();
  std::shared_ptr<SocketWriter> socket_writer_ = std::make_shared<SocketWriter>();
  std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
  std::shared_ptr<Broadcast<EventFrame>> events_ = std::make_shared<Broadcast<EventFrame>>(kEventCapacity);
  std::shared_ptr<std::atomic<bool>> connected_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> next_request_id_ = std::make_shared<std::atomic<std::uint64_t>>(1);
  std::shared_ptr<InvokeQueue> invoke_queue_ = std::make_shared<InvokeQueue>(kInvokeQueueCapacity);
  std::mutex reader_m_;
  std::shared_ptr<ReaderControl> reader_;
};

}  // namespace kelo::openclaw

namespace kelo::openclaw {
// One opening handshake to ws://127.0.0.1:<port>, closed again at once; bounded
// by `limit` on `clock`. Used by the launcher's readiness wait.
Task<Status> probe_gateway_socket(std::shared_ptr<Clock> clock, std::uint16_t port, std::chrono::seconds limit);

// One command of the browser's debugging protocol, sent to the gateway's
// browser relay on 127.0.0.1:`port` (its debugging socket, with the relay's
// `token`): the command's result, or its error. Bounded by `limit`. With a
// `session`, the command goes to that tab's page.
Task<Result<json>> relay_cdp_command(std::shared_ptr<Clock> clock, std::uint16_t port, std::string token,
                                     std::string method, json params, std::chrono::seconds limit,
                                     std::string session = {});

// Listens on the browser relay's debugging socket to what its tabs do: the
// relay's attachments of tabs and the events of their pages, each handed to
// `on_event` as it comes. A socket that closes (no gateway yet, a restarted
// one) is opened again a second later, with the token asked afresh. Until
// `stop`.
class RelayWatch : public std::enable_shared_from_this<RelayWatch> {
 public:
  using TokenFn = std::function<Task<std::string>()>;
  using EventFn = std::function<void(const json& event)>;
  static std::shared_ptr<RelayWatch> start(asio::any_io_executor ex, std::shared_ptr<Clock> clock, std::uint16_t port,
                                           TokenFn token, EventFn on_event);
  void stop();

  RelayWatch(asio::any_io_executor ex, std::shared_ptr<Clock> clock, std::uint16_t port, TokenFn token, EventFn on_event);

 private:
  Task<void> run(std::shared_ptr<RelayWatch> self);
  asio::any_io_executor ex_;
  std::shared_ptr<Clock> clock_;
  std::uint16_t port_;
  TokenFn token_;
  EventFn on_event_;
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::shared_ptr<WsConnection> conn_;  // under mutex_
};
}  // namespace kelo::openclaw
