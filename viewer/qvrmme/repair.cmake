# MP4 sample tables and moov box, and the repair of unfinished MP4 recordings.
target_sources(qvrmme PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ML_MP4_Tables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SL_RepairFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SL_RecoverMP4.cpp)

quorvane_gtest(mp4_tables_test ${CMAKE_CURRENT_LIST_DIR}/tests/mp4_tables_test.cpp LIBS qvrmme)
quorvane_gtest(mp4_repair_test ${CMAKE_CURRENT_LIST_DIR}/tests/mp4_repair_test.cpp LIBS qvrmme MEDIA)
add_dependencies(mp4_repair_test qvrplay)
