#pragma once
// The floor the gateway client is measured against: a bare Boost.Beast
// WebSocket client on one blocking socket, which does the gateway's
// handshake and then only writes and reads frames. It shares Kelo's device
// signing only for the handshake, which no benchmark times.
#include "core/runtime.hpp"
#include "openclaw/client.hpp"
#include "openclaw/frames.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelo::bench {

// Kelo's own client of the same gateway, connected on `rt`; empty with the
// error's text when the connection failed.
inline std::pair<std::shared_ptr<openclaw::OpenClawClient>, std::string> connect_kelo_client(
    Runtime& rt, openclaw::ConnectOptions options) {
  auto connect = [](openclaw::ConnectOptions o) -> Task<std::pair<std::shared_ptr<openclaw::OpenClawClient>, std::string>> {
    auto r = co_await openclaw::OpenClawClient::connect(std::move(o));
    if (!r) co_return std::pair{nullptr, r.error()};
    co_return std::pair{*r, std::string()};
  };
  return asio::co_spawn(rt.executor(), connect(std::move(options)), asio::use_future).get();
}

class BareGatewayClient {
 public:
  BareGatewayClient(std::uint16_t port, const std::string& token, const std::string& role) : ws_(io_) {
    namespace ip = boost::asio::ip;
    ws_.next_layer().connect({ip::make_address_v4("127.0.0.1"), port});
    ws_.next_layer().set_option(ip::tcp::no_delay(true));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
    ws_.text(true);
    std::string nonce;
    while (nonce.empty()) {
      auto frame = nlohmann::json::parse(read(), nullptr, false);
      if (frame.is_object() && frame.value("event", "") == "connect.challenge") {
        nonce = frame["payload"].value("nonce", "");
      }
    }
    openclaw::ConnectParams params;
    params.client = openclaw::client_info_for_role(role);
    params.role = role;
    params.scopes = openclaw::connect_scopes();
    params.auth = openclaw::ConnectAuth{token, std::nullopt};
    auto identity = openclaw::DeviceIdentity::generate();
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    params.device = openclaw::sign_device_auth(identity, params.client.id, params.client.mode, role,
                                               openclaw::connect_scopes(), token, nonce,
                                               static_cast<std::uint64_t>(now.count()));
    device_id_ = identity.device_id();
    write(nlohmann::json{{"type", "req"}, {"id", "connect-1"}, {"method", "connect"}, {"params", params.to_json()}}
              .dump());
    for (;;) {
      auto frame = nlohmann::json::parse(read(), nullptr, false);
      if (!frame.is_object() || frame.value("id", "") != "connect-1") continue;
      if (!frame.value("ok", false)) throw std::runtime_error("connect refused: " + frame.dump());
      break;
    }
  }

  void write(std::string_view text) { ws_.write(boost::asio::buffer(text.data(), text.size())); }
  // The next message's text.
  std::string read() {
    buffer_.clear();
    ws_.read(buffer_);
    return boost::beast::buffers_to_string(buffer_.data());
  }
  // The next message, left in the buffer: the bare round trip reads its
  // answer and looks at nothing in it.
  std::size_t read_size() {
    buffer_.clear();
    return ws_.read(buffer_);
  }
  // The same write and read through the socket's asynchronous operations,
  // run on this thread alone: it waits in the reactor (epoll), as a run-time
  // worker waits, and not in a blocking read. The size of the answer.
  std::size_t async_round_trip(std::string_view text) {
    boost::system::error_code failed;
    std::size_t size = 0;
    ws_.async_write(boost::asio::buffer(text.data(), text.size()),
                    [this, &failed, &size](boost::system::error_code ec, std::size_t) {
                      if (ec) {
                        failed = ec;
                        return;
                      }
                      buffer_.clear();
                      ws_.async_read(buffer_, [&failed, &size](boost::system::error_code ec, std::size_t n) {
                        failed = ec;
                        size = n;
                      });
                    });
    io_.restart();
    io_.run();
    if (failed) throw boost::system::system_error(failed);
    return size;
  }
  const std::string& device_id() const { return device_id_; }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
  std::string device_id_;
};

}  // namespace kelo::bench
