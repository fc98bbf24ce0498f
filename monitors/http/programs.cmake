# The two programs of the HTTP monitor, built from the same sources (the
# lumo_http library and main/): they differ only in the build record their
# entry selects.
if(TARGET lumo_http AND TARGET LumoFramework AND TARGET lumo_socket)
  foreach(program pqa_m_https pqa_m_http)
    add_executable(${program} ${CMAKE_CURRENT_LIST_DIR}/main/HttpMonitorMain.cpp)
    target_link_libraries(${program} PRIVATE lumo_http LumoFramework lumo_socket)
    lumo_program(${program})
  endforeach()
  target_compile_definitions(pqa_m_https PRIVATE LUMO_HTTP_BUILD_HTTPS=1)
  target_compile_definitions(pqa_m_http PRIVATE LUMO_HTTP_BUILD_HTTPS=0)
endif()
