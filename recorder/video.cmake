# Video path: camera capture, encoder layer, stamp and motion detection.
target_sources(stavik_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/board/mvcodec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/camera.cpp
  ${CMAKE_CURRENT_LIST_DIR}/v4l_capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/video_capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/drawtime.cpp)

quorvane_gtest(video_units_tests
  ${CMAKE_CURRENT_LIST_DIR}/tests/video_test_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/video_mvcodec_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/video_drawtime_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/video_v4l_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/video_step_test.cpp
  LIBS stavik_core)

quorvane_gtest(video_sim_tests
  ${CMAKE_CURRENT_LIST_DIR}/tests/video_test_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/video_simdrive_test.cpp
  LIBS stavik_core)
add_dependencies(video_sim_tests Stavik simdrive)
