# Path and point-sequence commands: a cycle on a long sub-path (also on the
# six-axis arm, looking ahead along the way), the first cycle of large point
# sequences.
zorvan_bench(bench_programs_pathcmd LIBS zorvan_programs zorvan_kinematics)
