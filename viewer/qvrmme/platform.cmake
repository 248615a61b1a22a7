# Platform layer, engine records and utilities of the media engine.
target_sources(qvrmme PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/QVRMME_Types.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PL_Thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PL_File.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UT_MSGQ.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UT_CLOCK.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UT_TIMELINE.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UT_BUFFER.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UT_FileCache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UT_LOG.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UT_ColorConv.cpp
)

quorvane_gtest(qvrmme_platform_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/pl_thread_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/pl_file_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/qm_types_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/ut_msgq_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/ut_clock_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/ut_timeline_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/ut_buffer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/ut_filecache_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/ut_log_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/ut_colorconv_test.cpp
  LIBS qvrmme)

# Benchmarks, run by hand: build/bin/qvrmme_platform_bench
if(benchmark_FOUND)
  add_executable(qvrmme_platform_bench ${CMAKE_CURRENT_LIST_DIR}/bench/platform_bench.cpp)
  target_link_libraries(qvrmme_platform_bench PRIVATE qvrmme benchmark::benchmark PkgConfig::FFMPEG)
endif()
