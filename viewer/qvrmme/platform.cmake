# Platform layer, engine records and utilities of the media engine.
target_sources(qvrmme PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/QVRMME_Types.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PL_Thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PL_File.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UT_MSGQ.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UT_CLOCK.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UT_BUFFER.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UT_FileCache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UT_LOG.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UT_ColorConv.cpp
)
