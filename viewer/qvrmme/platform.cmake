# Platform layer, engine records and utilities of the media engine.
target_sources(qvrmme PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/QVRMME_Types.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PL_Thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PL_File.cpp
)
