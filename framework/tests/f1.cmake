# Query node and element list, discrete-value classification, profile reader.
set(f1_test_dir ${CMAKE_CURRENT_SOURCE_DIR}/tests)
if(TARGET LumoFramework)
  lumo_add_test(elementlist_test SOURCES ${f1_test_dir}/elementlist_test.cpp LIBS LumoFramework)
  lumo_add_test(dvc_test SOURCES ${f1_test_dir}/dvc_test.cpp LIBS LumoFramework)
  lumo_add_test(profile_test SOURCES ${f1_test_dir}/profile_test.cpp LIBS LumoFramework)
  target_compile_definitions(profile_test PRIVATE
    PROFILE_FIXTURES="${f1_test_dir}/fixtures/profiles")
endif()
