# Tests of the transaction-mode dynamic pairs and of saved pages. Each suite
# is its own program: the property table and the log are process-wide.
if(TARGET lumo_http AND TARGET LumoFramework)
  foreach(suite dynpairs savepage)
    if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${suite}_test.cpp)
      lumo_add_test(http_${suite}_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/${suite}_test.cpp
        LIBS lumo_http LumoFramework
        TIMEOUT 120)
      target_include_directories(http_${suite}_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
    endif()
  endforeach()
endif()
