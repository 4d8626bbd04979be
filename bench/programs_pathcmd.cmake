# Path and point-sequence commands: a cycle on a long sub-path, the first
# cycle of large point sequences.
zorvan_bench(bench_programs_pathcmd LIBS zorvan_programs)
