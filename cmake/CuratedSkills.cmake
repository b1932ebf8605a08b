# The curated skill catalogue compiled into the program: src/clawhub/
# curated_skills.json written into a generated source at configure time (a
# change of the JSON file re-runs the configuration).
include(${CMAKE_CURRENT_LIST_DIR}/EmbeddedText.cmake)
kelo_read_embedded_text(${PROJECT_SOURCE_DIR}/src/clawhub/curated_skills.json kelo_curated _kelo_curated_text)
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
