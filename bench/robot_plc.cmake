# The control cycle with the PLC interface, operation modes and ten PLC
# triggers active: time, allocations and log lines per tick; the
# allocation counter is the tests'.
zorvan_bench(bench_robot_plc LIBS zorvan_robot)
target_link_libraries(bench_robot_plc PRIVATE zorvan_test_support)
target_compile_definitions(bench_robot_plc PRIVATE
  ZORVAN_ARM6_ROBOT_FILE="${PROJECT_SOURCE_DIR}/tests/data/robot/Data/Robots/Arm6.xml")
