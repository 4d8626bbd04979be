# The two largest navigation messages, "SENSOR CONTOUR" of 1000 points and
# "NAV Particles" of 500 particles, beside snprintf "%.3g" of the same
# values into one buffer; allocations per message.
zorvan_bench(bench_cri_platform LIBS zorvan_cri)
target_link_libraries(bench_cri_platform PRIVATE zorvan_test_support)
