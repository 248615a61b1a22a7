#pragma once

// Network-camera source ("ipca://" URLs): the maker's framed protocol over
// one TCP connection. The connection thread sends the request, makes the
// URL's streams from the response and then queues every video and sound
// message, keeps the camera's thermal, mask and object-detection metadata
// with the video frames, reports the motion flag and, when the URL buffers,
// steers the play clock after the camera's clock. A response with a new
// picture size while streaming changes the video stream's format: the next
// frame is marked so the decoder and the renderer take the new size. A live
// source: play, stop and close are answered from its own thread.

#include <cstdint>

#include "SL.h"

struct SL_IPCAM;

uint32_t SL_IPCAM_Open(SL_IPCAM** outSource, QVRMME_CTX* engine, const UT_URL* parsed, IL_URL_CTX* url,
                       UT_MSGQ* parentQueue);
uint32_t SL_IPCAM_Play(SL_IPCAM* source);
uint32_t SL_IPCAM_Stop(SL_IPCAM* source);
uint32_t SL_IPCAM_Close(SL_IPCAM* source);
uint32_t SL_IPCAM_Delete(SL_IPCAM* source);

extern const SL_TYPED_SOURCE SL_IPCAM_TYPED;
