# App files: uploads and downloads over loopback beside plain file writes
# and reads, and a package installation beside a bare unzip of it.
zorvan_bench(bench_apps_files LIBS zorvan_apps)
target_link_libraries(bench_apps_files PRIVATE zorvan_test_support)
