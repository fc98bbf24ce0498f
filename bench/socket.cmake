# Socket library line reads against a plain read() loop from the same peer.
if(TARGET lumo_socket)
  lumo_bench(socket_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/socket_bench.cpp LIBS lumo_socket)
endif()
