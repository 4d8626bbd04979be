# The position interface's cycle work and frame parsing, with the tests'
# allocation counter.
zorvan_bench(bench_position LIBS zorvan_position)
target_sources(bench_position PRIVATE "${PROJECT_SOURCE_DIR}/tests/support/AllocationCounter.cpp")
target_include_directories(bench_position PRIVATE "${PROJECT_SOURCE_DIR}/tests")
