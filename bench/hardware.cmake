zorvan_bench(bench_hardware_can LIBS zorvan_hardware)
zorvan_bench(bench_hardware_simulation LIBS zorvan_hardware)
# The QTX exchange runs against the emulated modules of the tests, on the
# tests' in-process bus, with their allocation counter.
zorvan_bench(bench_hardware_qtx LIBS zorvan_hardware)
target_sources(bench_hardware_qtx PRIVATE
  "${PROJECT_SOURCE_DIR}/tests/hardware/TestCanBus.cpp"
  "${PROJECT_SOURCE_DIR}/tests/hardware/QtxModuleEmulator.cpp"
  "${PROJECT_SOURCE_DIR}/tests/support/AllocationCounter.cpp")
target_include_directories(bench_hardware_qtx PRIVATE "${PROJECT_SOURCE_DIR}/tests")
