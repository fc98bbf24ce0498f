# The ICMP echo engine sweeping 10,000 loopback hosts beside fping over the
# same hosts, in a network namespace of its own (needs root).
lumo_bench(icmp_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/icmp_bench.cpp LIBS lumo_icmp)
