# The CRI connection over loopback: frame rate and CPU beside a bare recv
# loop, the largest frame, allocations per ALIVEJOG frame, idle CPU and
# send latency; with the tests' allocation counter.
zorvan_bench(bench_cri LIBS zorvan_cri)
target_sources(bench_cri PRIVATE "${PROJECT_SOURCE_DIR}/tests/support/AllocationCounter.cpp")
target_include_directories(bench_cri PRIVATE "${PROJECT_SOURCE_DIR}/tests")
