# Command evaluations on the control cycle, with the tests' allocation counter.
zorvan_bench(bench_programs_commands LIBS zorvan_programs)
target_sources(bench_programs_commands PRIVATE "${PROJECT_SOURCE_DIR}/tests/support/AllocationCounter.cpp")
target_include_directories(bench_programs_commands PRIVATE "${PROJECT_SOURCE_DIR}/tests")
