# Message log, start-up, catalogues and helpers; each case runs in its own
# child process because the log and the tables are process-wide.
foreach(suite msg_test init_test)
  lumo_add_test(${suite}
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/${suite}.cpp
    LIBS LumoZep
    TIMEOUT 180)
  target_include_directories(${suite} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
endforeach()
