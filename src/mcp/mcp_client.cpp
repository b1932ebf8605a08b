#include "mcp/mcp_client.hpp"

#include "core/http_client.hpp"
#include "core/logging.hpp"
#include "core/sync.hpp"
#include "openclaw/process.hpp"
#include "safety/pii.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <map>
#include <mutex>
#include <optional>

namespace kelo::mcp {

using nlohmann::json;
namespace fs = std::filesystem;

namespace mcp_client_detail {

std::shared_ptr<spdlog::logger> logger() { return log::get("kelo_lib::mcp::client"); }

std::string within(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

struct Pending {
  Notifier done;
  std::optional<Result<json>> value;
};

class StdioTransport final : public McpTransport, public std::enable_shared_from_this<StdioTransport> {
 public:
  StdioTransport(asio::any_io_executor ex, openclaw::PipedChild child, StdioLaunch launch)
      : ex_(ex),
        child_(std::move(child)),
        in_(ex, asio::local::stream_protocol(), child_.in_fd),
        out_(ex, child_.out_fd),
        err_(ex, child_.err_fd),
        launch_(std::move(launch)) {
    // Writes that would wait come back at once, to be awaited instead.
    boost::system::error_code ignored;
    in_.non_blocking(true, ignored);
  }

  ~StdioTransport() override { end_child(); }

  void start() {
    auto self = shared_from_this();
    spawn_detached(ex_, read_output(self));
    spawn_detached(ex_, read_errors(self));
  }

  Task<Result<json>> request(std::string method, json params, std::chrono::milliseconds timeout) override {
    auto pending = std::make_shared<Pending>();
    std::int64_t id = 0;
    {
      std::lock_guard lk(m_);
      if (ended_) co_return Error{*ended_};
      id = ++next_id_;
      pending_[id] = pending;
    }
    json message{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
    if (Status written = co_await write_line(message.dump()); !written) {
      std::lock_guard lk(m_);
      pending_.erase(id);
      co_return Error{written.error()};
    }
    bool answered = co_await pending->done.wait_for(*launch_.clock, timeout);
    std::lock_guard lk(m_);
    pending_.erase(id);
    if (!answered || !pending->value) {
      co_return Error{fmt::format("MCP server did not answer {} within {}", method, within(timeout))};
    }
    co_return std::move(*pending->value);
  }

  Task<Status> notify(std::string method, json params) override {
    {
      std::lock_guard lk(m_);
      if (ended_) co_return Error{*ended_};
    }
    json message{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
    std::string text = message.dump();
    co_return co_await write_line(std::move(text));
  }

  Task<void> close() override {
    end_child();
    co_return;
  }

  int process_id() const override {
    std::lock_guard lk(child_m_);
    return child_.pid;
  }

 private:
  // One line at a time, in full. The pipe usually takes a line at once: the
  // free lock and the write are then done here, without a trip through the
  // scheduler each; what the pipe does not take waits for it to drain.
  Task<Status> write_line(std::string line) {
    line += '\n';
    auto guard = write_mutex_.try_lock();
    if (!guard) guard = co_await write_mutex_.lock();
    boost::system::error_code ec;
    std::size_t written = 0;
    while (written < line.size()) {
      written += in_.write_some(asio::buffer(line.data() + written, line.size() - written), ec);
      if (ec) break;
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec.clear();
      co_await asio::async_write(in_, asio::buffer(line.data() + written, line.size() - written),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return Error{"MCP server is gone: " + ec.message()};
    co_return ok();
  }

  // Every waiting call ends with `reason`, and so does every later one.
  void finish_all(const std::string& reason) {
    std::map<std::int64_t, std::shared_ptr<Pending>> waiting;
    {
      std::lock_guard lk(m_);
      if (!ended_) ended_ = reason;
      waiting.swap(pending_);
      for (auto& [id, p] : waiting) p->value = Error{*ended_};
    }
    for (auto& [id, p] : waiting) p->done.notify();
  }

  void deliver(json message) {
    auto id = message.find("id");
    if (id == message.end()) return;  // a notification: nothing waits for it
    if (message.contains("method")) {
      answer_server_request(std::move(message));
      return;
    }
    if (!id->is_number_integer()) return;
    std::shared_ptr<Pending> p;
    {
      std::lock_guard lk(m_);
      auto it = pending_.find(id->get<std::int64_t>());
      if (it == pending_.end()) return;  // a late reply to a call that gave up
      p = it->second;
      p->value = std::move(message);
    }
    p->done.notify();
  }

  // The server asks something of the client (roots, sampling, a ping): a
  // ping is answered, everything else is declined, so the server never waits.
  void answer_server_request(json message) {
    json reply{{"id", message["id"]}, {"jsonrpc", "2.0"}};
    if (message["method"] == "ping") {
      reply["result"] = json::object();
    } else {
      reply["error"] = json{{"code", -32601}, {"message", "Method not supported by this client"}};
    }
    auto self = shared_from_this();
    auto send = [](std::shared_ptr<StdioTransport> self, std::string text) -> Task<void> {
      (void)co_await self->write_line(std::move(text));
    };
    spawn_detached(ex_, send(self, reply.dump()));
  }

  static Task<void> read_output(std::shared_ptr<StdioTransport> self) {
    std::array<char, 16384> buf;
    std::string pending;
    std::string reason = "MCP server exited";
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = co_await self->out_.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      pending.append(buf.data(), n);
      bool broken = false;
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(pending.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
        auto message = read_message(line);
        if (!message) {
          reason = message.error();
          broken = true;
          break;
        }
        self->deliver(std::move(*message));
      }
      pending.erase(0, start);
      if (!broken && pending.size() > kMaxMessageBytes) {
        reason = "MCP message too large";
        broken = true;
      }
      if (broken) {
        // A server that speaks garbage can't be trusted with the next call.
        logger()->warn("[MCP] {}: {}", self->launch_.log_name, reason);
        self->finish_all(reason);
        self->end_child();
        break;
      }
      if (ec) break;
    }
    self->finish_all(reason);
    boost::system::error_code ignored;
    self->out_.close(ignored);
  }

  static Task<void> read_errors(std::shared_ptr<StdioTransport> self) {
    std::array<char, 8192> buf;
    std::string pending;
    auto log = logger();
    auto emit = [&](std::string_view line) {
      if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
      log->info("[MCP] {}: {}", self->launch_.log_name, safety::redact_for_log(line));
    };
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = co_await self->err_.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      pending.append(buf.data(), n);
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        emit(std::string_view(pending.data() + start, nl - start));
      }
      pending.erase(0, start);
      if (pending.size() > 64 * 1024) {
        emit(pending);
        pending.clear();
      }
      if (ec) break;
    }
    emit(pending);
    boost::system::error_code ignored;
    self->err_.close(ignored);
  }

  // Ends the server's whole process group and reaps it; the output readers
  // then see the end of their pipes.
  void end_child() {
    std::lock_guard lk(child_m_);
    if (child_.pid <= 0) return;
    child_.group.close();
    while (::waitpid(child_.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    child_.pid = -1;
    std::lock_guard pl(m_);
    if (!ended_) ended_ = "MCP server stopped";
  }

  asio::any_io_executor ex_;
  mutable std::mutex child_m_;
  openclaw::PipedChild child_;
  asio::local::stream_protocol::socket in_;
  asio::posix::stream_descriptor out_;
  asio::posix::stream_descriptor err_;
  StdioLaunch launch_;
  AsyncMutex write_mutex_;
  std::mutex m_;
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
  std::optional<std::string> ended_;
  std::int64_t next_id_ = 0;
};

class HttpTransport final : public McpTransport {
 public:
  HttpTransport(std::shared_ptr<http::HttpClient> client, HttpEndpoint endpoint)
      : client_(std::move(client)), endpoint_(std::move(endpoint)) {}

  Task<Result<json>> request(std::string method, json params, std::chrono::milliseconds timeout) override {
    std::int64_t id = 0;
    {
      std::lock_guard lk(m_);
      id = ++next_id_;
    }
    json message{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
    auto response = co_await post(std::move(message), timeout);
    if (!response) co_return Error{response.error()};
    if (auto session = response->header("mcp-session-id")) {
      std::lock_guard lk(m_);
      session_ = *session;
    }
    std::string type = response->header("content-type").value_or("");
    std::vector<json> messages;
    if (type.starts_with("text/event-stream")) {
      auto read = read_event_stream(response->body);
      if (!read) co_return Error{read.error()};
      messages = std::move(*read);
    } else {
      auto read = read_message(response->body);
      if (!read) co_return Error{read.error()};
      messages.push_back(std::move(*read));
    }
    for (auto& m : messages) {
      if (is_reply_to(m, id)) co_return std::move(m);
    }
    co_return Error{fmt::format("MCP server sent no reply to {}", method)};
  }

  Task<Status> notify(std::string method, json params) override {
    json message{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
    auto response = co_await post(std::move(message), std::chrono::milliseconds(30'000));
    if (!response) co_return Error{response.error()};
    co_return ok();
  }

  Task<void> close() override {
    std::string session;
    {
      std::lock_guard lk(m_);
      session = std::exchange(session_, std::string());
    }
    if (session.empty()) co_return;
    http::Request r;
    r.method = "DELETE";
    r.url = endpoint_.url;
    r.timeout = std::chrono::milliseconds(5'000);
    r.header("mcp-session-id", session);
    if (!endpoint_.bearer.empty()) r.bearer(endpoint_.bearer);
    (void)co_await client_->send(std::move(r));
  }

 private:
  // The POST of one message; a status other than 2xx is an error.
  Task<Result<http::Response>> post(json message, std::chrono::milliseconds timeout) {
    http::Request r;
    r.method = "POST";
    r.url = endpoint_.url;
    r.timeout = timeout;
    r.max_body = kMaxMessageBytes;
    r.json_body(message);
    r.header("Accept", "application/json, text/event-stream");
    r.header("mcp-protocol-version", std::string(kMcpProtocolVersion));
    {
      std::lock_guard lk(m_);
      if (!session_.empty()) r.header("mcp-session-id", session_);
    }
    if (!endpoint_.bearer.empty()) r.bearer(endpoint_.bearer);
    auto response = co_await client_->send(std::move(r));
    if (!response) co_return Error{"MCP server unreachable: " + response.error()};
    if (response->status == 401 || response->status == 403) {
      co_return Error{fmt::format("Auth rejected ({}): token expired or revoked", http::status_line(response->status))};
    }
    if (!response->success()) {
      co_return Error{fmt::format("MCP server answered {}", http::status_line(response->status))};
    }
    co_return std::move(*response);
  }

  std::shared_ptr<http::HttpClient> client_;
  HttpEndpoint endpoint_;
  std::mutex m_;
  std::string session_;
  std::int64_t next_id_ = 0;
};

}  // namespace mcp_client_detail

namespace mcd = mcp_client_detail;

Result<std::shared_ptr<McpTransport>> start_stdio_transport(asio::any_io_executor ex, StdioLaunch launch) {
  if (!launch.program.is_absolute()) return Error{"MCP server program must be an absolute path"};
  auto child = openclaw::spawn_piped_child(launch.program, launch.args, launch.cwd, launch.env);
  if (!child) return Error{fmt::format("Could not start {}: {}", launch.program.string(), child.error())};
  if (child->pid <= 0) return Error{fmt::format("Could not start {}", launch.program.string())};
  auto transport = std::make_shared<mcd::StdioTransport>(ex, std::move(*child), std::move(launch));
  transport->start();
  return std::shared_ptr<McpTransport>(std::move(transport));
}

std::shared_ptr<McpTransport> http_transport(std::shared_ptr<http::HttpClient> client, HttpEndpoint endpoint) {
  return std::make_shared<mcd::HttpTransport>(std::move(client), std::move(endpoint));
}

Task<Result<std::shared_ptr<McpSession>>> McpSession::open(std::shared_ptr<McpTransport> transport,
                                                          SessionLimits limits) {
  std::shared_ptr<McpSession> session(new McpSession(std::move(transport), limits));
  json params{{"capabilities", json::object()},
              {"clientInfo", json{{"name", "kelo"}, {"version", "1.0"}}},
              {"protocolVersion", std::string(kMcpProtocolVersion)}};
  auto reply = co_await session->transport_->request("initialize", std::move(params), limits.initialize);
  Result<json> result = reply ? reply_result(*reply) : Result<json>(Error{reply.error()});
  if (result && (!result->is_object() || !result->contains("protocolVersion"))) {
    result = Error{"MCP server sent an initialize result without a protocol version"};
  }
  if (!result) {
    co_await session->transport_->close();
    co_return Error{result.error()};
  }
  session->server_info_ = result->value("serverInfo", json::object());
  if (Status sent = co_await session->transport_->notify("notifications/initialized", json::object()); !sent) {
    co_await session->transport_->close();
    co_return Error{sent.error()};
  }
  co_return session;
}

McpSession::~McpSession() = default;

Task<Result<std::vector<McpToolInfo>>> McpSession::list_tools() {
  std::vector<McpToolInfo> tools;
  std::optional<std::string> cursor;
  for (std::size_t page = 0;; ++page) {
    if (page == limits_.max_pages) co_return Error{"MCP server listed more pages of tools than Kelo reads"};
    json params = json::object();
    if (cursor) params["cursor"] = *cursor;
    auto reply = co_await transport_->request("tools/list", std::move(params), limits_.list);
    if (!reply) co_return Error{reply.error()};
    auto result = reply_result(*reply);
    if (!result) co_return Error{result.error()};
    auto read = read_tool_page(*result);
    if (!read) co_return Error{read.error()};
    for (auto& t : read->tools) tools.push_back(std::move(t));
    if (!read->next_cursor) break;
    if (cursor == read->next_cursor) co_return Error{"MCP server repeated its tools/list cursor"};
    cursor = std::move(read->next_cursor);
  }
  co_return tools;
}

Task<Result<json>> McpSession::call_tool(std::string name, json arguments) {
  if (!arguments.is_object()) arguments = json::object();
  json params{{"arguments", std::move(arguments)}, {"name", name}};
  auto reply = co_await transport_->request("tools/call", std::move(params), limits_.call);
  if (!reply) co_return Error{reply.error()};
  auto result = reply_result(*reply);
  if (!result) co_return Error{result.error()};
  co_return read_call_result(*result);
}

Task<void> McpSession::close() { co_await transport_->close(); }

std::optional<fs::path> find_program(const std::string& name, std::string_view path_list) {
  if (name.empty()) return std::nullopt;
  auto runnable = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    fs::path p(name);
    if (!p.is_absolute()) return std::nullopt;  // relative to what the user can't see: refused
    return runnable(p) ? std::optional<fs::path>(p) : std::nullopt;
  }
  while (!path_list.empty()) {
    std::size_t colon = path_list.find(':');
    std::string_view dir = path_list.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      fs::path candidate = fs::path(std::string(dir)) / name;
      if (runnable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path_list.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace kelo::mcp
