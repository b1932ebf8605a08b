#pragma once
// The gateway's agent on the loopback model server's model "m1", as the
// real-gateway tests write it into openclaw.json; Kelo's writer of that file
// keeps both members.
#include <nlohmann/json.hpp>

#include <string>

namespace kelo::test {

inline nlohmann::json agent_model_config(const std::string& base_url) {
  using nlohmann::json;
  json model{{"id", "m1"},
             {"name", "M1"},
             {"reasoning", false},
             {"input", json::array({"text"})},
             {"cost", {{"input", 0}, {"output", 0}, {"cacheRead", 0}, {"cacheWrite", 0}}},
             {"contextWindow", 100000},
             {"maxTokens", 4096}};
  return {{"agents", {{"defaults", {{"model", {{"primary", "fake/m1"}}}}}}},
          {"models",
           {{"mode", "merge"},
            {"providers",
             {{"fake",
               {{"baseUrl", base_url + "/v1"},
                {"apiKey", "fake-key"},
                {"api", "openai-completions"},
                {"models", json::array({model})}}}}}}}};
}

}  // namespace kelo::test
