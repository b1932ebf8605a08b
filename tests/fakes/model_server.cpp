/*
 * Plays the model services for tests, answering in the JSON shape of the service that the
 * request's path names. Tests queue texts or complete replies in script_; each request that
 * reaches answer() takes the front entry, or default_text_ when the queue is empty, and a text is
 * wrapped by the builder for its service. The static builders also work alone, and their results
 * can be queued through reply(). The mutex guards script_ and default_text_, so a test may add
 * replies while requests are being answered.
 */
#include "fakes/model_server.hpp"

namespace kelo::test {

ModelServer::ModelServer() {
  // The handler keeps `this`, so the object must stay at its address for as long as http_ serves
  // requests.
  http_.set_handler([this](const RecordedRequest& req) { return answer(req); });
}

// Just the text is stored; its JSON shape is chosen when a request takes it, so one script works
// for any of the services.
void ModelServer::reply_text(std::string text) {
  std::lock_guard lock(m_);
  script_.emplace_back(std::move(text));
}

// Sent as it stands, whatever the path or body of the request that takes it.
void ModelServer::reply(Reply raw) {
  std::lock_guard lock(m_);
  script_.emplace_back(std::move(raw));
}

void ModelServer::set_default_text(std::string text) {
  std::lock_guard lock(m_);
  default_text_ = std::move(text);
}

RecordedRequest ModelServer::last_request() const {
  auto all = http_.requests();
  // Before the first request this is an empty record, not an error.
  return all.empty() ? RecordedRequest{} : all.back();
}

// Endings are compared on the path without its query, so a prefix in the base URL does no harm:
// "/proxy/v1/messages?beta=true" is Anthropic. A Gemini path ending in ":streamGenerateContent"
// does not match and is Unknown.
ModelService ModelServer::service_of(const RecordedRequest& req) {
  auto path = req.path();
  if (path.ends_with("/v1/messages")) return ModelService::Anthropic;
  if (path.ends_with("/v1/chat/completions")) return ModelService::OpenAi;
  if (path.ends_with(":generateContent")) return ModelService::Gemini;
  return ModelService::Unknown;
}

// The token counts are fixed and do not depend on the text. json::array is spelled out because
// nlohmann::json may read bare nested braces as an object.
Reply ModelServer::anthropic_text(const std::string& text, const std::string& model) {
  return Reply::json(200, {{"id", "msg_fake"},
                           {"type", "message"},
                           {"role", "assistant"},
                           {"model", model},
                           {"content", nlohmann::json::array({{{"type", "text"}, {"text", text}}})},
                           {"stop_reason", "end_turn"},
                           {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}});
}

Reply ModelServer::openai_text(const std::string& text, const std::string& model) {
  return Reply::json(
      200, {{"id", "chatcmpl-fake"},
            {"object", "chat.completion"},
            {"model", model},
            {"choices", nlohmann::json::array({{{"index", 0},
                                                {"message", {{"role", "assistant"}, {"content", text}}},
                                                {"finish_reason", "stop"}}})},
            {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}});
}

Reply ModelServer::gemini_text(const std::string& text) {
  return Reply::json(
      200, {{"candidates", nlohmann::json::array(
                               {{{"content", {{"role", "model"}, {"parts", nlohmann::json::array({{{"text", text}}})}}},
                                 {"finishReason", "STOP"}}})}});
}

namespace model_server_detail {

// `finish` is null on every chunk but the last of a stream, where it holds the reason.
nlohmann::json chunk(const std::string& model, nlohmann::json delta, nlohmann::json finish) {
  return {{"id", "chatcmpl-fake"},
          {"object", "chat.completion.chunk"},
          {"created", 0},
          {"model", model},
          {"choices", nlohmann::json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}}})}};
}

Reply event_stream(const std::vector<nlohmann::json>& chunks) {
  std::string body;
  // dump() without indentation escapes line breaks inside strings, so each chunk stays on one line
  // and the blank line after it reliably ends the event.
  for (const auto& c : chunks) body += "data: " + c.dump() + "\n\n";
  body += "data: [DONE]\n\n";
  Reply r = Reply::text(200, std::move(body));
  r.content_type = "text/event-stream";
  return r;
}

