# G-sensor, GPS receiver and firmware upgrade from the card.
target_sources(stavik_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/3g.cpp
  ${CMAKE_CURRENT_LIST_DIR}/GPS.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crc32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upgrade.cpp)

# The simulated board's G-sensor script, GPS receiver on a pseudo-terminal
# and flash tools.
target_sources(stavik_simboard PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/board/sim_sensors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/sim_flash.cpp)

quorvane_gtest(sensors_tests
  ${CMAKE_CURRENT_LIST_DIR}/tests/sensors_3g_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/sensors_gps_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/sensors_upgrade_test.cpp
  LIBS stavik_core stavik_simboard)

quorvane_gtest(sensors_sim_tests
  ${CMAKE_CURRENT_LIST_DIR}/tests/files_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/video_test_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/sensors_simdrive_test.cpp
  LIBS stavik_core)
target_include_directories(sensors_sim_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests ${CMAKE_CURRENT_LIST_DIR}/board)
add_dependencies(sensors_sim_tests qvrcheck Stavik simdrive)

# libFuzzer target for the GPS text path (clang only).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_executable(fuzz_nmea ${CMAKE_CURRENT_LIST_DIR}/tests/fuzz_nmea.cpp ${CMAKE_CURRENT_LIST_DIR}/GPS.cpp)
  target_compile_options(fuzz_nmea PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_nmea PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_nmea PRIVATE stavik_core)
  # A short run from the seed corpus keeps the target working; new inputs
  # go to the build folder, the seeds in the source tree stay as they are.
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fuzz_nmea_corpus)
  add_test(NAME fuzz_nmea_smoke
    COMMAND fuzz_nmea -runs=2000 -seed=1 ${CMAKE_CURRENT_BINARY_DIR}/fuzz_nmea_corpus
            ${CMAKE_CURRENT_LIST_DIR}/tests/fuzz_nmea_corpus)
endif()
