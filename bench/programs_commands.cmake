# Command evaluations on the control cycle, with the tests' allocation counter.
zorvan_bench(bench_programs_commands LIBS zorvan_programs)
target_link_libraries(bench_programs_commands PRIVATE zorvan_test_support)
