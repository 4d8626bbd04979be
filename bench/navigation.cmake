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
# Particles: resampling beside copying the swarm by hand, and the
# per-particle draws and matching with their allocations.
zorvan_bench(bench_navigation_particles LIBS zorvan_slam zorvan_test_navigation zorvan_test_support)
# The same sampling beside MRPT (bench only; scripts/bench.sh installs it
# from scripts/bench-packages.txt, the tests never need it).
find_package(mrpt-obs QUIET)
find_package(mrpt-bayes QUIET)
find_package(mrpt-slam QUIET)
find_package(mrpt-maps QUIET)
if(mrpt-obs_FOUND AND mrpt-bayes_FOUND AND mrpt-slam_FOUND AND mrpt-maps_FOUND)
  zorvan_bench(bench_navigation_particles_mrpt LIBS zorvan_slam mrpt::obs mrpt::bayes)
  # The mapping filter beside MRPT's Rao-Blackwellised filter on a grid.
  zorvan_bench(bench_navigation_fastslam_mrpt LIBS zorvan_slam zorvan_test_navigation mrpt::slam)
  # Global localisation beside MRPT's Monte Carlo localisation on a grid.
  zorvan_bench(bench_navigation_localisation_mrpt LIBS zorvan_slam zorvan_test_navigation mrpt::slam)
  # The occupancy grid's scan insertion, ray cast and grid localisation
  # beside MRPT's grid and Monte Carlo localisation.
  zorvan_bench(bench_navigation_grid_mrpt LIBS zorvan_navigation zorvan_test_navigation zorvan_test_support
               mrpt::maps mrpt::slam)
else()
  message(STATUS "MRPT not found: the navigation benchmarks beside MRPT are left out (scripts/bench.sh installs it)")
endif()
# The mapping filter's step on the loop run, and the worker threads' cost.
zorvan_bench(bench_navigation_fastslam LIBS zorvan_slam zorvan_test_navigation zorvan_test_support)
# Target-marker detection beside one tick of the robot master with a
# platform (the platform benchmarks' fixture).
zorvan_bench(bench_navigation_target LIBS zorvan_navigation zorvan_robot zorvan_test_navigation zorvan_test_support)
target_compile_definitions(bench_navigation_target PRIVATE ZORVAN_PLATFORM_FIXTURES="${PROJECT_SOURCE_DIR}/tests/data/platform")
# The cycle's two navigation calls beside the same calls with navigation
# idle, while the navigation thread and a front end work.
zorvan_bench(bench_navigation_hub LIBS zorvan_navigation zorvan_test_navigation zorvan_test_support)
