zorvan_bench(bench_core_geometry LIBS zorvan_core)
zorvan_bench(bench_core_curves LIBS zorvan_core)
zorvan_bench(bench_core_timer LIBS zorvan_core)
zorvan_bench(bench_core_log LIBS zorvan_core)
