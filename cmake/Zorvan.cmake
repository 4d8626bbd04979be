# zorvan_library(<folder-target-suffix> [DEPS ...])
# One library per subsystem folder, built from every source in the folder
# (sub-folders with a CMakeLists.txt of their own are separate libraries).
# Includes are rooted at the repository.
function(zorvan_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  list(APPEND sources ${ARG_SOURCES})
  add_library(zorvan_${name} STATIC ${sources})
  target_include_directories(zorvan_${name} PUBLIC "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}")
  target_link_libraries(zorvan_${name} PUBLIC ${ARG_DEPS})
endfunction()
