#pragma once

// RTSP client source ("rtsp://" URLs): RTSP 1.0 over one TCP connection,
// DESCRIBE, SETUP of the H.264 video (and of a G.726 sound stream when the
// SDP offers one) with RTP interleaved on the connection, PLAY, and then
// the interleaved packets go to the RTP reception. A live source: no pause,
// no seek, no duration. Its streams end when the server ends them (an RTCP
// BYE, or a TEARDOWN of the server's own); then it reads no more and only
// answers commands. Play, stop and close are answered from the source's own
// thread (SL_Live.h).

#include <cstdint>
#include <string>
#include <vector>

#include "SL.h"
#include "SL_RTP.h"

struct SL_RTPTCP;

// What the responses of one session gave.
struct SL_RTSP_DESCRIPTION {
    std::vector<SDP_MEDIA> media;  // at most four
    std::string session;           // the id without its parameters
    int interleaved = -1;          // RTP channel the last response's Transport header named
    int interleavedRtcp = -1;      // and RTCP channel
    std::string name, serial, firmware, model;
};

// Bytes of the complete response at the start of bytes (header, blank line
// and Content-Length body); 0 while incomplete; -1 when the bytes cannot be
// one (a Content-Length that is not a number or larger than limit).
int64_t SL_RTPTCP_ResponseLength(const char* bytes, uint32_t length, uint32_t limit);
// One complete response to the request with this CSeq: 0; 7 for status
// 300, 405 or 451-461; 9 for 401 (the server asks for a login); 4 for any
// other status that is not 2xx, a CSeq that differs or a session id that
// changed. An SDP body is taken apart.
uint32_t SL_RTPTCP_ParsingResponse(SL_RTSP_DESCRIPTION* out, const char* response, uint32_t length,
                                   uint32_t cseq);
// Adds the body's H.264 video and G.726 sound descriptions.
void SL_RTPTCP_ParsingSDP(SL_RTSP_DESCRIPTION* out, const char* body, uint32_t length);

uint32_t SL_RTPTCP_Open(SL_RTPTCP** outSource, QVRMME_CTX* engine, const UT_URL* parsed, IL_URL_CTX* url,
                        UT_MSGQ* parentQueue);
uint32_t SL_RTPTCP_Play(SL_RTPTCP* source);
uint32_t SL_RTPTCP_Stop(SL_RTPTCP* source);
uint32_t SL_RTPTCP_Close(SL_RTPTCP* source);
uint32_t SL_RTPTCP_Delete(SL_RTPTCP* source);

extern const SL_TYPED_SOURCE SL_RTPTCP_TYPED;
