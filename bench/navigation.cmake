# Line features from world scans beside the single least-squares pass over
# the same points, and the segment operations the filters call per landmark;
# the scan world and the allocation counter are the tests'.
zorvan_bench(bench_navigation_features LIBS zorvan_slam zorvan_test_navigation zorvan_test_support)
# The line map: file load and save beside tinyxml2 alone, map copies beside
# copying the landmark list, matching and one mapping step.
zorvan_bench(bench_navigation_map LIBS zorvan_slam zorvan_test_navigation zorvan_test_support)
# The occupancy grid: scan integration, the ray cast and one grid
# localisation update, each beside a plain peer written for the bench.
zorvan_bench(bench_navigation_grid LIBS zorvan_navigation zorvan_test_navigation zorvan_test_support)
# The global planner (quad tree, graph, A*) beside a plain grid A* on the
# same thickened walls, with route lengths, allocations and node counts.
zorvan_bench(bench_navigation_planning LIBS zorvan_navigation zorvan_test_navigation zorvan_test_support)
