# The control cycle of the simulated six-axis arm: one tick by hand, and the
# robot master's own timer beside a bare clock_nanosleep loop and cyclictest
# (rt-tests). The arm's robot file is the control-cycle tests' fixture; the
# allocation counter is the tests'.
zorvan_bench(bench_robot_cycle LIBS zorvan_robot)
target_link_libraries(bench_robot_cycle PRIVATE zorvan_test_support)
target_compile_definitions(bench_robot_cycle PRIVATE
  ZORVAN_ARM6_ROBOT_FILE="${PROJECT_SOURCE_DIR}/tests/data/robot/Data/Robots/Arm6.xml")
