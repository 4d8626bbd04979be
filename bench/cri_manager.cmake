# The CRI server manager with five loopback clients: publication per
# connection, relay cost per event and tick lateness with busy clients, the
# log relay; with the tests' allocation counter.
zorvan_bench(bench_cri_manager LIBS zorvan_cri)
target_link_libraries(bench_cri_manager PRIVATE zorvan_test_support)
