# The curated skill catalogue compiled into the program: src/clawhub/
# curated_skills.json written into a generated source at configure time (a
# change of the JSON file re-runs the configuration).
set(_kelo_curated_json ${PROJECT_SOURCE_DIR}/src/clawhub/curated_skills.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_kelo_curated_json})
file(READ ${_kelo_curated_json} _kelo_curated_text)
string(FIND "${_kelo_curated_text}" ")kelo_curated\"" _kelo_curated_clash)
if(NOT _kelo_curated_clash EQUAL -1)
  message(FATAL_ERROR "curated_skills.json holds the raw string's end marker")
endif()
set(KELO_CURATED_SKILLS_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/curated_skills_data.cpp)
file(CONFIGURE OUTPUT ${KELO_CURATED_SKILLS_CPP} @ONLY CONTENT
"// Generated from src/clawhub/curated_skills.json; edit that file.
#include \"clawhub/catalog.hpp\"

namespace kelo::clawhub {

std::string_view curated_skills_text() {
  static constexpr char text[] = R\"kelo_curated(@_kelo_curated_text@)kelo_curated\";
  return {text, sizeof text - 1};
}

}  // namespace kelo::clawhub
")
