# The control cycle with the PLC interface, operation modes and ten PLC
# triggers active: time, allocations and log lines per tick.
zorvan_bench(bench_robot_plc LIBS zorvan_robot)
target_sources(bench_robot_plc PRIVATE "${PROJECT_SOURCE_DIR}/tests/support/AllocationCounter.cpp")
target_include_directories(bench_robot_plc PRIVATE "${PROJECT_SOURCE_DIR}/tests")
target_compile_definitions(bench_robot_plc PRIVATE
  ZORVAN_ARM6_ROBOT_FILE="${PROJECT_SOURCE_DIR}/tests/data/robot/Data/Robots/Arm6.xml")
