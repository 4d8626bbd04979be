# Programs against the least time their limits allow on every kinematic
# family of the test data: the split line, short moves on a curve, joint
# moves, a blended square, a turn back.
zorvan_bench(bench_programs_pathtime LIBS zorvan_robot)
target_link_libraries(bench_programs_pathtime PRIVATE zorvan_test_support)
target_compile_definitions(bench_programs_pathtime PRIVATE
  ZORVAN_ROBOT_FILES="${PROJECT_SOURCE_DIR}/tests/data/robot/Data/Robots")
