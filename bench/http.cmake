# The HTTP monitor's programs beside curl on the same local nginx: one poll's
# times, a 10 MB download, and 30 concurrent tests with CPU time per poll.
if(TARGET pqa_m_https AND TARGET pqa_m_http AND TARGET lumo_http_test_peers)
  lumo_bench(http_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_bench.cpp
             LIBS LumoFramework lumo_http_test_peers)
  target_include_directories(http_bench PRIVATE ${CMAKE_SOURCE_DIR}/framework/tests)
  target_compile_definitions(http_bench PRIVATE
    LUMO_HTTPS_MONITOR="$<TARGET_FILE:pqa_m_https>" LUMO_HTTP_MONITOR="$<TARGET_FILE:pqa_m_http>")
  add_dependencies(http_bench pqa_m_https pqa_m_http)
endif()
