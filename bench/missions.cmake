# The mission step beside a behaviour-tree sequence doing the same work, and
# the commands on the navigation map (a scattered map of the scan world); the
# allocation counter is the tests'.
zorvan_bench(bench_missions LIBS zorvan_missions zorvan_test_navigation zorvan_test_support)
