# Network sources: platform sockets, the RTSP client with RTP reception, the
# network-camera protocol and source, camera discovery.
target_sources(qvrmme PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/PL_Socket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SL_Live.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SL_RTP.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SL_RTPTCP.cpp
)

quorvane_gtest(rtsp_source_test ${CMAKE_CURRENT_LIST_DIR}/tests/rtsp_source_test.cpp LIBS qvrmme)
add_dependencies(rtsp_source_test qvrplay)
