#pragma once

// Public interface of the media engine. Every function takes the engine
// first and returns a QM_ERR_ code. Commands on a URL check their arguments
// and the URL's state, post one message to the engine thread and return;
// the outcome arrives once through the acknowledgement callback, on an
// engine thread. Getters and setters act at once on the caller's thread.
//
// One acknowledgement per accepted command: a command that returned 0 is
// answered exactly once, also when its URL closes before the engine thread
// reaches it (a second URLClose, or a seek posted just before the close, is
// then answered with result 2 and the closed URL's handle). Clients match
// acknowledgements to the handle they have open and ignore the others.

#include <cstdint>

#include "QVRMME_Types.h"

uint32_t QVRMME_Create(QVRMME_CTX** outEngine, void* user, QVRMME_ACK_CALLBACK callback,
                       const char* logPath);
// Closes a URL left open and waits until its threads have ended, closes
// every worker (repair, export, discovery), ends the engine thread and
// frees the engine. Never call it from an acknowledgement or display callback.
void QVRMME_Delete(QVRMME_CTX* engine);

uint32_t QVRMME_URLOpen(QVRMME_CTX* engine, uint32_t mode, const char* url, uint32_t length,
                        uint16_t* outHandle, const char* userAgent);
uint32_t QVRMME_URLClose(QVRMME_CTX* engine, uint16_t handle);
uint32_t QVRMME_URLPlay(QVRMME_CTX* engine, uint16_t handle);
uint32_t QVRMME_URLStop(QVRMME_CTX* engine, uint16_t handle);
uint32_t QVRMME_URLPause(QVRMME_CTX* engine, uint16_t handle);
uint32_t QVRMME_URLResume(QVRMME_CTX* engine, uint16_t handle);
uint32_t QVRMME_URLSeek(QVRMME_CTX* engine, uint16_t handle, uint64_t position);
uint32_t QVRMME_SetStreamConfig(QVRMME_CTX* engine, uint16_t handle, uint16_t streamId,
                                const QVRMME_STREAM_CONFIG* config);
uint32_t QVRMME_URLDisplayCurrentVideoFrame(QVRMME_CTX* engine, uint16_t handle, uint16_t streamId);
uint32_t QVRMME_URLDisplayNextVideoFrame(QVRMME_CTX* engine, uint16_t handle);
uint32_t QVRMME_URLDisplayPrevVideoFrame(QVRMME_CTX* engine, uint16_t handle);
uint32_t QVRMME_URLRecordStart(QVRMME_CTX* engine, uint16_t handle, const char* path,
                               uint32_t pathLength, uint32_t maxBytes, uint32_t maxSeconds);
uint32_t QVRMME_URLRecordEnd(QVRMME_CTX* engine, uint16_t handle);

uint32_t QVRMME_GetURLInfo(QVRMME_CTX* engine, QVRMME_URL_INFO* info);
void QVRMME_FreeURLInfo(QVRMME_URL_INFO* info);
uint32_t QVRMME_GetStreamInfo(QVRMME_CTX* engine, uint16_t handle, QVRMME_STREAM_INFO* info);
uint32_t QVRMME_GetURLPlayTime(QVRMME_CTX* engine, uint16_t handle, uint64_t* time);
uint32_t QVRMME_GetURLState(QVRMME_CTX* engine, uint16_t handle, uint32_t* state);
uint32_t QVRMME_URLCaptureVideoFrame(QVRMME_CTX* engine, uint16_t handle, uint16_t streamId,
                                     void* buffer, uint32_t size, uint64_t* time);
uint32_t QVRMME_URLSetPlaySpeed(QVRMME_CTX* engine, uint16_t handle, float speed, uint8_t keyFrameOnly);
uint32_t QVRMME_URLSetBuffering(QVRMME_CTX* engine, uint16_t handle, uint32_t syncMode,
                                uint32_t thresholdPercent);
uint32_t QVRMME_URLSetPlayMode(QVRMME_CTX* engine, uint16_t handle, uint32_t mode);
uint32_t QVRMME_URLGetPlayMode(QVRMME_CTX* engine, uint16_t handle, uint32_t* mode);
uint32_t QVRMME_URLSetPreRecordTime(QVRMME_CTX* engine, uint16_t handle, uint32_t seconds);
uint32_t QVRMME_URLGetRecordTime(QVRMME_CTX* engine, uint16_t handle, uint64_t* first, uint64_t* last);
bool QVRMME_URLIsRecording(QVRMME_CTX* engine, uint16_t handle);

uint32_t QVRMME_IPCamSearchOpen(QVRMME_CTX* engine);
uint32_t QVRMME_IPCamSearchStop(QVRMME_CTX* engine);
uint32_t QVRMME_IPCamSearchClose(QVRMME_CTX* engine);
uint32_t QVRMME_IPCamSearchGetFirst(QVRMME_CTX* engine, QVRMME_IPCAM_INFO* info);
uint32_t QVRMME_IPCamSearchGetNext(QVRMME_CTX* engine, QVRMME_IPCAM_INFO* info);
uint32_t QVRMME_ExportOpen(QVRMME_CTX* engine, const char* sourcePath, uint32_t startMs, uint32_t endMs,
                           const char* destinationPath);
uint32_t QVRMME_ExportStop(QVRMME_CTX* engine);
uint32_t QVRMME_ExportClose(QVRMME_CTX* engine);
uint32_t QVRMME_GetExportPercent(QVRMME_CTX* engine);
uint32_t QVRMME_RecoverQVROpen(QVRMME_CTX* engine, const char* path);
uint32_t QVRMME_RecoverQVRClose(QVRMME_CTX* engine);
uint32_t QVRMME_RecoverMP4Open(QVRMME_CTX* engine, const char* path);
uint32_t QVRMME_RecoverMP4Close(QVRMME_CTX* engine);
