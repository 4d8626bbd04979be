# The robot master's state publication with reader threads; the allocation
# counter of the tests counts the heap allocations per published copy.
zorvan_bench(bench_robot_master LIBS zorvan_robot)
target_link_libraries(bench_robot_master PRIVATE zorvan_test_support)
