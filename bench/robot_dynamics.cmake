# The dynamics check of the control cycle, with the tests' allocation counter.
zorvan_bench(bench_robot_dynamics LIBS zorvan_robot)
target_sources(bench_robot_dynamics PRIVATE "${PROJECT_SOURCE_DIR}/tests/support/AllocationCounter.cpp")
target_include_directories(bench_robot_dynamics PRIVATE "${PROJECT_SOURCE_DIR}/tests")
