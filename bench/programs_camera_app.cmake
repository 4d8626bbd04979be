# The camera and app program commands beside the bare registry and memory
# operations they are built on.
zorvan_bench(bench_programs_camera_app LIBS zorvan_apps zorvan_programs)
target_link_libraries(bench_programs_camera_app PRIVATE zorvan_test_support)
