# CRI CMD requests over loopback: an Override round trip (request to
# CMDACK) beside a bare echo of the same bytes (ratio), and the allocations
# of the checked number scanner reading the Override frame.
zorvan_bench(bench_cri_cmd LIBS zorvan_cri)
target_link_libraries(bench_cri_cmd PRIVATE zorvan_test_support)
