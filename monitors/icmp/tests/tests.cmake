# Tests of the ICMP monitor. Unit tests run without privileges against a
# fake system (IcmpFakeIo.h); the `root` tests make their own network
# namespaces.
set(icmp_test_dir ${CMAKE_CURRENT_LIST_DIR})

lumo_add_test(icmp_engine_test
  SOURCES ${icmp_test_dir}/icmp_engine_test.cpp
  LIBS lumo_icmp LABELS unit)
target_include_directories(icmp_engine_test PRIVATE ${icmp_test_dir})

lumo_add_test(icmp_profile_test
  SOURCES ${icmp_test_dir}/icmp_profile_test.cpp
  LIBS lumo_icmp LABELS unit)
target_compile_definitions(icmp_profile_test PRIVATE ICMP_FIXTURES="${icmp_test_dir}/fixtures")

lumo_add_test(icmp_result_test
  SOURCES ${icmp_test_dir}/icmp_result_test.cpp
  LIBS lumo_icmp LABELS unit)
target_include_directories(icmp_result_test PRIVATE ${icmp_test_dir})

# Real raw sockets, each case in a network namespace of its own, checked
# against fping on the same targets.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME icmp_oneshot_root_test
  COMMAND ${Python3_EXECUTABLE} ${icmp_test_dir}/icmp_oneshot_root_test.py $<TARGET_FILE:pqa_m_icmp>)
set_tests_properties(icmp_oneshot_root_test PROPERTIES LABELS root TIMEOUT 300)

# Daemon mode end to end in a namespace of its own: several hundred
# loopback hosts through a real bridge into the datalog and event log.
add_test(NAME icmp_daemon_root_test
  COMMAND ${Python3_EXECUTABLE} ${icmp_test_dir}/icmp_daemon_root_test.py
          $<TARGET_FILE:pqa_m_icmp> $<TARGET_FILE:pqa_m_bridge> ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set_tests_properties(icmp_daemon_root_test PROPERTIES LABELS "root;process" TIMEOUT 600)

lumo_add_test(icmp_config_test
  SOURCES ${icmp_test_dir}/icmp_config_test.cpp
  LIBS lumo_icmp LABELS unit)
