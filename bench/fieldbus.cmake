# The Modbus server over loopback beside a bare libmodbus server of the same
# map sizes, with the tests' allocation counter.
zorvan_bench(bench_fieldbus LIBS zorvan_fieldbus)
target_link_libraries(bench_fieldbus PRIVATE zorvan_test_support)
