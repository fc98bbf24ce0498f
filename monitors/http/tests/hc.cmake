# Tests of the HTTP monitor's query, page pool, page fetch and poll, and of
# the two programs. Each suite is its own program (the property table and
# the log are process-wide); the fetch and program suites talk to real peers
# on loopback (tests/peers).
set(hc_test_dir ${CMAKE_CURRENT_LIST_DIR})
if(TARGET lumo_http AND TARGET LumoFramework AND TARGET lumo_socket)
  foreach(suite query pool fetch)
    if(EXISTS ${hc_test_dir}/${suite}_test.cpp)
      lumo_add_test(http_${suite}_test SOURCES ${hc_test_dir}/${suite}_test.cpp
                    LIBS lumo_http LumoFramework lumo_socket lumo_http_test_peers TIMEOUT 240)
      target_include_directories(http_${suite}_test PRIVATE ${hc_test_dir} ${hc_test_dir}/../src)
    endif()
  endforeach()
  if(EXISTS ${hc_test_dir}/monitor_test.cpp AND TARGET pqa_m_https AND TARGET pqa_m_http)
    lumo_add_test(http_monitor_test SOURCES ${hc_test_dir}/monitor_test.cpp
                  LIBS LumoFramework lumo_http_test_peers TIMEOUT 300)
    target_include_directories(http_monitor_test PRIVATE ${hc_test_dir}
                               ${CMAKE_SOURCE_DIR}/framework/tests)
    target_compile_definitions(http_monitor_test PRIVATE
      LUMO_HTTPS_MONITOR="$<TARGET_FILE:pqa_m_https>" LUMO_HTTP_MONITOR="$<TARGET_FILE:pqa_m_http>")
    add_dependencies(http_monitor_test pqa_m_https pqa_m_http)
  endif()
endif()

# pqa_m_http through the real bridge to the datalog and log-file modules.
# The bridge and the modules are configured after this folder: the test is
# completed once every folder has been read.
if(EXISTS ${hc_test_dir}/bridge_test.cpp AND TARGET pqa_m_http AND EXISTS ${CMAKE_SOURCE_DIR}/bridge/tests/BridgeHarness.h)
  lumo_add_test(http_bridge_test SOURCES ${hc_test_dir}/bridge_test.cpp
                LIBS Lumocomms LumoQuill LumoZep lumo_http_test_peers TIMEOUT 300)
  target_include_directories(http_bridge_test PRIVATE ${CMAKE_SOURCE_DIR}/bridge/tests)
  target_compile_definitions(http_bridge_test PRIVATE LUMO_HTTP_MONITOR="$<TARGET_FILE:pqa_m_http>"
                             LUMO_MODULE_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
  add_dependencies(http_bridge_test pqa_m_http)
  function(lumo_http_bridge_test_dependencies)
    if(TARGET pqa_m_bridge)
      target_compile_definitions(http_bridge_test PRIVATE LUMO_BRIDGE_PROGRAM="$<TARGET_FILE:pqa_m_bridge>")
      add_dependencies(http_bridge_test pqa_m_bridge)
    else()
      target_compile_definitions(http_bridge_test PRIVATE LUMO_BRIDGE_PROGRAM="")
    endif()
    foreach(module LumoModuleDatalog LumoModuleLogfile)
      if(TARGET ${module})
        add_dependencies(http_bridge_test ${module})
      endif()
    endforeach()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL lumo_http_bridge_test_dependencies)
endif()
