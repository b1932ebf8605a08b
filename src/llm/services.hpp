#pragma once
// Base addresses of the model services. They are settings: the defaults are
// the services' public addresses, and tests point every one at a loopback fake.
#include <string>

namespace kelo::llm {

struct ModelServiceAddresses {
  std::string anthropic = "https://api.anthropic.com";
  std::string openai = "https://api.openai.com";
  std::string groq = "https://api.groq.com/openai";
  std::string openrouter = "https://openrouter.ai/api";
  std::string gemini = "https://generativelanguage.googleapis.com";

  // Every service at one base; the fixed sub-paths of Groq and OpenRouter stay.
  static ModelServiceAddresses all_at(const std::string& base) {
    return {base, base, base + "/openai", base + "/api", base};
  }
};

// The base with every trailing "/" removed.
inline std::string trim_trailing_slashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace kelo::llm

namespace kelo::llm {

// Error texts may quote what a service sent back; a service that echoes the
// key must not get it into a message or a log line.
inline std::string scrub_secret(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 10)) {
    text.replace(pos, secret.size(), "[REDACTED]");
  }
  return text;
}

}  // namespace kelo::llm
