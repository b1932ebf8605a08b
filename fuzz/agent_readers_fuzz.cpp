// The runner's readers of what peers send: the gateway's chat.send reply, the
// browser relay's status body, and the native-step results an account is
// carried from. The first byte picks the reader; none may crash or throw.
#include "fuzz_target.hpp"
#include "agent/execution.hpp"
#include "openclaw/browser_relay.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

KELO_FUZZ_TARGET_MAIN(agent_readers) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto value = nlohmann::json::parse(text, nullptr, false);
  switch (data[0] % 3) {
    case 0:
      (void)kelo::agent::started_run(value, "kelo-plan-task");
      break;
    case 1:
      (void)kelo::openclaw::relay_body_says_connected(text);
      break;
    default: {
      // The result as previous step, against arguments of every shape.
      for (const auto& args : {nlohmann::json::object(), nlohmann::json{{"account_id", ""}}, nlohmann::json(nullptr),
                               value}) {
        auto carried = kelo::agent::carry_account_id(args, value);
        (void)carried.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      }
      break;
    }
  }
  return 0;
}
