# The control cycle of the simulated six-axis arm: one tick by hand, and the
# robot master's own timer beside a bare clock_nanosleep loop and cyclictest
# (rt-tests). The arm's robot file is the control-cycle tests' fixture.
zorvan_bench(bench_robot_cycle LIBS zorvan_robot)
target_sources(bench_robot_cycle PRIVATE "${PROJECT_SOURCE_DIR}/tests/support/AllocationCounter.cpp")
target_include_directories(bench_robot_cycle PRIVATE "${PROJECT_SOURCE_DIR}/tests")
target_compile_definitions(bench_robot_cycle PRIVATE
  ZORVAN_ARM6_ROBOT_FILE="${PROJECT_SOURCE_DIR}/tests/data/robot/Data/Robots/Arm6.xml")
