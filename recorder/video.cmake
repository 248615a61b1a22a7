# Video path: camera capture, encoder layer, stamp and motion detection.
target_sources(stavik_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/board/mvcodec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/drawtime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/motion_detect.cpp)

quorvane_gtest(video_units_tests
  ${CMAKE_CURRENT_LIST_DIR}/tests/video_test_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/video_mvcodec_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/video_drawtime_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/video_motion_test.cpp
  LIBS stavik_core)
