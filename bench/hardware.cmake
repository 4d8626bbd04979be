zorvan_bench(bench_hardware_can LIBS zorvan_hardware)
zorvan_bench(bench_hardware_simulation LIBS zorvan_hardware zorvan_platform zorvan_test_support)
# The QTX exchange runs against the emulated modules of the test doubles, on
# their in-process bus, with the tests' allocation counter.
zorvan_bench(bench_hardware_qtx LIBS zorvan_hardware zorvan_test_hardware)
