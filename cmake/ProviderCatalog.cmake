# The provider catalogue compiled into the program: resources/providers/
# catalog.json with the cloud service's base address put into its redirect
# addresses, written into a generated source at configure time (a change of
# the JSON file re-runs the configuration).
set(KELO_CLOUD_BASE_URL "https://api.kelo.invalid" CACHE STRING "Base address of the cloud service (OAuth redirect page, sign-in)")
include(${CMAKE_CURRENT_LIST_DIR}/EmbeddedText.cmake)
kelo_read_embedded_text(${PROJECT_SOURCE_DIR}/resources/providers/catalog.json kelo_catalog _kelo_catalog_text)
string(REPLACE "@KELO_CLOUD_BASE_URL@" "${KELO_CLOUD_BASE_URL}" _kelo_catalog_text "${_kelo_catalog_text}")
set(KELO_PROVIDER_CATALOG_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/provider_catalog_data.cpp)
file(CONFIGURE OUTPUT ${KELO_PROVIDER_CATALOG_CPP} @ONLY CONTENT
"// Generated from resources/providers/catalog.json; edit that file.
#include \"mcp/provider_catalog_data.hpp\"

namespace kelo::mcp {

std::string_view embedded_provider_catalog() {
  static constexpr char text[] = R\"kelo_catalog(@_kelo_catalog_text@)kelo_catalog\";
  return {text, sizeof text - 1};
}

std::string_view cloud_base_url() { return \"@KELO_CLOUD_BASE_URL@\"; }

}  // namespace kelo::mcp
")
