# The query-text digester's fuzz target. Included by fuzz/CMakeLists.txt (clang-14,
# -fsanitize=fuzzer,address,undefined); needs RE2 as the imported target PkgConfig::RE2.
add_executable(text_digest_fuzz
  ${CMAKE_CURRENT_LIST_DIR}/text_digest_fuzz.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/queries/digest/text_digest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/core/text/ascii.cpp)
target_include_directories(text_digest_fuzz PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)
target_link_libraries(text_digest_fuzz PRIVATE PkgConfig::RE2)
# Seed corpus: fuzz/corpus/text_digest/
