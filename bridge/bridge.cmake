# pqa_m_bridge: receives the monitors' events, queues them and hands them to
# the output modules it loads. The bridge's parts are a static library so
# the tests can link single pieces; the program adds only its entry.
if(NOT TARGET LumoFramework)
  return()
endif()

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
