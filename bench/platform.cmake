# One control cycle of the platform kinematics beside a bare anchor of the
# same work; the allocation counter is the tests'.
zorvan_bench(bench_platform LIBS zorvan_platform zorvan_test_support)
target_compile_definitions(bench_platform PRIVATE ZORVAN_PLATFORM_FIXTURES="${PROJECT_SOURCE_DIR}/tests/data/platform")
