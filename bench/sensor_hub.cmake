# The sensor hub's cycle step and the simulated contour, each beside a bare
# loop of the same work.
zorvan_bench(bench_sensor_hub LIBS zorvan_platform zorvan_test_support)
