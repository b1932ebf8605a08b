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

# The locks of the vetted packages (resources/providers/vetted_packages.json
# and the folders it names), compiled in beside the catalogue: a vetted
# package is installed from its lock, never from its ranges. Written without
# any substitution (the locks hold "@"), and copied only when it changed.
set(_kelo_vetted_file ${PROJECT_SOURCE_DIR}/resources/providers/vetted_packages.json)
kelo_read_embedded_text(${_kelo_vetted_file} kelo_lock _kelo_vetted_text)
string(JSON _kelo_npm_count ERROR_VARIABLE _kelo_no_npm LENGTH "${_kelo_vetted_text}" npm)
set(_kelo_lock_rows "")
if(NOT _kelo_no_npm AND _kelo_npm_count GREATER 0)
  math(EXPR _kelo_last "${_kelo_npm_count} - 1")
  foreach(_kelo_i RANGE ${_kelo_last})
    string(JSON _kelo_name MEMBER "${_kelo_vetted_text}" npm ${_kelo_i})
    string(JSON _kelo_version GET "${_kelo_vetted_text}" npm ${_kelo_name} view version)
    string(JSON _kelo_lock ERROR_VARIABLE _kelo_no_lock GET "${_kelo_vetted_text}" npm ${_kelo_name} lock)
    if(_kelo_no_lock)
      continue()
    endif()
    set(_kelo_dir ${PROJECT_SOURCE_DIR}/resources/providers/${_kelo_lock})
    kelo_read_embedded_text(${_kelo_dir}/package.json kelo_lock _kelo_manifest)
    kelo_read_embedded_text(${_kelo_dir}/package-lock.json kelo_lock _kelo_lockfile)
    string(APPEND _kelo_lock_rows "    {\"${_kelo_name}\", \"${_kelo_version}\",\n     R\"kelo_lock(${_kelo_manifest})kelo_lock\",\n     R\"kelo_lock(${_kelo_lockfile})kelo_lock\"},\n")
  endforeach()
endif()
set(KELO_VETTED_LOCKS_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/vetted_locks_data.cpp)
file(WRITE ${KELO_VETTED_LOCKS_CPP}.new
"// Generated from resources/providers/vetted_packages.json and its locks; edit those.
#include \"mcp/provider_catalog_data.hpp\"

namespace kelo::mcp {

std::span<const VettedLock> embedded_vetted_locks() {
  static const VettedLock locks[] = {
${_kelo_lock_rows}    {\"\", \"\", \"\", \"\"}};
  return {locks, sizeof locks / sizeof locks[0] - 1};
}

}  // namespace kelo::mcp
")
configure_file(${KELO_VETTED_LOCKS_CPP}.new ${KELO_VETTED_LOCKS_CPP} COPYONLY)
