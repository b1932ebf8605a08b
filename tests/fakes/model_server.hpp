#pragma once
// The loopback stand-in for the model services: Anthropic messages
// (/v1/messages), OpenAI-compatible chat completions (…/v1/chat/completions)
// and Gemini generateContent (…/models/{model}:generateContent). Every
// service's base address points here in tests; the server records each
// request and answers in the shape of the service the path names.
#include "fakes/http_server.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kelo::test {

enum class ModelService { Anthropic, OpenAi, Gemini, Unknown };

class ModelServer {
 public:
  ModelServer();

  std::string base_url() const { return http_.base_url(); }
  HttpServer& http() { return http_; }

  // The next reply carries this text, shaped for whichever service is asked.
  void reply_text(std::string text);
  // The next reply exactly as given (errors, hangs, delays, odd bodies).
  void reply(Reply raw);
  // Replies once the script is used up: the text "ok" in the service's shape.
  void set_default_text(std::string text);

  std::vector<RecordedRequest> requests() const { return http_.requests(); }
  std::size_t request_count() const { return http_.request_count(); }
  RecordedRequest last_request() const;

  static ModelService service_of(const RecordedRequest& req);
  static Reply anthropic_text(const std::string& text, const std::string& model = "claude-fake");
  static Reply openai_text(const std::string& text, const std::string& model = "gpt-fake");
  static Reply gemini_text(const std::string& text);
  // A chat completion streamed as server-sent events (asked for with
  // "stream": true): the text in a few deltas, then the finish with usage.
  static Reply openai_stream(const std::string& text, const std::string& model = "gpt-fake");
  // The same stream carrying one call of `tool` with these arguments.
  static Reply openai_tool_call_stream(const std::string& tool, const nlohmann::json& arguments,
                                       const std::string& model = "gpt-fake");
  // The same stream carrying several calls at once, with the ids
  // "call_fake_1", "call_fake_2", … in this order.
  static Reply openai_tool_calls_stream(const std::vector<std::pair<std::string, nlohmann::json>>& calls,
                                        const std::string& model = "gpt-fake");
  // {"error": {"message": message}} with the given status.
  static Reply error(int status, const std::string& message);

 private:
  Reply answer(const RecordedRequest& req);

  HttpServer http_;
  std::mutex m_;
  std::deque<std::variant<std::string, Reply>> script_;
  std::string default_text_ = "ok";
};

}  // namespace kelo::test
