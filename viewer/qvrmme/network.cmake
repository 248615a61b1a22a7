# Network sources: platform sockets, the RTSP client with RTP reception, the
# network-camera protocol and source, camera discovery.
target_sources(qvrmme PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/PL_Socket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SL_Live.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SL_RTP.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SL_RTPTCP.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SL_IPCAM_Proto.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SL_IPCAM.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SL_IPCAM_Search.cpp
)

quorvane_gtest(rtsp_source_test ${CMAKE_CURRENT_LIST_DIR}/tests/rtsp_source_test.cpp LIBS qvrmme)
add_dependencies(rtsp_source_test qvrplay)
quorvane_gtest(ipcam_source_test ${CMAKE_CURRENT_LIST_DIR}/tests/ipcam_source_test.cpp LIBS qvrmme MEDIA)
quorvane_gtest(ipcam_search_test ${CMAKE_CURRENT_LIST_DIR}/tests/ipcam_search_test.cpp LIBS qvrmme)
quorvane_gtest(qvrplay_test ${CMAKE_CURRENT_LIST_DIR}/tests/qvrplay_test.cpp LIBS qvrmme MEDIA)
add_dependencies(qvrplay_test qvrplay)

# Fuzz targets (clang's libFuzzer only; run by hand, e.g.
# rtsp_parser_fuzz -max_total_time=120 corpus/).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_executable(rtsp_parser_fuzz ${CMAKE_CURRENT_LIST_DIR}/tests/rtsp_parser_fuzz.cpp
                                  ${CMAKE_CURRENT_LIST_DIR}/SL_RTPTCP.cpp ${CMAKE_CURRENT_LIST_DIR}/SL_RTP.cpp)
  add_executable(rtp_receiver_fuzz ${CMAKE_CURRENT_LIST_DIR}/tests/rtp_receiver_fuzz.cpp
                                   ${CMAKE_CURRENT_LIST_DIR}/SL_RTP.cpp)
  add_executable(ipcam_proto_fuzz ${CMAKE_CURRENT_LIST_DIR}/tests/ipcam_proto_fuzz.cpp
                                  ${CMAKE_CURRENT_LIST_DIR}/SL_IPCAM_Proto.cpp)
  add_executable(ssdp_answer_fuzz ${CMAKE_CURRENT_LIST_DIR}/tests/ssdp_answer_fuzz.cpp
                                  ${CMAKE_CURRENT_LIST_DIR}/SL_IPCAM_Search.cpp)
  foreach(fuzz rtsp_parser_fuzz rtp_receiver_fuzz ipcam_proto_fuzz ssdp_answer_fuzz)
    target_compile_options(${fuzz} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${fuzz} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${fuzz} PRIVATE qvrmme)
  endforeach()
endif()
