# Simulated Ethernet modules answer the discovery query (ports 9888/9889), each test in a
# network namespace of its own.
list(APPEND test_libs qfsim)
# A scan that waits out another run's hold on a module behind the router takes the program's
# whole 90 s bound.
list(APPEND test_props TIMEOUT 300)
