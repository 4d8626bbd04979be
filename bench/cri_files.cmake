# CRI file transfer over loopback: a 10 MB Base64 download (throughput and
# the STATUS gaps beside a run without download), and upload chunk handling
# beside writing the same bytes to a file.
zorvan_bench(bench_cri_files LIBS zorvan_cri)
