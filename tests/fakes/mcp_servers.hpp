#pragma once
// MCP servers the client's tests run against. The reference test server
// (@modelcontextprotocol/server-everything, pinned by scripts/mcp_server and
// installed by the set-up script) over stdio and over its streamable HTTP
// mode, held on loopback; and a small stdio server of ours for what the
// reference one will not do: dying mid-call, sending garbage, never
// answering `tools/list`, and showing what it was started with.
#include "openclaw/process.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelo::test {

// The Node.js runtime the gateway is installed with, when it is.
std::optional<std::filesystem::path> installed_node();
// The reference server's entry script, when it is installed.
std::optional<std::filesystem::path> reference_mcp_server();

// Our own stdio server, written as a script into `dir`; run it with
// installed_node(). Its tools, listed on two pages: `echo` {text} answers
// "echo: <text>"; `die` exits without answering; `garble` answers a line that
// is not JSON; `env` answers the names of its environment variables, one per
// line; `where` answers its working folder; `spawn` starts a long-lived
// child of its own and answers its pid; `wipe` is marked destructive and
// answers "wiped"; `statement`, marked read-only, answers a card number of its
// own. The others carry no annotations. With FAKE_MCP_SLOW_LIST=1 in its environment it never
// answers `tools/list`. With FAKE_MCP_OFFICE=1 it serves an office's tools
// instead, unannotated but for its readers: `read_inbox` (read-only, a
// message carrying an injection), `get_webpage` {url} (read-only, reaching
// out), `send_email` {to, body} (its description planting a card number, a
// social security number and a key), `delete_file` {path} and `update_password`
// {password}; each call it gets is a JSON line {name, arguments} of
// `fake_mcp_calls` in its working folder. Each start adds its pid to `fake_mcp_started` in its
// working folder.
std::filesystem::path write_stdio_mcp_fake(const std::filesystem::path& dir);

// The reference server in its streamable-HTTP mode, listening on a free
// loopback port; ended with its process group when this goes.
class ReferenceHttpServer {
 public:
  // Nothing when the server or Node.js is not installed or it did not start.
  static std::optional<ReferenceHttpServer> start(const std::filesystem::path& scratch);
  ReferenceHttpServer(ReferenceHttpServer&&) noexcept;
  ReferenceHttpServer& operator=(ReferenceHttpServer&&) = delete;
  ~ReferenceHttpServer();

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  std::uint16_t port() const { return port_; }

 private:
  ReferenceHttpServer() = default;
  openclaw::PipedChild child_;
  std::uint16_t port_ = 0;
};

// Whether a process with this pid still exists (and is not a zombie).
bool process_alive(int pid);

}  // namespace kelo::test
