# AVI: the engine's AVI writer, the export of a recording to AVI, the AVI
# reader and the AVI file source.
target_sources(qvrmme PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ML_AVI.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SL_Export.cpp)

quorvane_gtest(avi_export_test ${CMAKE_CURRENT_LIST_DIR}/tests/avi_export_test.cpp LIBS qvrmme MEDIA)
add_dependencies(avi_export_test qvrplay)
