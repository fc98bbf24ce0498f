# libLumoDmr: threads, locks, semaphores, message queue, sleep.
lumo_add_test(dmr_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dmr/dmr_test.cpp
  LIBS LumoDmr)
