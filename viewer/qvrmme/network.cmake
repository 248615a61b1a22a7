# Network sources: platform sockets, the RTSP client with RTP reception, the
# network-camera protocol and source, camera discovery.
target_sources(qvrmme PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/PL_Socket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SL_Live.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SL_RTP.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SL_RTPTCP.cpp
)
