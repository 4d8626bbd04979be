# The Path command's step guard on the control tick, on every kinematic
# family of the test data built by the robot tests' rig: the command's
# cycle with and without the guard, and the robot master's whole tick, with
# the heap allocations of each (the tests' allocation counter).
zorvan_bench(bench_programs_pathguard LIBS zorvan_robot zorvan_test_hardware)