nlohmann::json usage() { return {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}; }

}  // namespace model_server_detail

// The stream is a chunk with the role, the pieces of text, then an empty delta with the finish
// reason and usage. An empty text gives just the first and last.
Reply ModelServer::openai_stream(const std::string& text, const std::string& model) {
  namespace d = model_server_detail;
  std::vector<nlohmann::json> chunks{d::chunk(model, {{"role", "assistant"}, {"content", ""}}, nullptr)};
  // Deltas of up to 8 bytes, never inside a character.
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The end moves past UTF-8 continuation bytes (10xxxxxx). In "abcdefgé", 9 bytes long, the cut
    // at 8 would split the é, so the piece grows to 9. A split character would make dump() throw.
    std::size_t end = std::min(text.size(), pos + 8);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    chunks.push_back(d::chunk(model, {{"content", text.substr(pos, end - pos)}}, nullptr));
    pos = end;
  }
  // The empty object is explicit, as a default json value would be sent as null.
  auto last = d::chunk(model, nlohmann::json::object(), "stop");
  last["usage"] = d::usage();
  chunks.push_back(std::move(last));
  return d::event_stream(chunks);
}

Reply ModelServer::openai_tool_call_stream(const std::string& tool, const nlohmann::json& arguments,
                                           const std::string& model) {
  return openai_tool_calls_stream({{tool, arguments}}, model);
}

Reply ModelServer::openai_tool_calls_stream(const std::vector<std::pair<std::string, nlohmann::json>>& calls,
                                            const std::string& model) {
  namespace d = model_server_detail;
  auto list = nlohmann::json::array();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Indexes count from 0 and ids from 1, so the first call is index 0 with id "call_fake_1". The
    // arguments go out as a string holding JSON, {"a":1} as "{\"a\":1}", and each call is whole in
    // a single delta.
    list.push_back({{"index", i},
                    {"id", "call_fake_" + std::to_string(i + 1)},
                    {"type", "function"},
                    {"function", {{"name", calls[i].first}, {"arguments", calls[i].second.dump()}}}});
  }
  std::vector<nlohmann::json> chunks{
      d::chunk(model, {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", std::move(list)}}, nullptr)};
  auto last = d::chunk(model, nlohmann::json::object(), "tool_calls");
  last["usage"] = d::usage();
  chunks.push_back(std::move(last));
  return d::event_stream(chunks);
}

// The same error body serves all the services; queue it with reply() to make a request fail.
Reply ModelServer::error(int status, const std::string& message) {
  return Reply::json(status, {{"error", {{"message", message}, {"type", "fake_error"}}}});
}

// An entry is taken before the path is looked at, so a request to an unknown endpoint uses one up
// as well.
Reply ModelServer::answer(const RecordedRequest& req) {
  std::variant<std::string, Reply> next;
  {
    // The lock covers just the taking of the entry; the reply is built without it.
    std::lock_guard lock(m_);
    if (script_.empty()) {
      // Copied, so the default stays for later requests.
      next = default_text_;
    } else {
      next = std::move(script_.front());
      script_.pop_front();
    }
  }
  if (auto* raw = std::get_if<Reply>(&next)) return *raw;
  const auto& text = std::get<std::string>(next);
  auto body = req.json();
  // value() throws on anything but an object, so a body that is not one is treated as empty and
  // the fallback model names apply.
  if (!body.is_object()) body = nlohmann::json::object();
  switch (service_of(req)) {
    case ModelService::Anthropic:
      return anthropic_text(text, body.value("model", "claude-fake"));
    case ModelService::OpenAi: {
      const auto stream = body.find("stream");
      // The type is checked first because get<bool>() throws on other types; a missing, null or
      // "true" string value gets the plain reply.
      if (stream != body.end() && stream->is_boolean() && stream->get<bool>()) {
        return openai_stream(text, body.value("model", "gpt-fake"));
      }
      return openai_text(text, body.value("model", "gpt-fake"));
    }
    case ModelService::Gemini:
      return gemini_text(text);
    case ModelService::Unknown:
      break;
  }
  return Reply::text(404, "unknown model endpoint");
}

}  // namespace kelo::test
