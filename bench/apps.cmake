# The app interface: the robot-state stream beside a bare gRPC server of the
# same service, the conversion, the queued variable writes and the cycle
# with streams open.
zorvan_bench(bench_apps LIBS zorvan_apps)
target_link_libraries(bench_apps PRIVATE zorvan_test_support)
# App supervision: output lines beside a bare read loop, collecting UI
# updates, and the function mutex under concurrent starts.
zorvan_bench(bench_apps_monitor LIBS zorvan_apps)
target_link_libraries(bench_apps_monitor PRIVATE zorvan_test_support)
