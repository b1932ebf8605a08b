# Reads a file that is compiled into the program as a raw string literal
# ending in `)<marker>"`: a change of the file re-runs the configuration, and
# a file holding that end marker stops it.
function(kelo_read_embedded_text path marker out_var)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
  file(READ ${path} text)
  string(FIND "${text}" ")${marker}\"" clash)
  if(NOT clash EQUAL -1)
    get_filename_component(name ${path} NAME)
    message(FATAL_ERROR "${name} holds the raw string's end marker")
  endif()
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()
