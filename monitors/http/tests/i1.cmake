# HTML link and form discovery, and the cookie jar.
if(TARGET lumo_http)
  set(i1_test_dir ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  set(i1_fixtures ${i1_test_dir}/fixtures/html)

  lumo_add_test(http_html_test SOURCES ${i1_test_dir}/html_discovery_test.cpp LIBS lumo_http)
  target_compile_definitions(http_html_test PRIVATE LUMO_HTML_FIXTURES="${i1_fixtures}")

  # The page fetch's hook, against a fake page pool defined in the test.
  lumo_add_test(http_html_page_test SOURCES ${i1_test_dir}/html_page_scan_test.cpp LIBS lumo_http)
  target_compile_definitions(http_html_page_test PRIVATE LUMO_HTML_FIXTURES="${i1_fixtures}")

  lumo_add_test(http_cookie_test
    SOURCES ${i1_test_dir}/cookie_tree_test.cpp ${i1_test_dir}/cookie_jar_test.cpp LIBS lumo_http)
endif()
