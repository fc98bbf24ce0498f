# pqa_m_http end to end with HTML discovery, cookies, dynamic pairs and
# saved pages, against nginx serving the HTML fixtures and a scripted login
# site (tests/peers/login_flow_server.py).
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/discovery_monitor_test.cpp AND TARGET pqa_m_http
   AND TARGET lumo_http_test_peers)
  lumo_add_test(http_discovery_monitor_test
                SOURCES ${CMAKE_CURRENT_LIST_DIR}/discovery_monitor_test.cpp
                LIBS lumo_http_test_peers TIMEOUT 400)
  target_compile_definitions(http_discovery_monitor_test PRIVATE
    LUMO_HTTP_MONITOR="$<TARGET_FILE:pqa_m_http>"
    HTML_FIXTURE_DIR="${CMAKE_CURRENT_LIST_DIR}/fixtures/html")
  add_dependencies(http_discovery_monitor_test pqa_m_http)
endif()
