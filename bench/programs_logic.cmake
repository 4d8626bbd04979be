# Logic commands on the control cycle: each command's evaluation and a
# logic program stepped ten evaluations per cycle, with the tests'
# allocation counter.
zorvan_bench(bench_programs_logic LIBS zorvan_programs)
target_sources(bench_programs_logic PRIVATE "${PROJECT_SOURCE_DIR}/tests/support/AllocationCounter.cpp")
target_include_directories(bench_programs_logic PRIVATE "${PROJECT_SOURCE_DIR}/tests")
