# Tests of the URL toolkit, request building and response reading. Each
# suite is its own program (the property table and the log are
# process-wide); the request and response suites talk to a loopback peer.
set(ha_test_dir ${CMAKE_CURRENT_LIST_DIR})
if(TARGET lumo_http AND TARGET LumoFramework AND TARGET lumo_socket)
  foreach(suite url request response)
    if(EXISTS ${ha_test_dir}/${suite}_test.cpp)
      lumo_add_test(http_${suite}_test
        SOURCES ${ha_test_dir}/${suite}_test.cpp ${ha_test_dir}/ha_page_standin.cpp
        LIBS lumo_http LumoFramework lumo_socket
        TIMEOUT 180)
      target_include_directories(http_${suite}_test PRIVATE ${ha_test_dir})
      target_compile_definitions(http_${suite}_test PRIVATE
        HA_FIXTURE_DIR="${ha_test_dir}/fixtures")
    endif()
  endforeach()
endif()
