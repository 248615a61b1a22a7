# MP4 reading: the bounded box walk, the parser, the sample walk and the
# MP4 file source.
target_sources(qvrmme PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/MP4_Box.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MP4_Parser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MP4_SampleWalk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SL_MP4.cpp)

quorvane_gtest(mp4_box_test ${CMAKE_CURRENT_LIST_DIR}/tests/mp4_box_test.cpp LIBS qvrmme)
quorvane_gtest(mp4_reader_test ${CMAKE_CURRENT_LIST_DIR}/tests/mp4_reader_test.cpp LIBS qvrmme MEDIA)
quorvane_gtest(engine_mp4_test ${CMAKE_CURRENT_LIST_DIR}/tests/engine_mp4_test.cpp LIBS qvrmme MEDIA)
add_dependencies(engine_mp4_test qvrplay)

# Fuzz target of the MP4 parser and sample walk (clang's libFuzzer only; run
# by hand, e.g. mp4_reader_fuzz -max_total_time=300 corpus/ seeds/).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_executable(mp4_reader_fuzz ${CMAKE_CURRENT_LIST_DIR}/tests/mp4_reader_fuzz.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/MP4_Box.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/MP4_Parser.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/MP4_SampleWalk.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/QVR_Reader.cpp)
  target_compile_options(mp4_reader_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(mp4_reader_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(mp4_reader_fuzz PRIVATE qvrmme)
endif()
