# The mission step beside a behaviour-tree sequence doing the same work; the
# allocation counter is the tests'.
zorvan_bench(bench_missions LIBS zorvan_missions zorvan_test_support)
