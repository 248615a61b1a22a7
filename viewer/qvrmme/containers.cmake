# MP4 reading: the bounded box walk, the parser, the sample walk and the
# MP4 file source.
target_sources(qvrmme PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/MP4_Box.cpp)

quorvane_gtest(mp4_box_test ${CMAKE_CURRENT_LIST_DIR}/tests/mp4_box_test.cpp LIBS qvrmme)
