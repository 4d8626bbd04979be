# The status display's writer pass and lock wait, and the gamepad's
# evaluation; the display runs against a pseudo-terminal panel.
zorvan_bench(bench_app LIBS zorvan_app)
target_link_libraries(bench_app PRIVATE zorvan_test_support)
