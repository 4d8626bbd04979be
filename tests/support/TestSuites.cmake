# Read by CTest (script mode) for one test program: adds one test per test
# suite, run in a process of its own, and one test per case for the suites
# named as needing a process per case (they test what a process does once:
# its start-up, its shutdown, state kept for the process's life).
#
# A process per case cost the suite most of its time: each start and end of
# an instrumented test program (shadow memory, the globals' registration,
# the leak check at exit) costs several times what a typical case does.
# Cases of one suite still run in a working folder each (the scratch folder
# code linked into the program).
#
# Set by the including file: ZORVAN_TEST_PROGRAM (the program),
# ZORVAN_TEST_OWN_PROCESS (suites run case by case), ZORVAN_TEST_ENVIRONMENT.

get_filename_component(program_name "${ZORVAN_TEST_PROGRAM}" NAME)
if(NOT EXISTS "${ZORVAN_TEST_PROGRAM}")
  add_test("${program_name}_NOT_BUILT" "${ZORVAN_TEST_PROGRAM}")
  return()
endif()

# The list of cases is kept beside the program and made again when the
# program is newer (or another list of suites runs case by case).
string(MD5 own_hash "${ZORVAN_TEST_OWN_PROCESS}")
set(listing "${ZORVAN_TEST_PROGRAM}.${own_hash}.suites.cmake")
if(NOT EXISTS "${listing}" OR "${ZORVAN_TEST_PROGRAM}" IS_NEWER_THAN "${listing}")
  execute_process(COMMAND "${ZORVAN_TEST_PROGRAM}" --gtest_list_tests
                  OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 120)
  if(NOT result EQUAL 0)
    # Shown as a failing test rather than stopping every other program's.
    add_test("${program_name}_NOT_LISTED" "${ZORVAN_TEST_PROGRAM}" --gtest_list_tests)
    return()
  endif()
  # Parameter texts after '#' may hold list separators or brackets; only
  # the names are needed.
  string(REGEX REPLACE "[;\\[\\]]" "_" output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  set(suites)
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #]+)\\.( .*)?$")
      set(suite "${CMAKE_MATCH_1}")
      if(suite MATCHES "^DISABLED_|/DISABLED_")
        set(suite "")
      else()
        list(APPEND suites "${suite}")
        set(cases_${suite})
      endif()
    elseif(suite AND line MATCHES "^  ([^ #]+)")
      set(case "${CMAKE_MATCH_1}")
      if(NOT case MATCHES "^DISABLED_")
        list(APPEND cases_${suite} "${case}")
      endif()
    endif()
  endforeach()
  # One test: its name, the cases it runs, its time limit.
  macro(add_listed_test name filter timeout)
    string(APPEND text "add_test(\"${name}\" \"${ZORVAN_TEST_PROGRAM}\" \"--gtest_filter=${filter}\")\n"
           "set_tests_properties(\"${name}\" PROPERTIES TIMEOUT ${timeout} ENVIRONMENT \"\${ZORVAN_TEST_ENVIRONMENT}\")\n")
  endmacro()
  set(text "# Made from ${program_name} --gtest_list_tests\n")
  foreach(suite IN LISTS suites)
    if(NOT cases_${suite})
      continue()
    endif()
    list(FIND ZORVAN_TEST_OWN_PROCESS "${suite}" own)
    if(NOT own EQUAL -1)
      foreach(case IN LISTS cases_${suite})
        add_listed_test("${suite}.${case}" "${suite}.${case}" 300)
      endforeach()
    else()
      add_listed_test("${suite}" "${suite}.*" 900)
    endif()
  endforeach()
  file(WRITE "${listing}.new" "${text}")
  file(RENAME "${listing}.new" "${listing}")
endif()

include("${listing}")
