# The serial text sensors: one ring data line and one track read, each
# beside bare work of the same kind; CPU time of the readers on a silent
# device.
zorvan_bench(bench_serial_sensors LIBS zorvan_platform zorvan_test_support)
