# Planning blended paths: one blend's table, ComputePath of 3 and 100
# blended corners, the time from StartProgram to the first moving set-point
# of the simulated six-axis arm and of the bundled demo arm's long program,
# beside KDL's Path_RoundedComposite.
zorvan_bench(bench_programs_blendplan LIBS zorvan_robot)
target_sources(bench_programs_blendplan PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/programs_blendplan_demo.cpp")
pkg_check_modules(OROCOS_KDL REQUIRED IMPORTED_TARGET orocos-kdl)
target_link_libraries(bench_programs_blendplan PRIVATE PkgConfig::OROCOS_KDL)
target_compile_definitions(bench_programs_blendplan PRIVATE
  ZORVAN_BENCH_FIXTURES="${PROJECT_SOURCE_DIR}/tests/data/programs"
  ZORVAN_BENCH_ROBOTS="${PROJECT_SOURCE_DIR}/tests/data/robot/Data/Robots"
  ZORVAN_ARM6_ROBOT_FILE="${PROJECT_SOURCE_DIR}/tests/data/robot/Data/Robots/Arm6.xml"
  ZORVAN_DEMO_ROBOT_FILE="${PROJECT_SOURCE_DIR}/Data/Robots/Arms/C6/C6.xml")
