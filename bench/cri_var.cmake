# CRI VAR and KINEMATIC messages over loopback: translation requests beside
# the same kinematic calls on a clone (ratio), a VARINFO push to five
# clients, allocations of the checked number scanner.
zorvan_bench(bench_cri_var LIBS zorvan_cri)
target_link_libraries(bench_cri_var PRIVATE zorvan_test_support)
