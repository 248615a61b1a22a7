#include "UT_MSGQ.h"

#include "PL_File.h"
#include "PL_Thread.h"
#include "QVRMME_Types.h"

// Posters wait for room and the owner waits for messages on two separate
// conditions: with a single one, a post's signal can wake another waiting
// poster instead of the reader and leave a queued message unread.
struct UT_MSGQ {
    UT_MSG* slots;
    uint16_t capacity;
    uint16_t readIndex;
    uint16_t writeIndex;
    uint16_t count;
    PL_COND* room;
    PL_COND* message;
    PL_HMUTEX mutex;
    PL_WAKE_LIST pollers;  // threads whose polling read found nothing
};

namespace {

void FreeQueue(UT_MSGQ* queue)
{
    if (queue->room) PL_CondDelete(queue->room);
    if (queue->message) PL_CondDelete(queue->message);
    if (queue->mutex) PL_MutexDelete(queue->mutex);
    PL_MemFree(queue->slots);
    PL_MemFree(queue);
}

// A polling reader is woken by the next post, also after it took a
// message: between its reads it may wait for other work.
bool ReadOne(UT_MSGQ* queue, UT_MSG* msg, bool wait)
{
    PL_MutexLock(queue->mutex);
    if (!wait) PL_WakeListAddSelf(&queue->pollers);
    while (queue->count == 0) {
        if (!wait) {
            PL_MutexUnLock(queue->mutex);
            return false;
        }
        PL_CondWait(queue->message, queue->mutex);
    }
    queue->readIndex = uint16_t((queue->readIndex + 1) % queue->capacity);
    UT_MSGQ_Copy(msg, &queue->slots[queue->readIndex]);
    --queue->count;
    PL_CondSignal(queue->room);
    PL_MutexUnLock(queue->mutex);
    return true;
}

}  // namespace

uint32_t UT_MSGQ_Create(UT_MSGQ** outQueue)
{
    if (!outQueue) return QM_ERR_INVALID_ARG;
    auto* queue = static_cast<UT_MSGQ*>(PL_MemAlloc(sizeof(UT_MSGQ)));
    if (!queue) return QM_ERR_NO_MEMORY;
    PL_MemSet(queue, 0, sizeof(*queue));
    queue->capacity = UT_MSGQ_CAPACITY;
    queue->slots = static_cast<UT_MSG*>(PL_MemAlloc(sizeof(UT_MSG) * UT_MSGQ_CAPACITY));
    if (!queue->slots || !PL_CondCreate(&queue->room) || !PL_CondCreate(&queue->message) ||
        !PL_MutexCreate(&queue->mutex)) {
        FreeQueue(queue);
        return QM_ERR_NO_MEMORY;
    }
    PL_MemSet(queue->slots, 0, sizeof(UT_MSG) * UT_MSGQ_CAPACITY);
    *outQueue = queue;
    return QM_ERR_OK;
}

void UT_MSGQ_Delete(UT_MSGQ* queue)
{
    if (queue) FreeQueue(queue);
}

uint32_t UT_MSGQ_Post(UT_MSGQ* queue, const UT_MSG* msg)
{
    if (!queue || !msg) return QM_ERR_INVALID_ARG;
    PL_MutexLock(queue->mutex);
    while (queue->count == queue->capacity) PL_CondWait(queue->room, queue->mutex);
    queue->writeIndex = uint16_t((queue->writeIndex + 1) % queue->capacity);
    UT_MSGQ_Copy(&queue->slots[queue->writeIndex], msg);
    ++queue->count;
    PL_CondSignal(queue->message);
    PL_WakeListWake(&queue->pollers);
    PL_MutexUnLock(queue->mutex);
    return QM_ERR_OK;
}

uint32_t UT_MSGQ_Read(UT_MSGQ* queue, UT_MSG* msg, uint8_t wait)
{
    if (!queue || !msg) return QM_ERR_INVALID_ARG;
    ReadOne(queue, msg, wait == 1);
    return QM_ERR_OK;
}

bool UT_MSGQ_TryRead(UT_MSGQ* queue, UT_MSG* msg)
{
    return queue && msg && ReadOne(queue, msg, false);
}

void UT_MSGQ_Copy(UT_MSG* destination, const UT_MSG* source)
{
    *destination = *source;
}
