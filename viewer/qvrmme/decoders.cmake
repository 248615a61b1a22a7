# Platform decoders, sound output and display output of the media engine.
target_sources(qvrmme PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/PL_Decoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PL_Sound.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PL_Display.cpp
)
target_link_libraries(qvrmme PUBLIC xvidcore faad)

quorvane_gtest(pl_decoder_test ${CMAKE_CURRENT_LIST_DIR}/tests/pl_decoder_test.cpp
  LIBS qvrmme MEDIA)
quorvane_gtest(pl_sound_test ${CMAKE_CURRENT_LIST_DIR}/tests/pl_sound_test.cpp LIBS qvrmme)
quorvane_gtest(pl_display_test ${CMAKE_CURRENT_LIST_DIR}/tests/pl_display_test.cpp LIBS qvrmme)

# Benchmark run by hand: PL_DecVideoDecode against bare libavcodec, and
# rectification per picture.
if(TARGET benchmark::benchmark)
  add_executable(pl_decoder_bench ${CMAKE_CURRENT_LIST_DIR}/bench/pl_decoder_bench.cpp)
  target_link_libraries(pl_decoder_bench PRIVATE qvrmme benchmark::benchmark)
  target_compile_definitions(pl_decoder_bench PRIVATE FFMPEG_EXECUTABLE="${FFMPEG_EXECUTABLE}")
endif()
