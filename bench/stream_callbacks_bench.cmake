# The rate figure runs a Link's own callback thread over its own ring (api/internal/): no public
# call reaches them apart from the reader thread.
list(APPEND bench_libs qf_api_internal)
