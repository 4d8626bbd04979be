# Path sampling: profiles and main path elements, with the tests' allocation
# counter.
zorvan_bench(bench_programs_path LIBS zorvan_programs)
target_sources(bench_programs_path PRIVATE "${PROJECT_SOURCE_DIR}/tests/support/AllocationCounter.cpp")
target_include_directories(bench_programs_path PRIVATE "${PROJECT_SOURCE_DIR}/tests")
