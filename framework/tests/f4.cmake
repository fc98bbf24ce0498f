# Result forwarding, event trees, the bridge link and status events; events
# travel through the monitor's queue over the real protocol to a receiver.
set(f4_test_dir ${CMAKE_CURRENT_LIST_DIR})
if(TARGET LumoFramework)
  lumo_add_test(forward_test SOURCES ${f4_test_dir}/forward_test.cpp LIBS LumoFramework TIMEOUT 180)

  # A minimal monitor process that the bridge-link tests start and kill.
  add_executable(f4_monitor_driver ${f4_test_dir}/f4_monitor_driver.cpp)
  target_link_libraries(f4_monitor_driver PRIVATE LumoFramework)
  lumo_program(f4_monitor_driver)

  lumo_add_test(bridgelink_test SOURCES ${f4_test_dir}/bridgelink_test.cpp LIBS LumoFramework TIMEOUT 300)
  add_dependencies(bridgelink_test f4_monitor_driver)
  target_compile_definitions(bridgelink_test PRIVATE
    F4_MONITOR_DRIVER="$<TARGET_FILE:f4_monitor_driver>")
  # End to end with the framework's test monitor, when it is part of the build.
  if(EXISTS ${f4_test_dir}/testmonitor.cmake AND EXISTS ${f4_test_dir}/MonitorHarness.h)
    add_dependencies(bridgelink_test pqa_m_test)
    target_compile_definitions(bridgelink_test PRIVATE LUMO_TEST_MONITOR="$<TARGET_FILE:pqa_m_test>")
  endif()
endif()
