# Programs against the least time their limits allow on every kinematic
# family of the test data, built, run and timed by the robot tests' rig
# (tests/robot/PathTimeRig.h).
zorvan_bench(bench_programs_pathtime LIBS zorvan_robot zorvan_test_hardware)
