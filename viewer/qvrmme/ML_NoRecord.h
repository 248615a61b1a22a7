#pragma once

// Record layer entry points the decode layer and the control layer call.
// This build has no writer behind them: nothing is recorded.

#include <cstdint>

struct ML_CTX;
struct QVRMME_CTX;
struct IL_URL_CTX;
struct UT_MSGQ;
struct UT_BUFFER_NODE;

uint32_t ML_Create(ML_CTX** outRecorder, QVRMME_CTX* engine, UT_MSGQ* engineQueue, IL_URL_CTX* url);
uint32_t ML_Delete(ML_CTX* recorder);
uint32_t ML_PushSample(ML_CTX* recorder, uint16_t streamId, const UT_BUFFER_NODE* node);
