# Tests the ring that carries callback runs (api/internal/), which no public call hands out.
list(APPEND test_libs qf_api_internal)
