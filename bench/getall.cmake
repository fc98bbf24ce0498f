# GETALL of a page with 200 linked objects (pqa_m_http) beside curl fetching
# the same URLs in parallel from the same nginx.
if(TARGET pqa_m_http AND TARGET lumo_http_test_peers)
  lumo_bench(getall_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/getall_bench.cpp LIBS lumo_http_test_peers)
  target_compile_definitions(getall_bench PRIVATE LUMO_HTTP_MONITOR="$<TARGET_FILE:pqa_m_http>")
  add_dependencies(getall_bench pqa_m_http)
endif()
