# Path files: loading DXF drawings of many lines in automatic order.
zorvan_bench(bench_programs_pathfile LIBS zorvan_programs)
