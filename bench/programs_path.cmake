# Path sampling: profiles and main path elements, with the tests' allocation
# counter.
zorvan_bench(bench_programs_path LIBS zorvan_programs)
target_link_libraries(bench_programs_path PRIVATE zorvan_test_support)
