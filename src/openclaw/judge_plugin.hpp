#pragma once
// Kelo's own plugin of the Executor: before each browser call the gateway
// asks Kelo's back end over loopback whether it may run (see
// resources/gateway-plugin/index.js).
#include <cstdint>
#include <string>
#include <string_view>

namespace kelo::openclaw {

// The plugin's id, as its manifest and openclaw.json name it.
inline constexpr const char* kJudgePluginId = "kelo-judge";

// The plugin's files, compiled in.
std::string_view judge_plugin_manifest();
std::string_view judge_plugin_source();
// The version its manifest names, which the plugin reports when loaded.
std::string judge_plugin_version();

}  // namespace kelo::openclaw
