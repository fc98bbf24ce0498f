# Container behaviour, and the export of its names to run-time loaded plug-ins.
lumo_add_test(container_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/container_test.cpp)

# Test-only plug-in: deliberately linked without the container.
add_library(lumo_export_plugin MODULE ${CMAKE_CURRENT_SOURCE_DIR}/tests/export_plugin.cpp)
target_link_libraries(lumo_export_plugin PRIVATE lumo_container_headers)

lumo_add_test(container_export_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/export_test.cpp
  LIBS ${CMAKE_DL_LIBS})
target_compile_definitions(container_export_test
  PRIVATE LUMO_EXPORT_PLUGIN="$<TARGET_FILE:lumo_export_plugin>")
add_dependencies(container_export_test lumo_export_plugin)
