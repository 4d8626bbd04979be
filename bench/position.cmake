# The position interface's cycle work and frame parsing, with the tests'
# allocation counter.
zorvan_bench(bench_position LIBS zorvan_position)
target_link_libraries(bench_position PRIVATE zorvan_test_support)
