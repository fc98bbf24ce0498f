# Query node and element list, discrete-value classification, profile reader.
set(f1_test_dir ${CMAKE_CURRENT_SOURCE_DIR}/tests)
if(TARGET LumoFramework)
  lumo_add_test(elementlist_test SOURCES ${f1_test_dir}/elementlist_test.cpp LIBS LumoFramework)
  lumo_add_test(dvc_test SOURCES ${f1_test_dir}/dvc_test.cpp LIBS LumoFramework)
  lumo_add_test(profile_test SOURCES ${f1_test_dir}/profile_test.cpp LIBS LumoFramework)
  target_compile_definitions(profile_test PRIVATE
    PROFILE_FIXTURES="${f1_test_dir}/fixtures/profiles")
endif()
if(TARGET LumoFramework)
  # Socket reads and writes that report into the element list, over loopback.
  lumo_add_test(socket_elements_test SOURCES ${f1_test_dir}/socket_elements_test.cpp LIBS LumoFramework
                LABELS unit TIMEOUT 60)
endif()
