/*
 * Tests the message queue through its C interface: argument checks, polling an empty queue, order,
 * blocking at capacity and waking a reader that waits. The fixture gives each test its own queue,
 * and the helpers build messages that are told apart by id. The threaded tests hand a Poster or
 * Poller on the test's stack to a worker, so the worker has to be closed before that struct goes
 * out of scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "PL_Thread.h"
#include "QVRMME_Types.h"
#include "UT_MSGQ.h"

namespace {

UT_MSG Message(uint32_t id, uint32_t p0 = 0)
{
    UT_MSG msg{};
    msg.id = id;
    msg.p0 = p0;
    return msg;
}

uint32_t Post(UT_MSGQ* queue, uint32_t id)
{
    // The message is a local that ends with this call, so the tests rely on the post taking a
    // copy.
    const UT_MSG msg = Message(id);
    return UT_MSGQ_Post(queue, &msg);
}

class UtMsgq : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(UT_MSGQ_Create(&m_queue), QM_ERR_OK); }
    void TearDown() override { UT_MSGQ_Delete(m_queue); }
    UT_MSGQ* m_queue = nullptr;
};

TEST_F(UtMsgq, ArgumentsAndTime)
{
    EXPECT_EQ(UT_MSGQ_Create(nullptr), QM_ERR_INVALID_ARG);
    UT_MSGQ_Delete(nullptr);
    UT_MSG msg{};
    UT_MSG_SetTime(&msg, 0x0000012345678ABCull);
    // The low 32 bits go to p2 and the rest to p3: 0x12345678ABC splits into 0x123 and 0x45678ABC.
    EXPECT_EQ(msg.p2, 0x45678ABCu);
    EXPECT_EQ(msg.p3, 0x123u);
    EXPECT_EQ(UT_MSG_GetTime(&msg), 0x0000012345678ABCull);
}

TEST_F(UtMsgq, PollingReadOnEmptyQueueLeavesTheBufferAlone)
{
    UT_MSG msg = Message(777, 5);
    // A read that does not wait returns QM_ERR_OK even with nothing queued, so only the untouched
    // 777 and 5 show that no message came. TryRead reports it by its result instead.
    EXPECT_EQ(UT_MSGQ_Read(m_queue, &msg, 0), QM_ERR_OK);
    EXPECT_EQ(msg.id, 777u);
    EXPECT_EQ(msg.p0, 5u);
    EXPECT_FALSE(UT_MSGQ_TryRead(m_queue, &msg));
    ASSERT_EQ(Post(m_queue, 1), QM_ERR_OK);
    EXPECT_TRUE(UT_MSGQ_TryRead(m_queue, &msg));
    EXPECT_EQ(msg.id, 1u);
}

struct Poster {
    UT_MSGQ* queue;
    uint32_t firstId;
    uint32_t count;
    std::atomic<bool> done{false};
};

uint32_t PostAll(void* context)
{
    auto* poster = static_cast<Poster*>(context);
    for (uint32_t i = 0; i < poster->count; ++i) {
        const UT_MSG msg = Message(poster->firstId + i);
        UT_MSGQ_Post(poster->queue, &msg);
    }
    // Set only after the last post has returned, so a true value means that no post is still
    // blocked.
    poster->done.store(true);
    return 0;
}

TEST_F(UtMsgq, ThirtyThirdPostWaitsForARead)
{
    for (uint32_t id = 1; id <= UT_MSGQ_CAPACITY; ++id) ASSERT_EQ(Post(m_queue, id), QM_ERR_OK);
    // Id 33 continues the ids that filled the queue, which takes UT_MSGQ_CAPACITY to be 32.
    Poster poster{m_queue, 33, 1};
    PL_HTHREAD thread = nullptr;
    ASSERT_EQ(PL_ThreadCreate(&thread, PostAll, &poster, PL_THREAD_CLASS_NORMAL), 1);
    EXPECT_FALSE(poster.done.load());  // the queue is full: the post cannot have finished

    UT_MSG msg{};
    ASSERT_EQ(UT_MSGQ_Read(m_queue, &msg, 1), QM_ERR_OK);
    EXPECT_EQ(msg.id, 1u);
    PL_ThreadClose(thread);  // the post finishes once there is room
    EXPECT_TRUE(poster.done.load());

    for (uint32_t id = 2; id <= 33; ++id) {
        ASSERT_TRUE(UT_MSGQ_TryRead(m_queue, &msg));
        EXPECT_EQ(msg.id, id);
    }
    EXPECT_FALSE(UT_MSGQ_TryRead(m_queue, &msg));
}

// Many posters against one waiting reader, through a queue that is full most
// of the time: every message arrives once and each poster's messages keep
// their order.
TEST_F(UtMsgq, ManyPostersOneReaderLoseNothing)
{
    constexpr uint32_t kPosters = 6;
    constexpr uint32_t kEach = 3000;
    Poster posters[kPosters] = {};
    PL_HTHREAD threads[kPosters] = {};
    for (uint32_t p = 0; p < kPosters; ++p) {
        posters[p].queue = m_queue;
        // The id carries both poster and sequence: 300017 is message 17 of poster 3. This holds
        // while kEach stays below 100000.
        posters[p].firstId = p * 100000;
        posters[p].count = kEach;
        ASSERT_EQ(PL_ThreadCreate(&threads[p], PostAll, &posters[p], PL_THREAD_CLASS_NORMAL), 1);
    }
    std::vector<uint32_t> next(kPosters, 0);
    // Reads exactly 18000 messages. A lost one breaks its poster's sequence or leaves the last
    // read waiting, and a surplus one shows up in the TryRead after the loop.
    for (uint32_t received = 0; received < kPosters * kEach; ++received) {
        UT_MSG msg{};
        ASSERT_EQ(UT_MSGQ_Read(m_queue, &msg, 1), QM_ERR_OK);
        const uint32_t poster = msg.id / 100000;
        ASSERT_LT(poster, kPosters);
        ASSERT_EQ(msg.id % 100000, next[poster]);
        ++next[poster];
    }
    for (PL_HTHREAD thread : threads) PL_ThreadClose(thread);
    UT_MSG msg{};
    EXPECT_FALSE(UT_MSGQ_TryRead(m_queue, &msg));
}

struct Poller {
    UT_MSGQ* queue;
    PL_HSEM looked;
    UT_MSG got{};
};

// Polls once, tells it looked, then waits for work until a message comes.
uint32_t PollUntilAMessage(void* context)
{
    auto* poller = static_cast<Poller*>(context);
    bool have = UT_MSGQ_TryRead(poller->queue, &poller->got);
    PL_SemSignal(poller->looked);
    while (!have) {
        PL_WaitForWork(600000);  // a lost wake-up fails the test by time-out
        have = UT_MSGQ_TryRead(poller->queue, &poller->got);
    }
    return 0;
}

TEST_F(UtMsgq, APostWakesAPollingReaderThatWaitsForWork)
{
    Poller poller{m_queue, nullptr};
    ASSERT_EQ(PL_SemCreate(&poller.looked, 0), 1);
    PL_HTHREAD thread = nullptr;
    ASSERT_EQ(PL_ThreadCreate(&thread, PollUntilAMessage, &poller, PL_THREAD_CLASS_NORMAL), 1);
    // Posting only after the first look makes sure that look found an empty queue, so the message
    // has to be picked up in the waiting loop.
    ASSERT_EQ(PL_SemWait(poller.looked), 1);
    ASSERT_EQ(Post(m_queue, 42), QM_ERR_OK);
    EXPECT_EQ(PL_ThreadClose(thread), 1);
    EXPECT_EQ(poller.got.id, 42u);
    PL_SemDelete(poller.looked);
}

}  // namespace
