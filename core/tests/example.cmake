# The example program: the template every program of the system follows.
add_executable(lumo_example ${CMAKE_CURRENT_SOURCE_DIR}/example/lumo_example.cpp)
target_link_libraries(lumo_example PRIVATE LumoZep)
lumo_program(lumo_example)

lumo_add_test(example_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/example_test.cpp
  TIMEOUT 120)
target_include_directories(example_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
target_compile_definitions(example_test PRIVATE LUMO_EXAMPLE_PATH="$<TARGET_FILE:lumo_example>")
add_dependencies(example_test lumo_example)
