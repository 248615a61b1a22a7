# The repair of unfinished MP4 recordings (its sample tables and moov box
# are the shared MP4 writer's).
target_sources(qvrmme PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/SL_RepairFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SL_RecoverMP4.cpp)

quorvane_gtest(mp4_tables_test ${CMAKE_CURRENT_LIST_DIR}/tests/mp4_tables_test.cpp LIBS qvrmme)
quorvane_gtest(mp4_repair_test ${CMAKE_CURRENT_LIST_DIR}/tests/mp4_repair_test.cpp LIBS qvrmme MEDIA)
add_dependencies(mp4_repair_test qvrplay)
