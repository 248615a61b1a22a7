/*
 * Hands out a null recorder with success; the other two calls ignore their arguments and succeed
 * as well.
 */
#include "ML_NoRecord.h"

#include "QVRMME_Types.h"

uint32_t ML_Create(ML_CTX** outRecorder, QVRMME_CTX*, UT_MSGQ*, IL_URL_CTX*)
{
    if (!outRecorder) return QM_ERR_INVALID_ARG;
    *outRecorder = nullptr;
    return QM_ERR_OK;
}

uint32_t ML_Delete(ML_CTX*)
{
    return QM_ERR_OK;
}

uint32_t ML_PushSample(ML_CTX*, uint16_t, const UT_BUFFER_NODE*)
{
    return QM_ERR_OK;
}
