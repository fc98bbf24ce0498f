# Monitor start-up and shutdown, property modules, configuration files and
# the scheduler. The process-level tests run the test monitor pqa_m_test.
set(monitor_test_dir ${CMAKE_CURRENT_LIST_DIR})
if(TARGET LumoFramework)
  foreach(suite startup scheduler configfiles)
    if(EXISTS ${monitor_test_dir}/${suite}_test.cpp)
      lumo_add_test(monitor_${suite}_test SOURCES ${monitor_test_dir}/${suite}_test.cpp
                    LIBS LumoFramework TIMEOUT 300)
      target_compile_definitions(monitor_${suite}_test PRIVATE
        LUMO_TEST_MONITOR="$<TARGET_FILE:pqa_m_test>")
      add_dependencies(monitor_${suite}_test pqa_m_test)
    endif()
  endforeach()
endif()
