# Tests of pqa_m_bridge (included from bridge/bridge.cmake).

lumo_add_test(bridge_ratelimit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ratelimit_test.cpp
  LIBS lumo_bridge
  LABELS unit
  TIMEOUT 30)

# Output modules made only for these tests, kept apart from the real ones.
set(lumo_bridge_test_module_dir ${CMAKE_BINARY_DIR}/bridge-test-modules)
foreach(module RecorderModule NoShutdownModule)
  add_library(LumoBridgeTest${module} MODULE ${CMAKE_CURRENT_LIST_DIR}/modules/${module}.cpp)
  target_link_libraries(LumoBridgeTest${module} PRIVATE lumo_module_interface LumoQuill)
  set_target_properties(LumoBridgeTest${module} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${lumo_bridge_test_module_dir}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endforeach()

find_program(LUMO_BRIDGE_XMLLINT xmllint)

# Programs that run pqa_m_bridge as a child process with the real modules
# (from the library directory) and the test modules.
foreach(suite bridge_process_test bridge_delivery_test bridge_monitor_test)
  lumo_add_test(${suite}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${suite}.cpp
    LIBS Lumocomms LumoQuill LumoZep
    LABELS process
    TIMEOUT 300)
  target_include_directories(${suite} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(${suite} PRIVATE
    LUMO_BRIDGE_PROGRAM="$<TARGET_FILE:pqa_m_bridge>"
    LUMO_MODULE_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}"
    LUMO_TEST_MODULE_DIR="${lumo_bridge_test_module_dir}"
    LUMO_XMLLINT="${LUMO_BRIDGE_XMLLINT}")
  add_dependencies(${suite} pqa_m_bridge LumoBridgeTestRecorderModule LumoBridgeTestNoShutdownModule)
endforeach()

# The real modules and the framework's test monitor come from folders that
# are configured after this one: their dependencies are added once every
# folder is read.
function(lumo_bridge_test_dependencies)
  foreach(suite bridge_process_test bridge_delivery_test bridge_monitor_test)
    if(NOT TARGET ${suite})
      continue()
    endif()
    foreach(needed LumoModuleDatalog LumoModuleLogfile LumoModuleAlertBase Zep_r pqa_m_test)
      if(TARGET ${needed})
        add_dependencies(${suite} ${needed})
      endif()
    endforeach()
  endforeach()
  if(TARGET bridge_monitor_test AND TARGET pqa_m_test)
    target_compile_definitions(bridge_monitor_test PRIVATE LUMO_TEST_MONITOR="$<TARGET_FILE:pqa_m_test>")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL lumo_bridge_test_dependencies)
