# Queue add + take + acknowledge of 1 KB items beside plain write/pread of the same bytes.
lumo_bench(saf_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/saf_bench.cpp LIBS LumoSAF)
