# The message log against a plain fprintf+fflush loop.
lumo_bench(msg_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/msg_bench.cpp LIBS LumoZep)
