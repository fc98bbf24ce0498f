# Tests of the install directory, host name, process id, tokenizer and URL reader.
lumo_add_test(utils_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/utils_test.cpp LIBS LumoZep)
target_include_directories(utils_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)

lumo_add_test(tokenizer_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/tokenizer_test.cpp LIBS LumoZep)

lumo_add_test(nurl_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/nurl_test.cpp LIBS LumoZep TIMEOUT 180)
target_include_directories(nurl_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_compile_definitions(nurl_test PRIVATE
  NURL_TEST_SERVER="${CMAKE_CURRENT_SOURCE_DIR}/tests/nurl_test_server.py")
