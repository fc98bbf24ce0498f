# libLumoZep's private container copy: its own names only, never the plain ones.
lumo_add_test(zep_container_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/zep_container_test.cpp
  LIBS LumoZep ${CMAKE_DL_LIBS})
target_include_directories(zep_container_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_compile_definitions(zep_container_test PRIVATE LUMO_ZEP_LIBRARY="$<TARGET_FILE:LumoZep>")
