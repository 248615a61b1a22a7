# Engine control, playback pipeline, QVR reading and QVR repair.
target_sources(qvrmme PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/QVRMME.cpp
  ${CMAKE_CURRENT_LIST_DIR}/IL.cpp
  ${CMAKE_CURRENT_LIST_DIR}/IL_Worker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SL.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SL_QVR.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CL.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RL.cpp
  ${CMAKE_CURRENT_LIST_DIR}/QVR_Reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/QVR_Play.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SL_RecoverQVR.cpp)

quorvane_gtest(qvr_reader_test ${CMAKE_CURRENT_LIST_DIR}/tests/qvr_reader_test.cpp LIBS qvrmme MEDIA)
quorvane_gtest(engine_playback_test ${CMAKE_CURRENT_LIST_DIR}/tests/engine_playback_test.cpp LIBS qvrmme MEDIA)
add_dependencies(engine_playback_test qvrplay)
quorvane_gtest(qvr_repair_test ${CMAKE_CURRENT_LIST_DIR}/tests/qvr_repair_test.cpp LIBS qvrmme MEDIA)
quorvane_gtest(engine_stress_test ${CMAKE_CURRENT_LIST_DIR}/tests/engine_stress_test.cpp LIBS qvrmme MEDIA)
quorvane_gtest(engine_source_test ${CMAKE_CURRENT_LIST_DIR}/tests/engine_source_test.cpp LIBS qvrmme MEDIA)

# Fuzz target of the QVR reader (clang's libFuzzer only; run by hand, e.g.
# qvr_reader_fuzz -max_total_time=120 corpus/).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_executable(qvr_reader_fuzz ${CMAKE_CURRENT_LIST_DIR}/tests/qvr_reader_fuzz.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/QVR_Reader.cpp)
  target_compile_options(qvr_reader_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(qvr_reader_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(qvr_reader_fuzz PRIVATE qvrmme)
endif()

# The recorder's QVRs come from the test run's drive on the simulated board.
quorvane_gtest(play_timeline_test ${CMAKE_CURRENT_LIST_DIR}/tests/play_timeline_test.cpp LIBS qvrmme FIXTURE drive)
add_dependencies(play_timeline_test qvrplay)
