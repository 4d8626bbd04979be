# The CAN bridge: one received frame on the bus reader with the bridge on
# (relayed to the active one of five loopback clients) beside the same frame
# with the bridge off, and the allocations per relayed frame; on the tests'
# CAN bus, with the tests' allocation counter.
zorvan_bench(bench_cri_bridge LIBS zorvan_cri zorvan_test_hardware)
target_link_libraries(bench_cri_bridge PRIVATE zorvan_test_support)
