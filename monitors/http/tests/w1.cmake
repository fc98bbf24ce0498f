# pqa_m_http with Basic and NTLM authentication against real peers: nginx
# with auth_basic, tinyproxy with Basic proxy authentication and the
# scripted NTLM server (tests/auth_ntlm_server.py).
if(TARGET pqa_m_http AND TARGET pqa_m_https AND TARGET lumo_http_test_peers
   AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/auth_monitor_test.cpp)
  lumo_add_test(http_auth_monitor_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/auth_monitor_test.cpp
                LIBS lumo_http_test_peers TIMEOUT 300)
  target_compile_definitions(http_auth_monitor_test PRIVATE
    LUMO_HTTP_MONITOR="$<TARGET_FILE:pqa_m_http>" LUMO_HTTPS_MONITOR="$<TARGET_FILE:pqa_m_https>"
    LUMO_NTLM_SERVER="${CMAKE_CURRENT_LIST_DIR}/auth_ntlm_server.py")
  add_dependencies(http_auth_monitor_test pqa_m_http pqa_m_https)
endif()
