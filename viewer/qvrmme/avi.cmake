# AVI: the engine's AVI writer, the export of a recording to AVI, the AVI
# reader and the AVI file source.
target_sources(qvrmme PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ML_AVI.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SL_Export.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AVI_Reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SL_AVI.cpp)

quorvane_gtest(avi_export_test ${CMAKE_CURRENT_LIST_DIR}/tests/avi_export_test.cpp LIBS qvrmme MEDIA)
add_dependencies(avi_export_test qvrplay)
quorvane_gtest(avi_reader_test ${CMAKE_CURRENT_LIST_DIR}/tests/avi_reader_test.cpp LIBS qvrmme MEDIA)
add_dependencies(avi_reader_test qvrplay)

# Fuzz target of the AVI reader (clang's libFuzzer only; run by hand, e.g.
# avi_reader_fuzz -max_total_time=300 corpus/ with small exported files as seeds).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_executable(avi_reader_fuzz ${CMAKE_CURRENT_LIST_DIR}/tests/avi_reader_fuzz.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/AVI_Reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SL_AVI.cpp)
  target_compile_options(avi_reader_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(avi_reader_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(avi_reader_fuzz PRIVATE qvrmme)
endif()
