# Tree serialisation and reading, and the CRC-32 beside zlib's crc32.
find_package(ZLIB REQUIRED)
lumo_bench(tree_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/tree_bench.cpp LIBS LumoQuill ZLIB::ZLIB)
target_include_directories(tree_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../tree/tests)
