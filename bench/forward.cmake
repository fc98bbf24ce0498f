# Events forwarded per second from the element list through the monitor's
# queue and the bridge link to a receiver, beside the transport's own frame
# rate to the same receiver in the same run.
if(TARGET LumoFramework)
  lumo_bench(forward_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/forward_bench.cpp LIBS LumoFramework)
  target_include_directories(forward_bench PRIVATE ${PROJECT_SOURCE_DIR}/framework/tests)
endif()
