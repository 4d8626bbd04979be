# Path generator: sampling of line, arc and blend elements through
# GetJointPosition (short and long blends, beside the plain table scan),
# the six-axis arm's blended square sampled as the cycle does, and
# ComputePath for look-ahead 3 and 10 beside the first element's duration. Uses the tests' allocation counter and robot-file fixtures.
zorvan_bench(bench_programs_pathgen LIBS zorvan_programs)
target_sources(bench_programs_pathgen PRIVATE "${PROJECT_SOURCE_DIR}/tests/support/AllocationCounter.cpp")
target_include_directories(bench_programs_pathgen PRIVATE "${PROJECT_SOURCE_DIR}/tests")
target_compile_definitions(bench_programs_pathgen PRIVATE
  ZORVAN_BENCH_FIXTURES="${PROJECT_SOURCE_DIR}/tests/data/programs"
  ZORVAN_ARM6_ROBOT_FILE="${PROJECT_SOURCE_DIR}/tests/data/robot/Data/Robots/Arm6.xml")
