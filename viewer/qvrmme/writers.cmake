# The record layer with its pre-record rings and the engine's QVR and MP4
# writers (the AVI writer sits with the AVI area).
target_sources(qvrmme PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ML.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ML_QVR.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ML_MP4.cpp)

quorvane_gtest(engine_record_test ${CMAKE_CURRENT_LIST_DIR}/tests/engine_record_test.cpp LIBS qvrmme MEDIA)
target_link_libraries(engine_record_test PRIVATE PkgConfig::FFMPEG)
add_dependencies(engine_record_test qvrplay qvrcheck)

quorvane_gtest(mp4_golden_test ${CMAKE_CURRENT_LIST_DIR}/tests/mp4_golden_test.cpp LIBS qvrmme)
target_include_directories(mp4_golden_test PRIVATE ${CMAKE_SOURCE_DIR}/common/tests)

quorvane_gtest(qvr_golden_test ${CMAKE_CURRENT_LIST_DIR}/tests/qvr_golden_test.cpp LIBS qvrmme)
target_include_directories(qvr_golden_test PRIVATE ${CMAKE_SOURCE_DIR}/common/tests)
