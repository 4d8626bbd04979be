# The controller executable as it is started: exec to listening beside a
# bare listener process started the same way (bare_listener.c), a CRI
# command's round trip to its own CMDACK beside a bare echo, and the
# process's resident memory.
add_executable(bare_listener "${CMAKE_CURRENT_SOURCE_DIR}/bare_listener.c")
zorvan_bench(bench_process)
add_dependencies(bench_process zorvan bare_listener)
target_include_directories(bench_process PRIVATE "${PROJECT_SOURCE_DIR}")
target_compile_definitions(bench_process PRIVATE ZORVAN_EXECUTABLE="$<TARGET_FILE:zorvan>"
                           BARE_LISTENER="$<TARGET_FILE:bare_listener>"
                           ZORVAN_DATA_FOLDER="${PROJECT_SOURCE_DIR}/Data")
