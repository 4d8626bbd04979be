# The app interface: the robot-state stream beside a bare gRPC server of the
# same service, the conversion, the queued variable writes and the cycle
# with streams open.
zorvan_bench(bench_apps LIBS zorvan_apps)
target_link_libraries(bench_apps PRIVATE zorvan_test_support)
# App supervision: output lines beside a bare read loop, collecting UI
# updates, and the function mutex under concurrent starts.
zorvan_bench(bench_apps_monitor LIBS zorvan_apps)
target_link_libraries(bench_apps_monitor PRIVATE zorvan_test_support)
# The action stream: a call's round trip beside a bare bidirectional echo,
# and the cycle's side of the App command while an app has stopped reading.
zorvan_bench(bench_apps_actions LIBS zorvan_apps zorvan_programs)
target_link_libraries(bench_apps_actions PRIVATE zorvan_test_support)
# The process scan beside a bare walk of /proc, with programs running whose
# environment is empty.
zorvan_bench(bench_apps_scan LIBS zorvan_apps)
