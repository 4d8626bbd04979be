# The supervisory main loop: one pass with 0 and 5 CRI clients, the control
# cycle's publish-lock wait with and without the loop's state copies, and
# the allocations of the state copy and the jog merge.
zorvan_bench(bench_app_mainloop LIBS zorvan_app)
target_link_libraries(bench_app_mainloop PRIVATE zorvan_test_support)
