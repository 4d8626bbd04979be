# The Modbus server over loopback beside a bare libmodbus server of the same
# map sizes, with the tests' allocation counter.
zorvan_bench(bench_fieldbus LIBS zorvan_fieldbus)
target_sources(bench_fieldbus PRIVATE "${PROJECT_SOURCE_DIR}/tests/support/AllocationCounter.cpp")
target_include_directories(bench_fieldbus PRIVATE "${PROJECT_SOURCE_DIR}/tests")
