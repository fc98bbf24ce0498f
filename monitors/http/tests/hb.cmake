# The real-peer kit every HTTP monitor test uses (tests/peers), the SSL
# layer's tests and the kit's own smoke test.
set(http_peers_dir ${CMAKE_CURRENT_SOURCE_DIR}/tests/peers)
if(NOT TARGET lumo_http_test_peers)
  add_library(lumo_http_test_peers INTERFACE)
  target_include_directories(lumo_http_test_peers INTERFACE ${http_peers_dir})
  target_compile_definitions(lumo_http_test_peers INTERFACE LUMO_TEST_PEERS_DIR="${http_peers_dir}")
endif()

lumo_add_test(http_peers_test SOURCES ${http_peers_dir}/peers_test.cpp LIBS lumo_http_test_peers TIMEOUT 180)

if(TARGET lumo_http)
  lumo_add_test(http_ssl_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/ssl_test.cpp
                LIBS lumo_http lumo_http_test_peers TIMEOUT 240)
endif()
