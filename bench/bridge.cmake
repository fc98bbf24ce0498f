# The bridge end to end (sender -> pqa_m_bridge -> datalog file) beside a
# plain append of the same bytes, with the bridge's resident memory.
if(TARGET pqa_m_bridge)
  lumo_bench(bridge_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bridge_bench.cpp LIBS Lumocomms LumoQuill LumoZep)
  target_compile_definitions(bridge_bench PRIVATE
    LUMO_BRIDGE_PROGRAM="$<TARGET_FILE:pqa_m_bridge>"
    LUMO_MODULE_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
  add_dependencies(bridge_bench pqa_m_bridge)
  if(TARGET LumoModuleDatalog)
    add_dependencies(bridge_bench LumoModuleDatalog)
  endif()
endif()
