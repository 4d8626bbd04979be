# The status display's writer pass and lock wait, and the gamepad's
# evaluation; the display runs against a pseudo-terminal panel.
zorvan_bench(bench_app LIBS zorvan_app)
target_sources(bench_app PRIVATE "${PROJECT_SOURCE_DIR}/tests/support/AllocationCounter.cpp")
target_include_directories(bench_app PRIVATE "${PROJECT_SOURCE_DIR}/tests")
