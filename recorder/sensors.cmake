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
