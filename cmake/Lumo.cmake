# Shared build helpers.

# lumo_program(<target>): a program carries its own copy of the container
# library and exports its names, so the shared libraries it loads bind to it.
function(lumo_program target)
  target_link_libraries(${target} PRIVATE lumo_container)
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
endfunction()

# lumo_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s])
# A GoogleTest program registered with CTest. Each test program is a program
# of the system too, so it carries and exports the container names.
function(lumo_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  lumo_program(${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
