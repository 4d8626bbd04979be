# The robot master's state publication with reader threads; the allocation
# counter of the tests counts the heap allocations per published copy.
zorvan_bench(bench_robot_master LIBS zorvan_robot)
target_sources(bench_robot_master PRIVATE "${PROJECT_SOURCE_DIR}/tests/support/AllocationCounter.cpp")
target_include_directories(bench_robot_master PRIVATE "${PROJECT_SOURCE_DIR}/tests")
