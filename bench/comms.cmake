# Monitor-to-bridge protocol against a raw TCP ping-pong.
if(TARGET Lumocomms)
  lumo_bench(comms_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/comms_bench.cpp LIBS Lumocomms)
endif()
