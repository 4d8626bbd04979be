# The control cycle of the simulated six-axis arm running a program: tick
# times beside the 4 ms cycle and the timer thread's heap allocations, with
# and without a logic program beside the motion program.
zorvan_bench(bench_robot_program LIBS zorvan_robot)
target_link_libraries(bench_robot_program PRIVATE zorvan_test_support)
target_compile_definitions(bench_robot_program PRIVATE
  ZORVAN_ARM6_ROBOT_FILE="${PROJECT_SOURCE_DIR}/tests/data/robot/Data/Robots/Arm6.xml"
  ZORVAN_LOGIC_LOOP_PROGRAM="${PROJECT_SOURCE_DIR}/tests/data/programs/logic/logicloop.xml")
