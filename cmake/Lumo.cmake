# Shared build helpers.

# lumo_program(<target>): a program carries its own copy of the container
# library and exports its names, so the shared libraries it loads bind to it.
function(lumo_program target)
  target_link_libraries(${target} PRIVATE lumo_container)
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
endfunction()

# lumo_check_test_labels(<test> <labels...>): every test names its kind.
function(lumo_check_test_labels test)
  if(ARGC LESS 2)
    message(FATAL_ERROR "test ${test} has no kind label (unit, peer, process or root)")
  endif()
  foreach(label ${ARGN})
    if(NOT label MATCHES "^(unit|peer|process|root)$")
      message(FATAL_ERROR "test ${test}: unknown kind label '${label}'")
    endif()
  endforeach()
endfunction()

# lumo_add_test(<name> SOURCES ... LABELS ... [LIBS ...] [TIMEOUT s])
# A GoogleTest program registered with CTest. Each test program is a program
# of the system too, so it carries and exports the container names.
# LABELS names the test's kind, so a kind can be run alone (ctest -L):
#   unit     in-process only (loopback threads and forked children included)
#   peer     starts an outside server: nginx, tinyproxy, openssl s_server,
#            a scripted python3 server
#   process  several of our programs talking (programs run as children)
#   root     network namespaces, raw sockets, routes
function(lumo_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  lumo_program(${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # The limit catches a hang, not a slow run: the sanitizer build runs the
  # thread-heavy tests up to ten times slower, more on a loaded machine.
  if(LUMO_SANITIZE)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 3")
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  lumo_check_test_labels(${name} ${T_LABELS})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
endfunction()
