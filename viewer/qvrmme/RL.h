#pragma once

// Render layer: one output thread per playable stream that hands decoded
// frames to the display and sound blocks to the sound output when the
// URL's play clock reaches their time, ends buffering, drops late samples,
// reports each stream's end and carries out the single-frame operations.

#include <cstdint>

struct RL_CTX;
struct QVRMME_CTX;
struct IL_URL_CTX;
struct UT_MSGQ;

uint32_t RL_Create(RL_CTX** outRenderer, QVRMME_CTX* engine, UT_MSGQ* engineQueue, uint32_t streamType,
                   uint16_t urlHandle, uint16_t streamId, IL_URL_CTX* url);
// Waits for the renderer thread to end, then frees the record.
uint32_t RL_Delete(RL_CTX* renderer);
uint32_t RL_Open(RL_CTX* renderer, IL_URL_CTX* url);
uint32_t RL_Close(RL_CTX* renderer);
uint32_t RL_Run(RL_CTX* renderer);
uint32_t RL_Pause(RL_CTX* renderer);
uint32_t RL_Stop(RL_CTX* renderer);
uint32_t RL_Reset(RL_CTX* renderer);
uint32_t RL_DisplayCurrentVideoFrame(RL_CTX* renderer);
uint32_t RL_DisplayFirstVideoFrame(RL_CTX* renderer);
uint32_t RL_DisplayNextVideoFrame(RL_CTX* renderer);
uint32_t RL_SkipNextAudioFrame(RL_CTX* renderer, uint64_t time);
