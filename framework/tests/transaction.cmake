# Transaction mode: fixture cases run against the test monitor process, and
# the writer, the regular-expression frame and start-up in forked children.
set(transaction_test_dir ${CMAKE_CURRENT_LIST_DIR})
if(TARGET LumoFramework AND TARGET pqa_m_test)
  lumo_add_test(transaction_test SOURCES ${transaction_test_dir}/transaction_test.cpp
                LIBS LumoFramework TIMEOUT 300)
  target_compile_definitions(transaction_test PRIVATE
    LUMO_TEST_MONITOR="$<TARGET_FILE:pqa_m_test>"
    TRANSX_FIXTURES="${transaction_test_dir}/fixtures/transaction")
  add_dependencies(transaction_test pqa_m_test)
endif()
