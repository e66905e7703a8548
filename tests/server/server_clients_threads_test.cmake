# The simulated module; a local-only server holds a loopback discovery slot (the program runs in
# a network namespace of its own).
list(APPEND test_libs qfsim)
# Counts the client records a server keeps (server/internal/): no public call tells them.
list(APPEND test_libs qf_server_internal)
