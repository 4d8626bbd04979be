# The CRI connection over loopback: frame rate and CPU beside a bare recv
# loop, the largest frame, allocations per ALIVEJOG frame, idle CPU and
# send latency; with the tests' allocation counter.
zorvan_bench(bench_cri LIBS zorvan_cri)
target_link_libraries(bench_cri PRIVATE zorvan_test_support)
