# The dynamics check of the control cycle, with the tests' allocation counter.
zorvan_bench(bench_robot_dynamics LIBS zorvan_robot)
target_link_libraries(bench_robot_dynamics PRIVATE zorvan_test_support)
