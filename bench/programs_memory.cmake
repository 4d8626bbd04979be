# The program memory's per-cycle write and the condition parser, with the
# tests' allocation counter.
zorvan_bench(bench_programs_memory LIBS zorvan_programs)
target_link_libraries(bench_programs_memory PRIVATE zorvan_test_support)
