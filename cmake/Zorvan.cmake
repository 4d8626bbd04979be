# zorvan_library(<name> [DEPS ...] [SOURCES ...] [OWN_UNIT <files...>])
# One library per subsystem folder, built from every source in the folder
# and in its sub-folders, except sub-folders that have a CMakeLists.txt of
# their own (those are separate libraries, e.g. hardware/canopen).
# Includes are rooted at the repository. OWN_UNIT names sources (relative to
# the folder) compiled on their own, outside the unity batches.
function(zorvan_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES;OWN_UNIT" ${ARGN})
  foreach(file IN LISTS ARG_OWN_UNIT)
    set_source_files_properties("${CMAKE_CURRENT_SOURCE_DIR}/${file}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
  file(GLOB_RECURSE candidates CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  file(GLOB_RECURSE sub_lists "${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt")
  set(sources)
  foreach(file IN LISTS candidates)
    set(own TRUE)
    foreach(list_file IN LISTS sub_lists)
      get_filename_component(sub_dir "${list_file}" DIRECTORY)
      string(FIND "${file}" "${sub_dir}/" at)
      if(at EQUAL 0)
        set(own FALSE)
      endif()
    endforeach()
    if(own)
      list(APPEND sources "${file}")
    endif()
  endforeach()
  list(APPEND sources ${ARG_SOURCES})
  add_library(zorvan_${name} STATIC ${sources})
  # In the sanitizer build (the one CI runs) sources are compiled eight to a
  # unit: each pulls in the same standard, Eigen and project headers, whose
  # instrumented inline code was generated once per source; a unit costs
  # about a third of its sources' compile time. Unnamed-namespace helpers and
  # file statics therefore need names unique in their library. Other builds
  # compile source by source (quicker rebuilds, and GCC's -O2 warnings are
  # judged per source).
  if(ZORVAN_SANITIZE)
    set_target_properties(zorvan_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  target_include_directories(zorvan_${name} PUBLIC "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}")
  target_link_libraries(zorvan_${name} PUBLIC ${ARG_DEPS})
endfunction()

# zorvan_test_flags(<target>)
# Adds ZORVAN_TEST_CXX_FLAGS to a test or benchmark program; they come after
# the build type's flags, so an -O level given here wins.
function(zorvan_test_flags target)
  if(ZORVAN_TEST_CXX_FLAGS)
    separate_arguments(flags UNIX_COMMAND "${ZORVAN_TEST_CXX_FLAGS}")
    target_compile_options(${target} PRIVATE ${flags})
  endif()
endfunction()
