# pqa_m_test: the framework's test monitor, a program that the framework's
# process-level tests run.
if(TARGET LumoFramework)
  add_executable(pqa_m_test
    ${CMAKE_CURRENT_LIST_DIR}/../testmonitor/TestMonitor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../testmonitor/TestMonitorQuery.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../testmonitor/TestMonitorTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../testmonitor/TestMonitorTransaction.cpp)
  target_link_libraries(pqa_m_test PRIVATE LumoFramework)
  lumo_program(pqa_m_test)
endif()
