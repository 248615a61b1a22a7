#pragma once

#include <cstdint>

// Engine message and the fixed 32-slot queue every engine thread reads.
// Posts wait while the queue is full; reads wait or poll; order is FIFO.

struct UT_MSG {
    uint16_t handle;    // URL handle, 0 for messages to the whole engine
    uint16_t streamId;  // 0 when the message concerns no stream
    uint32_t id;
    uint32_t p0;        // answers carry their result code here
    uint32_t p1;
    uint32_t p2;        // 64-bit values: low word
    uint32_t p3;        // 64-bit values: high word
};
static_assert(sizeof(UT_MSG) == 24);

inline uint64_t UT_MSG_GetTime(const UT_MSG* msg)
{
    return (uint64_t(msg->p3) << 32) | msg->p2;
}
inline void UT_MSG_SetTime(UT_MSG* msg, uint64_t time)
{
    msg->p2 = uint32_t(time);
    msg->p3 = uint32_t(time >> 32);
}

struct UT_MSGQ;

enum { UT_MSGQ_CAPACITY = 32 };

uint32_t UT_MSGQ_Create(UT_MSGQ** outQueue);
// Only after every thread that waits on the queue has ended.
void UT_MSGQ_Delete(UT_MSGQ* queue);
// Copies the message in, waiting while the queue is full.
uint32_t UT_MSGQ_Post(UT_MSGQ* queue, const UT_MSG* msg);
// Copies the oldest message out. Empty: with wait 1 waits for one, else
// returns at once and leaves msg as it was (use UT_MSGQ_TryRead to tell);
// the next post wakes a reader that does not wait, as for UT_MSGQ_TryRead.
uint32_t UT_MSGQ_Read(UT_MSGQ* queue, UT_MSG* msg, uint8_t wait);
// Polling read that tells whether a message was taken. The reader is woken
// (PL_WaitForWork) by the next post.
bool UT_MSGQ_TryRead(UT_MSGQ* queue, UT_MSG* msg);
void UT_MSGQ_Copy(UT_MSG* destination, const UT_MSG* source);
