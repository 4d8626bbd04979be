# Parsing of the network sensors' replies beside a bare tokenizer over the
# same bytes; GetData's copy without and with new data.
zorvan_bench(bench_sensors LIBS zorvan_platform zorvan_test_support)
