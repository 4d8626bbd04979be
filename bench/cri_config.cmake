# A CONFIG request and its reply over loopback beside a bare echo of the
# same bytes.
zorvan_bench(bench_cri_config LIBS zorvan_cri)
