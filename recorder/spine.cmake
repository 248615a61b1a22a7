# Recorder spine: start-up, main loop and end path, configuration record,
# capture rings and the board layer (real board or simulated board).
target_sources(stavik_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/main_app.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rk_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture_rings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/board_paths.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/clock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/command_runner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/board_devices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/rtc.cpp)

add_executable(Stavik ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(Stavik PRIVATE stavik_core)

# The simulated-board harness shared by simdrive and the recorder's
# black-box tests.
add_library(stavik_simboard STATIC ${CMAKE_CURRENT_LIST_DIR}/board/sim_harness.cpp)
target_include_directories(stavik_simboard PUBLIC ${CMAKE_CURRENT_LIST_DIR}/board)
target_link_libraries(stavik_simboard PUBLIC stavik_core quorvane_common)

quorvane_gtest(spine_units_tests
  ${CMAKE_CURRENT_LIST_DIR}/tests/spine_config_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/spine_rings_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/spine_board_test.cpp
  LIBS stavik_core stavik_simboard)

quorvane_gtest(spine_scenario_tests
  ${CMAKE_CURRENT_LIST_DIR}/tests/spine_scenario_test.cpp
  LIBS stavik_simboard)
add_dependencies(spine_scenario_tests Stavik simdrive)
