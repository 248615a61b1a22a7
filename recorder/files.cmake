# Recording writer: the writer thread, the QVR and MP4 containers and the side files.
target_sources(stavik_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/file_format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mp4_recording.cpp
  ${CMAKE_CURRENT_LIST_DIR}/card_space.cpp)

quorvane_gtest(files_tests
  ${CMAKE_CURRENT_LIST_DIR}/tests/files_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/files_container_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/files_writer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/files_mp4_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/files_mp4_golden_test.cpp
  LIBS stavik_core
  MEDIA)
target_include_directories(files_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests ${CMAKE_SOURCE_DIR}/common/tests)
add_dependencies(files_tests qvrcheck qvrplay)

quorvane_gtest(files_sim_tests
  ${CMAKE_CURRENT_LIST_DIR}/tests/files_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/sound_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/files_simdrive_test.cpp
  LIBS stavik_core faad)
target_include_directories(files_sim_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests ${CMAKE_CURRENT_LIST_DIR}/board)
add_dependencies(files_sim_tests qvrcheck qvrplay Stavik simdrive)

quorvane_gtest(card_space_tests
  ${CMAKE_CURRENT_LIST_DIR}/tests/files_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/card_space_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/card_space_simdrive_test.cpp
  LIBS stavik_core)
target_include_directories(card_space_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests)
add_dependencies(card_space_tests Stavik simdrive)
