# Tests of the authentication engine: MD5/HMAC-MD5, the NTLM messages and
# responses, the per-page Basic/NTLM state machine, and a scripted NTLM
# server (python3) on loopback.
if(TARGET lumo_http)
  set(http_auth_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  lumo_add_test(http_auth_md5_test SOURCES ${http_auth_tests}/auth_md5_test.cpp LIBS lumo_http)
  lumo_add_test(http_auth_ntlm_test SOURCES ${http_auth_tests}/auth_ntlm_test.cpp LIBS lumo_http)
  target_include_directories(http_auth_ntlm_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/auth)
  lumo_add_test(http_auth_page_test SOURCES ${http_auth_tests}/auth_page_test.cpp LIBS lumo_http)
  target_include_directories(http_auth_page_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  lumo_add_test(http_auth_server_test SOURCES ${http_auth_tests}/auth_server_test.cpp LIBS lumo_http
                TIMEOUT 180)
  target_compile_definitions(http_auth_server_test PRIVATE
    LUMO_NTLM_SERVER="${http_auth_tests}/auth_ntlm_server.py")
endif()
