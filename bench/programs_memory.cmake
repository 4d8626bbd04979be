# The program memory's per-cycle write and the condition parser, with the
# tests' allocation counter.
zorvan_bench(bench_programs_memory LIBS zorvan_programs)
target_sources(bench_programs_memory PRIVATE "${PROJECT_SOURCE_DIR}/tests/support/AllocationCounter.cpp")
target_include_directories(bench_programs_memory PRIVATE "${PROJECT_SOURCE_DIR}/tests")
