# Kelo's own gateway plugin compiled into the program: the files of
# resources/gateway-plugin/ written into a generated source at configure time
# (a change of either re-runs the configuration). Start-up writes them into
# the Executor's state folder.
include(${CMAKE_CURRENT_LIST_DIR}/EmbeddedText.cmake)
kelo_read_embedded_text(${PROJECT_SOURCE_DIR}/resources/gateway-plugin/openclaw.plugin.json kelo_plugin _kelo_plugin_manifest)
kelo_read_embedded_text(${PROJECT_SOURCE_DIR}/resources/gateway-plugin/index.js kelo_plugin _kelo_plugin_source)
set(KELO_GATEWAY_PLUGIN_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/gateway_plugin_data.cpp)
file(CONFIGURE OUTPUT ${KELO_GATEWAY_PLUGIN_CPP} @ONLY CONTENT
"// Generated from resources/gateway-plugin/; edit those files.
#include \"openclaw/judge_plugin.hpp\"

namespace kelo::openclaw {

std::string_view judge_plugin_manifest() {
  static constexpr char text[] = R\"kelo_plugin(@_kelo_plugin_manifest@)kelo_plugin\";
  return {text, sizeof text - 1};
}

std::string_view judge_plugin_source() {
  static constexpr char text[] = R\"kelo_plugin(@_kelo_plugin_source@)kelo_plugin\";
  return {text, sizeof text - 1};
}

}  // namespace kelo::openclaw
")
