# Sound path of the recorder: voice prompts, PCM playback and capture, the
# mixer, the AAC encoder and the audio capture thread.
target_sources(stavik_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/aplay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/amixer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audio_capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AACCoder_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/microphone.cpp)

quorvane_gtest(sound_tests
  ${CMAKE_CURRENT_LIST_DIR}/tests/sound_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/sound_aac_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/sound_amixer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/sound_prompt_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/sound_capture_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/sound_board_test.cpp
  LIBS stavik_core stavik_simboard faad)
target_include_directories(sound_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests)
add_dependencies(sound_tests Stavik qvrcheck)

# Encoder cost per frame against the real-time budget (run by hand).
if(benchmark_FOUND)
  add_executable(bench_sound ${CMAKE_SOURCE_DIR}/tools/bench_sound.cpp)
  target_link_libraries(bench_sound PRIVATE stavik_core benchmark::benchmark)
endif()
