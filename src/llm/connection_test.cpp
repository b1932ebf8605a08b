/*
 * Sends one tiny chat request to a model service and turns the answer into a success object or an
 * error text. The key is settled first: the caller's own, or else one looked up in the stored
 * settings. The provider name then picks the address and request format, and each branch ends in
 * `send_test`, which sends, reads the body and shapes the result. A base address from the caller
 * counts for "openai" and for names not listed here; the other listed providers ignore it. The key
 * is scrubbed from transport and service error texts before they are returned.
 */
#include "llm/connection_test.hpp"

#include "llm/settings_file.hpp"

namespace kelo::llm {

namespace connection_test_detail {

using nlohmann::json;

// Parses without exceptions: a body that is not JSON, such as an HTML error page, becomes {}, so
// later lookups find nothing and fall back to their defaults.
json body_or_empty(const http::Response& r) {
  auto v = json::parse(r.body, nullptr, false);
  return v.is_discarded() ? json::object() : v;
}

// With `b` the path is two levels deep: "error", "message" reads {"error": {"message": "x"}} as x,
// while {"error": "x"} gives nothing because the inner value is not an object.
std::optional<std::string> text_at(const json& v, const char* a, const char* b = nullptr) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(a);
  if (it == v.end()) return std::nullopt;
  if (b) {
    if (!it->is_object()) return std::nullopt;
    auto jt = it->find(b);
    if (jt == it->end() || !jt->is_string()) return std::nullopt;
    return jt->get<std::string>();
  }
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

json success(const json& body, const std::string& requested, bool from_body) {
  std::string model = requested;
  if (from_body) {
    if (auto m = text_at(body, "model")) model = *m;
  }
  return json{{"success", true}, {"model", model}};
}

// The first tier of this provider with a non-empty key wins, in the order power, simple, vision. A
// matching tier with an empty key does not end the search.
Result<std::string> saved_key(const ConnectionTestEnv& env, const std::string& provider) {
  auto doc = read_llm_config_json(env.home, *env.protection);
  if (!doc) return Error{doc.error()};
  if (doc->is_object()) {
    for (const char* tier : {"power", "simple", "vision"}) {
      auto it = doc->find(tier);
      if (it == doc->end() || !it->is_object()) continue;
      auto p = text_at(*it, "provider");
      if (!p || *p != provider) continue;
      auto k = text_at(*it, "api_key");
      if (k && !k->empty()) return *k;
    }
  }
  return Error{"No API key configured for this provider"};
}

// `client` is held by reference and must outlive the task. `key` is passed beside the request
// because the request is moved away, yet error texts still need scrubbing afterwards.
Task<Result<json>> send_test(http::HttpClient& client, http::Request req, std::string key, std::string model,
                             bool top_level_message, bool model_from_body) {
  auto res = co_await client.send(std::move(req));
  if (!res) co_return Error{"Request failed: " + scrub_secret(res.error(), key)};
  auto body = body_or_empty(*res);
  if (!res->success()) {
    auto msg = text_at(body, "error", "message");
    if (!msg && top_level_message) msg = text_at(body, "message");
    co_return Error{scrub_secret(msg.value_or("Unknown error"), key)};
  }
  // A success status is enough: if the body is not JSON or names no model, the requested model is
  // reported.
  co_return success(body, model, model_from_body);
}

}  // namespace connection_test_detail

Task<Result<nlohmann::json>> openai_compat_chat(http::HttpClient& client, std::string base, std::string key,
                                                std::string model) {
  http::Request req;
  req.method = "POST";
  // `base` is the part before "/v1". Trimming its trailing slashes keeps a base that ends in "/"
  // from giving "//v1".
  req.url = trim_trailing_slashes(std::move(base)) + "/v1/chat/completions";
  req.bearer(key);
  req.json_body({{"model", model},
                 {"max_tokens", 1},
                 {"messages", nlohmann::json::array({{{"role", "user"}, {"content", "hi"}}})}});
  auto pending = connection_test_detail::send_test(client, std::move(req), key, model, true, true);
  co_return co_await std::move(pending);
}

Task<Result<nlohmann::json>> complete_with_provider(ConnectionTestEnv env, std::string provider, std::string model,
                                                    std::string api_key, std::optional<std::string> base_url) {
  using namespace connection_test_detail;
  std::string key = api_key;
  if (key.empty()) {
    // Reading the settings blocks, so it runs on the pool; the job owns copies of what it uses
    // there.
    auto job = [env, provider]() { return saved_key(env, provider); };
    auto pending = run_blocking(*env.pool, std::move(job));
    auto found = co_await std::move(pending);
    if (!found) co_return Error{found.error()};
    key = std::move(*found);
  }
  // The client lives in this coroutine's frame and the tasks below refer to it, so the chosen one
  // has to be awaited here, not handed to the caller.
  http::HttpClient client(*env.pool, {.timeout = kConnectionTestTimeLimit});
  const auto& s = env.services;
  bool has_base = base_url.has_value();
  // One awaited call at the end: g++ 12 mishandles temporaries inside co_await expressions.
  std::optional<Task<Result<nlohmann::json>>> pending;
  if (provider == "groq") {
    pending.emplace(openai_compat_chat(client, s.groq, key, model));
  } else if (provider == "openai") {
    pending.emplace(openai_compat_chat(client, has_base ? *base_url : s.openai, key, model));
  } else if (provider == "openrouter") {
    pending.emplace(openai_compat_chat(client, s.openrouter, key, model));
  } else if (provider == "anthropic") {
    http::Request req;
    req.method = "POST";
    req.url = trim_trailing_slashes(s.anthropic) + "/v1/messages";
    req.header("x-api-key", key).header("anthropic-version", "2023-06-01");
    req.json_body({{"model", model},
                   {"max_tokens", 1},
                   {"messages", nlohmann::json::array({{{"role", "user"}, {"content", "hi"}}})}});
    pending.emplace(send_test(client, std::move(req), key, model, false, true));
  } else if (provider == "google" || provider == "gemini") {
    // The path below already holds "models/", so "models/abc" is cut to "abc". `name` is a view
    // into `model`, which must therefore stay unmoved until the address is built.
    std::string_view name = model;
    while (name.starts_with("models/")) name.remove_prefix(7);
    http::Request req;
    req.method = "POST";
    // Both pieces are encoded so that neither can change the address's shape.
    req.url = trim_trailing_slashes(s.gemini) + "/v1beta/models/" + http::form_encode(name) +
              ":generateContent?key=" + http::form_encode(key);
    req.json_body({{"contents", nlohmann::json::array({{{"parts", nlohmann::json::array({{{"text", "hi"}}})}}})},
                   {"generationConfig", {{"maxOutputTokens", 1}}}});
    // The reply's own model name is not read here; success reports `model` as the caller gave it,
    // prefix included.
    pending.emplace(send_test(client, std::move(req), key, model, false, false));
  } else if (has_base) {
    pending.emplace(openai_compat_chat(client, *base_url, key, model));
  }
  // Reached with nothing pending only for an unlisted name without a base address. The key lookup
  // ran earlier, so with no key given its error comes first.
  if (!pending) co_return Error{"Unknown provider: " + provider};
  auto result = co_await std::move(*pending);
  co_return result;
}

}  // namespace kelo::llm
