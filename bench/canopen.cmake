# The CANopen SDO client and decoders, beside the bare frame write of the
# test bus (the in-process bus of the test doubles, with the tests'
# allocation counter).
zorvan_bench(bench_canopen_sdo LIBS zorvan_canopen zorvan_test_hardware)
zorvan_bench(bench_canopen_receive LIBS zorvan_canopen zorvan_test_hardware)
zorvan_bench(bench_canopen_connect LIBS zorvan_canopen zorvan_test_hardware)
zorvan_bench(bench_canopen_drives LIBS zorvan_canopen zorvan_hardware zorvan_test_hardware)
zorvan_bench(bench_canopen_cycle LIBS zorvan_canopen zorvan_hardware zorvan_test_hardware)
