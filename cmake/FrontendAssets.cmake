# The front-end compiled into the executable. When frontend/ has its npm
# packages and KELO_FRONTEND is on, the Angular build runs first; its output
# folder is embedded when it exists, else the shell's minimal page, so that a
# C++-only build never needs Node.
set(KELO_FRONTEND_DIR ${PROJECT_SOURCE_DIR}/frontend)
set(KELO_FRONTEND_DIST ${KELO_FRONTEND_DIR}/dist/kelo/browser)
find_program(KELO_NPM npm)
# Sanitizer and fuzz builds embed what the main build produced (or the
# minimal page) rather than running the front-end's build again.
if(EXISTS ${KELO_FRONTEND_DIR}/package.json AND KELO_NPM AND NOT KELO_SANITIZE AND NOT KELO_FUZZ)
  set(_kelo_frontend_default ON)
else()
  set(_kelo_frontend_default OFF)
endif()
option(KELO_FRONTEND "Build the front-end with npm before embedding it" ${_kelo_frontend_default})
set(KELO_UPDATE_HOST "updates.kelo.invalid" CACHE STRING "Host of the updater's release manifests")
set(KELO_UPDATER_PUBKEY "" CACHE STRING "The updater's minisign public key (base64)")

set(_kelo_assets_cpp ${CMAKE_CURRENT_BINARY_DIR}/embedded_assets.cpp)
set(_kelo_assets_blob ${CMAKE_CURRENT_BINARY_DIR}/embedded_assets.blob)
set(_kelo_embed_deps kelo_embed)

if(KELO_FRONTEND AND EXISTS ${KELO_FRONTEND_DIR}/node_modules)
  file(GLOB_RECURSE _kelo_frontend_sources CONFIGURE_DEPENDS
    ${KELO_FRONTEND_DIR}/src/* ${KELO_FRONTEND_DIR}/public/*)
  set(_kelo_frontend_stamp ${CMAKE_CURRENT_BINARY_DIR}/frontend.stamp)
  add_custom_command(OUTPUT ${_kelo_frontend_stamp} ${KELO_FRONTEND_DIST}/index.html
    COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/build_frontend.sh ${KELO_FRONTEND_DIR}
    COMMAND ${CMAKE_COMMAND} -E touch ${_kelo_frontend_stamp}
    DEPENDS ${_kelo_frontend_sources} ${KELO_FRONTEND_DIR}/package.json ${KELO_FRONTEND_DIR}/package-lock.json
      ${KELO_FRONTEND_DIR}/angular.json
    COMMENT "Building the front-end (npm)" VERBATIM USES_TERMINAL)
  set(_kelo_asset_dir ${KELO_FRONTEND_DIST})
  list(APPEND _kelo_embed_deps ${_kelo_frontend_stamp})
elseif(EXISTS ${KELO_FRONTEND_DIST}/index.html)
  set(_kelo_asset_dir ${KELO_FRONTEND_DIST})
  file(GLOB_RECURSE _kelo_dist_files CONFIGURE_DEPENDS ${KELO_FRONTEND_DIST}/*)
  list(APPEND _kelo_embed_deps ${_kelo_dist_files})
else()
  set(_kelo_asset_dir ${PROJECT_SOURCE_DIR}/resources/minimal)
  file(GLOB_RECURSE _kelo_min_files CONFIGURE_DEPENDS ${_kelo_asset_dir}/*)
  list(APPEND _kelo_embed_deps ${_kelo_min_files})
endif()
message(STATUS "Embedded front-end from ${_kelo_asset_dir}")

add_custom_command(OUTPUT ${_kelo_assets_cpp} ${_kelo_assets_blob}
  COMMAND kelo_embed ${_kelo_asset_dir} ${_kelo_assets_cpp} ${_kelo_assets_blob}
  DEPENDS ${_kelo_embed_deps}
  COMMENT "Embedding the front-end" VERBATIM)
add_library(kelo_assets STATIC ${_kelo_assets_cpp})
target_include_directories(kelo_assets PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
set_target_properties(kelo_assets PROPERTIES UNITY_BUILD OFF)
# The blob is pulled in by the assembler; rebuild when it changes.
set_source_files_properties(${_kelo_assets_cpp} PROPERTIES OBJECT_DEPENDS ${_kelo_assets_blob})
