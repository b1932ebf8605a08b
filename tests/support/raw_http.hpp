#pragma once
// One request over a plain socket and everything the peer sends back, for
// listeners that must answer exact bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace kelo::test {

// A socket connected to `port` on 127.0.0.1 whose reads give up after 20
// quiet seconds; `ok` says whether it connected.
inline int raw_connect(std::uint16_t port, bool& ok) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  return fd;
}

// Empty when the connection is refused.
inline std::string raw_exchange(std::uint16_t port, const std::string& request, bool* connected = nullptr) {
  bool ok = false;
  int fd = raw_connect(port, ok);
  if (connected) *connected = ok;
  std::string out;
  if (ok) {
    std::size_t sent = 0;
    while (sent < request.size()) {
      auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (request.empty()) ::shutdown(fd, SHUT_WR);
    char buf[8192];
    for (;;) {
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// One GET's answer, read to the end its Content-Length gives, for a server
// that keeps the connection open afterwards (empty when refused).
inline std::string raw_get(std::uint16_t port, const std::string& target) {
  bool ok = false;
  int fd = raw_connect(port, ok);
  std::string out;
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  if (ok && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[8192];
    for (;;) {
      auto head_end = out.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string head = out.substr(0, head_end);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto at = head.find("content-length:");
        if (at == std::string::npos) break;
        auto length = std::strtoull(head.c_str() + at + 15, nullptr, 10);
        if (out.size() >= head_end + 4 + length) break;
      }
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

inline std::string post_form(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n"; }

inline std::string status_of(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

}  // namespace kelo::test
