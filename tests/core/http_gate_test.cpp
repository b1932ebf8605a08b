// The HTTP client's gate: asked with the host the transfer would go to,
// before any connection; a refusal sends nothing.
#include "core/http_client.hpp"

#include "fakes/http_server.hpp"
#include "fakes/test_runtime.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace kelo {
namespace {

// A gate that writes down every host it is asked about and lets through
// only those named.
struct RecordingGate {
  std::mutex m;
  std::vector<std::string> asked;
  std::set<std::string> allowed;

  http::ClientOptions options() {
    http::ClientOptions o;
    o.timeout = std::chrono::seconds(30);
    o.gate = [this](std::string_view host) -> Status {
      std::lock_guard lk(m);
      asked.emplace_back(host);
      if (allowed.contains(std::string(host))) return ok();
      return Error{"not on the list"};
    };
    return o;
  }
  std::vector<std::string> take() {
    std::lock_guard lk(m);
    return std::exchange(asked, {});
  }
};

http::Request get(std::string url) {
  http::Request r;
  r.url = std::move(url);
  return r;
}

// The host is read as libcurl reads it, from the very address it then
// connects to: user information, port, brackets, query and fragment are not
// part of it, and an address without a scheme is taken as http.
TEST(HttpClientGate, TheGateIsAskedAboutTheHostTheTransferWouldReach) {
  test::TestRuntime rt;
  test::HttpServer server;
  RecordingGate gate;
  http::HttpClient client(rt.rt.blocking_pool(), gate.options());
  const std::pair<std::string, std::string> cases[] = {
      {server.base_url() + "/x?key=1", "127.0.0.1"},
      {"http://user:secret@mail.example.com:8080/p?q=1", "mail.example.com"},
      {"https://[::1]:8443/x", "::1"},
      {"api.example.com/v1", "api.example.com"},
      {"http://good.example.com#@evil.example.net/", "good.example.com"},
      {"http://good.example.com?@evil.example.net/", "good.example.com"},
      // A browser would go to good.example.com; libcurl goes to the host
      // after the "@", and that is the host judged.
      {"http://good.example.com\\@evil.example.net/", "evil.example.net"},
  };
  for (const auto& [url, host] : cases) {
    auto r = client.send_blocking(get(url));
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), "Request refused: not on the list") << url;
    EXPECT_TRUE(http::refused_before_sending(r.error()));
    EXPECT_EQ(gate.take(), std::vector<std::string>{host}) << url;
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClientGate, AnAllowedHostIsReachedAndAnAddressWithoutOneIsRefused) {
  test::TestRuntime rt;
  test::HttpServer server;
  server.set_handler([](const test::RecordedRequest&) { return test::Reply::text(200, "hello"); });
  RecordingGate gate;
  gate.allowed = {"127.0.0.1"};
  http::HttpClient client(rt.rt.blocking_pool(), gate.options());

  // Asked for every request, on the asynchronous path as on the blocking one.
  for (int i = 0; i < 2; ++i) {
    auto r = rt.run(client.send(get(server.base_url() + "/hi")));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, "hello");
  }
  EXPECT_EQ(gate.take(), (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
  EXPECT_EQ(server.request_count(), 2u);

  auto none = client.send_blocking(get("http://:80/p?key=secret"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Request refused: the address names no host: http://:80/p");
  EXPECT_TRUE(gate.take().empty());

  // Another failure is not a refusal.
  EXPECT_FALSE(http::refused_before_sending("error sending request: Connection refused"));
}

}  // namespace
}  // namespace kelo
