/*
 * Makes one chat call in either of two wire formats, chosen by whether the provider is
 * "anthropic". `call_judge_llm` builds the request, sends it and extracts the reply, using the
 * same choice at both ends so that the reply is read in the format it was asked in. Transport,
 * status and JSON failures come back as errors, whereas valid JSON of another shape gives an empty
 * text.
 */
#include "llm/judge.hpp"

namespace kelo::llm {

http::Request judge_request(const ModelServiceAddresses& services, const models::LLMConfig& target, std::string_view system,
                            std::string_view user, std::uint32_t max_tokens) {
  http::Request req;
  req.method = "POST";
  if (target.provider == "anthropic") {
    req.url = trim_trailing_slashes(services.anthropic) + "/v1/messages";
    req.header("x-api-key", target.api_key).header("anthropic-version", "2023-06-01");
    // Here the system text is a field of its own; in the other format it is the first message.
    req.json_body({{"model", target.model},
                   {"max_tokens", max_tokens},
                   {"system", std::string(system)},
                   {"messages", nlohmann::json::array({{{"role", "user"}, {"content", std::string(user)}}})}});
    return req;
  }
  // An empty base address counts as none, because the settings store "" when no address was given.
  std::string base = (target.base_url && !target.base_url->empty()) ? *target.base_url : services.openai;
  req.url = trim_trailing_slashes(base) + "/v1/chat/completions";
  req.bearer(target.api_key);
  req.json_body({{"model", target.model},
                 {"max_tokens", max_tokens},
                 {"messages", nlohmann::json::array({{{"role", "system"}, {"content", std::string(system)}},
                                                     {{"role", "user"}, {"content", std::string(user)}}})}});
  return req;
}

// Follows content[0].text for Anthropic and choices[0].message.content otherwise: {"content":
// [{"text": "ok"}]} gives "ok" in the first case and an empty text in the second.
std::string judge_reply_text(bool anthropic, const nlohmann::json& body) {
  const nlohmann::json* node = &body;
  // Once a key is missing `node` is null and stays null through the later steps, so the chain
  // needs a single check at its end.
  auto step = [&node](const char* key) {
    if (!node || !node->is_object()) return node = nullptr;
    auto it = node->find(key);
    node = it == node->end() ? nullptr : &*it;
    return node;
  };
  auto first = [&node]() {
    if (!node || !node->is_array() || node->empty()) return node = nullptr;
    node = &(*node)[0];
    return node;
  };
  if (anthropic) {
    step("content");
    first();
    step("text");
  } else {
    step("choices");
    first();
    step("message");
    step("content");
  }
  return (node && node->is_string()) ? node->get<std::string>() : std::string();
}

// The texts and settings are taken by value so that they live in the coroutine's frame across the
// wait; `client` is a reference and must outlive the task.
Task<Result<std::string>> call_judge_llm(http::HttpClient& client, ModelServiceAddresses services, models::LLMConfig target,
                                         std::string system, std::string user, std::uint32_t max_tokens,
                                         http::CancelFlag cancel) {
  bool anthropic = target.provider == "anthropic";
  auto req = judge_request(services, target, system, user, max_tokens);
  req.cancel = std::move(cancel);
  auto res = co_await client.send(std::move(req));
  if (!res) co_return Error{scrub_secret(res.error(), target.api_key)};
  if (!res->success()) {
    co_return Error{std::string(anthropic ? "Anthropic API error " : "OpenAI-compat API error ") +
                    http::status_line(res->status) + ": " + scrub_secret(res->body, target.api_key)};
  }
  auto body = res->json();
  if (!body) co_return Error{body.error()};
  // An empty text is still a success here, so callers have to handle it themselves.
  co_return judge_reply_text(anthropic, *body);
}

}  // namespace kelo::llm
