# Line features from world scans beside the single least-squares pass over
# the same points, and the segment operations the filters call per landmark;
# the scan world and the allocation counter are the tests'.
zorvan_bench(bench_navigation_features LIBS zorvan_slam zorvan_test_navigation zorvan_test_support)
