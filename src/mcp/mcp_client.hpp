#pragma once
// Kelo's MCP client: a session with one MCP server over either transport the
// catalogue names. Over stdio the server is a child process speaking
// JSON-RPC 2.0 one message per line on its standard streams; over
// streamable HTTP each request is a POST to the server's endpoint, answered
// with JSON or an event stream, behind the connection's bearer token, and the
// session's standing event stream (a GET, where the server offers one)
// carries the server's own requests, which are answered as they come.
// A server that dies, answers garbage or stays silent past the time limit
// ends the call with an error saying which.
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mcp/mcp_wire.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelo::http {
class HttpClient;
}

namespace kelo::mcp {

class McpTransport {
 public:
  virtual ~McpTransport() = default;
  // One request and its reply's message (result or error, unread).
  virtual Task<Result<nlohmann::json>> request(std::string method, nlohmann::json params,
                                               std::chrono::milliseconds timeout) = 0;
  virtual Task<Status> notify(std::string method, nlohmann::json params) = 0;
  // Ends the session; a stdio server's whole process group is ended.
  virtual Task<void> close() = 0;
  // The stdio server's process id; -1 for a remote server or once ended.
  virtual int process_id() const { return -1; }
};

struct StdioLaunch {
  std::filesystem::path program;  // an absolute path: nothing is looked up
  std::vector<std::string> args;
  std::vector<std::string> env;  // "NAME=value", the child's whole environment
  std::filesystem::path cwd;
  std::shared_ptr<Clock> clock;
  // The name the server's standard error is logged under.
  std::string log_name;
  // The package a package runner (npx, uvx) fetches before the server
  // starts; empty for a program run as it is. A server that ends or stays
  // silent after the runner said it could not fetch it fails with
  // "could not download <package>".
  std::string package{};
};

// Starts the server and its output readers.
Result<std::shared_ptr<McpTransport>> start_stdio_transport(asio::any_io_executor ex, StdioLaunch launch);

struct HttpEndpoint {
  std::string url;
  std::string bearer;  // empty: no authorization header
};
struct HttpHooks {
  // Told the scope a server's 403 insufficient_scope names.
  std::function<void(const std::string& scope)> wider_scope;
  // A new bearer after the server rejected `rejected` (401); a request is
  // repeated with it once.
  std::function<Task<Result<std::string>>(std::string rejected)> refresh_bearer;
};
std::shared_ptr<McpTransport> http_transport(std::shared_ptr<http::HttpClient> client, HttpEndpoint endpoint,
                                             HttpHooks hooks = {});

struct SessionLimits {
  std::chrono::milliseconds initialize{30'000};
  std::chrono::milliseconds list{30'000};
  std::chrono::milliseconds call{60'000};
  std::size_t max_pages = 100;
};

class McpSession {
 public:
  // Runs the initialize handshake on `transport`; a failed one closes it.
  static Task<Result<std::shared_ptr<McpSession>>> open(std::shared_ptr<McpTransport> transport,
                                                       SessionLimits limits = {});
  ~McpSession();

  // Every tool, following the server's pages.
  Task<Result<std::vector<McpToolInfo>>> list_tools();
  Task<Result<nlohmann::json>> call_tool(std::string name, nlohmann::json arguments);
  Task<void> close();

  const nlohmann::json& server_info() const { return server_info_; }
  int process_id() const { return transport_->process_id(); }

 private:
  McpSession(std::shared_ptr<McpTransport> transport, SessionLimits limits)
      : transport_(std::move(transport)), limits_(limits) {}

  std::shared_ptr<McpTransport> transport_;
  SessionLimits limits_;
  nlohmann::json server_info_;
};

// The protocol version Kelo asks for.
inline constexpr std::string_view kMcpProtocolVersion = "2025-06-18";

// Whether a line of a package runner's standard error says that the package
// could not be fetched (the registry unreachable, the name or version not
// there, offline without it in the cache).
bool shows_fetch_failure(std::string_view line);

// `name` found on the PATH given (":"-separated), as an absolute path; an
// absolute or relative path with a slash is taken as it is when executable.
std::optional<std::filesystem::path> find_program(const std::string& name, std::string_view path_list);

}  // namespace kelo::mcp
