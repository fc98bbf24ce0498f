# Tests of the framework's support routines, utilities, base64 and timezones.
set(f2_test_dir ${CMAKE_CURRENT_LIST_DIR})
if(TARGET LumoFramework)
  lumo_add_test(framework_base64_test SOURCES ${f2_test_dir}/base64_test.cpp LIBS LumoFramework TIMEOUT 60)
  lumo_add_test(framework_support_test SOURCES ${f2_test_dir}/support_test.cpp LIBS LumoFramework TIMEOUT 120)
  lumo_add_test(framework_util_test SOURCES ${f2_test_dir}/util_test.cpp LIBS LumoFramework TIMEOUT 60)
  lumo_add_test(framework_timezone_test SOURCES ${f2_test_dir}/timezone_test.cpp LIBS LumoFramework TIMEOUT 60)
  target_compile_definitions(framework_timezone_test PRIVATE LUMO_F2_FIXTURES="${f2_test_dir}/fixtures")
endif()
