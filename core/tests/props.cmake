# Properties, options and the properties file: one program per suite, since
# the tables are process-wide.
foreach(suite prop_test arg_test propfile_test)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${suite}.cpp)
    lumo_add_test(${suite} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/${suite}.cpp LIBS LumoZep)
    target_include_directories(${suite} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  endif()
endforeach()
