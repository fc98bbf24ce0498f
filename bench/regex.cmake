# Content matching: 50 expressions over a 1 MB page beside grep -E -c.
if(TARGET lumo_regex)
  lumo_bench(regex_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/regex_bench.cpp LIBS lumo_regex)
endif()
