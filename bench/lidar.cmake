# The laser scanner's revolution into points and the serial node decoder,
# each beside a bare loop of the same work.
zorvan_bench(bench_lidar LIBS zorvan_platform zorvan_test_support)
