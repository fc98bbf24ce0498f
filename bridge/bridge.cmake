# pqa_m_bridge: receives the monitors' events, queues them and hands them to
# the output modules it loads. The bridge's parts are a static library so
# the tests can link single pieces; the program adds only its entry.
set(lumo_bridge_sources
  ${CMAKE_CURRENT_LIST_DIR}/src/BridgeMain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/BridgeSettings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/BridgeLog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/BridgeState.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/BridgeQueue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/BridgeListener.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ModuleLoader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ModuleDispatch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/RateLimit.cpp)

add_library(lumo_bridge STATIC ${lumo_bridge_sources})
target_include_directories(lumo_bridge PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(lumo_bridge PUBLIC
  LumoFramework LumoZep LumoDmr LumoQuill LumoSAF Lumocomms
  lumo_module_interface ${CMAKE_DL_LIBS} Threads::Threads)

add_executable(pqa_m_bridge ${CMAKE_CURRENT_LIST_DIR}/src/main.cpp)
# The modules take the container names and the thread and lock calls
# (libLumoDmr) from the bridge process that loads them.
target_link_libraries(pqa_m_bridge PRIVATE lumo_bridge LumoDmr)
lumo_program(pqa_m_bridge)

if(BUILD_TESTING)
  include(${CMAKE_CURRENT_LIST_DIR}/tests/bridge_tests.cmake)
endif()

# The receive path (id exchange, the bridge's connection loop, the queue)
# under clang's libFuzzer, only with LUMO_FUZZ (scripts/fuzz). The bridge's
# and the transport library's sources are compiled in so the fuzzer sees
# their coverage.
if(LUMO_FUZZ)
  get_property(bridge_fuzz_comms_sources GLOBAL PROPERTY lumo_comms_sources)
  get_property(bridge_fuzz_comms_include GLOBAL PROPERTY lumo_comms_private_include)
  set(bridge_fuzz_flags -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
  add_executable(bridge_receive_fuzz
    ${CMAKE_CURRENT_LIST_DIR}/fuzz/bridge_receive_fuzz.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/BridgeListener.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/BridgeState.cpp
    ${bridge_fuzz_comms_sources})
  # Only the framework's headers: the program stands in for its stop flag.
  target_include_directories(bridge_receive_fuzz PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/src ${bridge_fuzz_comms_include}
    $<TARGET_PROPERTY:LumoFramework,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_options(bridge_receive_fuzz PRIVATE ${bridge_fuzz_flags} -O1)
  target_link_options(bridge_receive_fuzz PRIVATE ${bridge_fuzz_flags})
  target_link_libraries(bridge_receive_fuzz PRIVATE
    LumoSAF LumoDmr LumoZep LumoQuill lumo_container_headers Threads::Threads)
  lumo_program(bridge_receive_fuzz)
endif()
