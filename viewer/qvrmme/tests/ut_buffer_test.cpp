/*
 * Checks the memory pool and the node buffer built on it against exact byte counts, return codes
 * and orderings. The pool tests make their own pools and work out from the 12-byte block header
 * what must fit, split or merge. The buffer tests take a free node, fill it, insert it as filled,
 * take it out again and give it back, a cycle that returns both the node and its bytes. The last
 * test runs that cycle from two threads that share one buffer and rebuild the expected sizes and
 * bytes from the sample number.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "PL_Thread.h"

#include "QVRMME_Types.h"
#include "UT_BUFFER.h"

namespace {

// Holds one pool per test. A test that deletes the pool itself must set m_pool back to null, or
// TearDown would delete it a second time. CreationArguments never calls Make, so there TearDown
// passes null to the delete function.
class UtMemPool : public ::testing::Test {
protected:
    void TearDown() override { UT_MEM_POOL_Delete(m_pool); }
    void Make(uint32_t bytes, uint32_t smallest = 0) { ASSERT_EQ(UT_MEM_POOL_Create(&m_pool, bytes, smallest), QM_ERR_OK); }
    UT_MEM_POOL* m_pool = nullptr;
};

TEST_F(UtMemPool, CreationArguments)
{
    UT_MEM_POOL* pool = nullptr;
    EXPECT_EQ(UT_MEM_POOL_Create(nullptr, 1000, 0), QM_ERR_INVALID_ARG);
    EXPECT_EQ(UT_MEM_POOL_Create(&pool, 0, 0), QM_ERR_INVALID_ARG);
    EXPECT_EQ(UT_MEM_POOL_Create(&pool, 107, 96), QM_ERR_INVALID_ARG);  // below smallest + 12
    // 108 is exactly 96 + 12, so the pool holds one block whose payload is the 96 bytes requested
    // next.
    ASSERT_EQ(UT_MEM_POOL_Create(&pool, 108, 96), QM_ERR_OK);
    EXPECT_NE(UT_MEM_POOL_Alloc(pool, 96), nullptr);
    UT_MEM_POOL_Delete(pool);
}

// One 1000-byte pool: a single free block of 988 bytes behind its header.
struct SplitCase {
    uint32_t request;
    bool granted;
    uint32_t usedAfter;      // the whole block is handed out when the rest is 12 or less
    uint32_t freeBlocksAfter;
    uint32_t largestLeft;    // biggest request that still fits
};

// A split costs 12 bytes for the new header. A request for 500 leaves 988 - 500 = 488, of which
// 476 can be handed out; a request for 1 leaves 987 - 12 = 975. A rest of 12 would give a block
// without payload, so it goes to the caller and is counted as used.
TEST_F(UtMemPool, FirstFitSplitsOnlyWhenTheRestHoldsAHeaderAndAByte)
{
    const SplitCase cases[] = {
        {989, false, 0, 1, 988},
        {988, true, 988, 0, 0},
        {976, true, 988, 0, 0},  // remainder 12
        {975, true, 975, 1, 1},  // remainder 13: a 1-byte free block
        {500, true, 500, 1, 476},
        {1, true, 1, 1, 975},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.request);
        // Each case needs a fresh pool, since the used bytes and free block count are totals for
        // the whole pool.
        Make(1000);
        uint8_t* payload = UT_MEM_POOL_Alloc(m_pool, c.request);
        EXPECT_EQ(payload != nullptr, c.granted);
        EXPECT_EQ(UT_MEM_POOL_GetUsedBytes(m_pool), c.usedAfter);
        EXPECT_EQ(UT_MEM_POOL_GetFreeBlockCount(m_pool), c.freeBlocksAfter);
        // Zero stands for no free block at all. Otherwise the request one byte too large comes
        // first, because the fitting one takes the block and would make any later refusal
        // meaningless.
        if (c.largestLeft) {
            EXPECT_EQ(UT_MEM_POOL_Alloc(m_pool, c.largestLeft + 1), nullptr);
            EXPECT_NE(UT_MEM_POOL_Alloc(m_pool, c.largestLeft), nullptr);
        }
        EXPECT_EQ(UT_MEM_POOL_Alloc(m_pool, 1), nullptr);
        UT_MEM_POOL_Delete(m_pool);
        m_pool = nullptr;
    }
}

TEST_F(UtMemPool, FreeingInAnyOrderMergesBackToOneBlock)
{
    // The fixed seed gives the same sequence of sizes on every run, so a failing round can be
    // repeated.
    std::mt19937 random(7);
    for (int round = 0; round < 50; ++round) {
        Make(4096);
        std::vector<uint8_t*> blocks;
        // Allocates blocks of random size until the first refusal, drawing a new size after each
        // success. A block takes at most 200 + 12 bytes from the pool when it is split off, so far
        // more than the ten required below fit into 4096.
        for (uint32_t size = 1 + random() % 200; uint8_t* payload = UT_MEM_POOL_Alloc(m_pool, size);
             size = 1 + random() % 200) {
            // Writes the full requested length, so a payload reaching into its neighbour would
            // damage that block's header and show up in the frees below.
            std::fill_n(payload, size, uint8_t(round));
            blocks.push_back(payload);
        }
        ASSERT_GT(blocks.size(), 10u);
        std::shuffle(blocks.begin(), blocks.end(), random);
        // The shuffled order frees blocks whose neighbours are both in use, both free, or one of
        // each, so merging has to work in both directions.
        for (uint8_t* payload : blocks) EXPECT_EQ(UT_MEM_POOL_Free(m_pool, payload), QM_ERR_OK);
        EXPECT_EQ(UT_MEM_POOL_GetUsedBytes(m_pool), 0u);
        EXPECT_EQ(UT_MEM_POOL_GetFreeBlockCount(m_pool), 1u);
        // 4084 bytes fit only if every header between the former blocks has been absorbed again.
        EXPECT_NE(UT_MEM_POOL_Alloc(m_pool, 4096 - 12), nullptr);
        UT_MEM_POOL_Delete(m_pool);
        m_pool = nullptr;
    }
}

TEST_F(UtMemPool, ForeignAndRepeatedFreesAreIgnored)
{
    Make(1000);
    uint8_t* a = UT_MEM_POOL_Alloc(m_pool, 100);
    uint8_t* b = UT_MEM_POOL_Alloc(m_pool, 100);
    uint8_t outside[16];
    EXPECT_EQ(UT_MEM_POOL_Free(m_pool, nullptr), QM_ERR_OK);
    EXPECT_EQ(UT_MEM_POOL_Free(m_pool, outside), QM_ERR_OK);
    EXPECT_EQ(UT_MEM_POOL_Free(m_pool, a + 1), QM_ERR_OK);  // inside the pool, not a block
    EXPECT_EQ(UT_MEM_POOL_GetUsedBytes(m_pool), 200u);
    UT_MEM_POOL_Free(m_pool, a);
    // The second free must not subtract the 100 bytes again: the count stays at 100, not 0.
    UT_MEM_POOL_Free(m_pool, a);
    EXPECT_EQ(UT_MEM_POOL_GetUsedBytes(m_pool), 100u);
    EXPECT_EQ(UT_MEM_POOL_GetFillPercent(m_pool), 10u);
    UT_MEM_POOL_Free(m_pool, b);
    EXPECT_EQ(UT_MEM_POOL_GetFreeBlockCount(m_pool), 1u);
}

TEST_F(UtMemPool, FifoReuseOfFrameSizedBlocksNeverFragments)
{
    // The decoded-video pattern: five frames of room, frames given back in
    // the order they were taken.
    constexpr uint32_t kFrame = 720 * 480 * 3 / 2;
    // Room for exactly five frames of 518400 bytes with their headers, and not a byte more. Any
    // fragment left behind would make a later frame fail.
    Make(5 * (kFrame + 12));
    std::vector<uint8_t*> held;
    for (int i = 0; i < 1000; ++i) {
        uint8_t* frame = UT_MEM_POOL_Alloc(m_pool, kFrame);
        // Refused from the sixth frame on. Freeing the oldest leaves one hole of exactly a frame,
        // which the repeated request must fill.
        if (!frame) {
            ASSERT_EQ(held.size(), 5u) << i;
            UT_MEM_POOL_Free(m_pool, held.front());
            held.erase(held.begin());
            frame = UT_MEM_POOL_Alloc(m_pool, kFrame);
        }
        ASSERT_NE(frame, nullptr) << i;
        held.push_back(frame);
    }
    for (uint8_t* frame : held) UT_MEM_POOL_Free(m_pool, frame);
    EXPECT_EQ(UT_MEM_POOL_GetFreeBlockCount(m_pool), 1u);
}

class UtBuffer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(UT_BUFFER_Create(&m_buffer, 4, 1000, 0, UT_BUFFER_OrderBefore), QM_ERR_OK); }
    void TearDown() override { UT_BUFFER_Delete(m_buffer); }

    // Takes a node, stamps it and queues it as filled. A nonzero sorted places it by order, 0
    // appends it at the end. EXPECT with an explicit return is used because gtest's ASSERT macros
    // only work in functions returning void.
    UT_BUFFER_NODE* Filled(uint32_t size, uint64_t order, uint8_t sorted = 0)
    {
        UT_BUFFER_NODE* node = UT_BUFFER_GetFreeNode(m_buffer, size);
        EXPECT_NE(node, nullptr);
        if (!node) return nullptr;
        node->order = order;
        node->timestamp = order * 10;
        EXPECT_EQ(UT_BUFFER_InsertAllocNode(m_buffer, node, sorted), QM_ERR_OK);
        return node;
    }

    // Empties the filled list from the front. The order is read before the node is given back,
    // since from then on the node belongs to the buffer again.
    std::vector<uint64_t> DrainOrders()
    {
        std::vector<uint64_t> orders;
        while (UT_BUFFER_NODE* node = UT_BUFFER_GetAllocNode(m_buffer)) {
            orders.push_back(node->order);
            UT_BUFFER_InsertFreeNode(m_buffer, node);
        }
        return orders;
    }

    UT_BUFFER* m_buffer = nullptr;
};

TEST_F(UtBuffer, FreeNodeRequestsAndArguments)
{
    EXPECT_EQ(UT_BUFFER_Create(nullptr, 4, 1000, 0, nullptr), QM_ERR_INVALID_ARG);
    UT_BUFFER* bad = nullptr;
    EXPECT_EQ(UT_BUFFER_Create(&bad, 4, 10, 0, nullptr), QM_ERR_INVALID_ARG);  // pool too small
    EXPECT_EQ(UT_BUFFER_GetFreeNode(m_buffer, 0), nullptr);
    EXPECT_EQ(UT_BUFFER_GetFreeNode(m_buffer, 989), nullptr);  // larger than any block
    UT_BUFFER_NODE* node = UT_BUFFER_GetFreeNode(m_buffer, 100);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->size, 100u);
    EXPECT_EQ(node->flags, 0u);
    EXPECT_EQ(UT_BUFFER_InsertFreeNode(nullptr, node), QM_ERR_INVALID_ARG);
    EXPECT_EQ(UT_BUFFER_InsertAllocNode(m_buffer, nullptr, 0), QM_ERR_INVALID_ARG);
    // A node that the buffer did not create is refused with an error, unlike a foreign pointer
    // given to the pool, which is ignored with OK.
    UT_BUFFER_NODE stranger{};
    EXPECT_EQ(UT_BUFFER_InsertFreeNode(m_buffer, &stranger), QM_ERR_INVALID_ARG);
    EXPECT_EQ(UT_BUFFER_InsertFreeNode(m_buffer, node), QM_ERR_OK);
    // Giving the node back also returns its payload to the pool, so size and pData are cleared and
    // the data must not be used any more.
    EXPECT_EQ(node->size, 0u);
    EXPECT_EQ(node->pData, nullptr);
    // Giving a node back twice would link it twice: refused.
    EXPECT_EQ(UT_BUFFER_InsertFreeNode(m_buffer, node), QM_ERR_INVALID_STATE);
    EXPECT_EQ(UT_BUFFER_InsertAllocNode(m_buffer, node, 0), QM_ERR_INVALID_STATE);
}

TEST_F(UtBuffer, RunsOutOfNodesBeforeThePoolAndReusesThemFifo)
{
    UT_BUFFER_NODE* nodes[4];
    for (auto& node : nodes) {
        node = UT_BUFFER_GetFreeNode(m_buffer, 10);
        // Marks the node so that the check of flags after its reuse has something stale to find.
        node->flags = UT_NODE_LAST;
    }
    EXPECT_EQ(UT_BUFFER_GetFreeNode(m_buffer, 10), nullptr);
    EXPECT_EQ(UT_BUFFER_InsertFreeNode(m_buffer, nodes[2]), QM_ERR_OK);
    UT_BUFFER_NODE* again = UT_BUFFER_GetFreeNode(m_buffer, 20);
    EXPECT_EQ(again, nodes[2]);  // the node given back last is first out
    EXPECT_EQ(again->flags, 0u);  // nothing stale from its last use
}

TEST_F(UtBuffer, SortedInsertKeepsArrivalOrderOfEqualKeys)
{
    UT_BUFFER_NODE* first4 = nullptr;
    // The list grows as 5, then 3 5, then 3 4 5, and the second 4 goes behind the first.
    for (uint64_t order : {5, 3, 4, 4}) {
        UT_BUFFER_NODE* node = Filled(10, order, 1);
        if (order == 4 && !first4) first4 = node;
    }
    UT_BUFFER_NODE* head = UT_BUFFER_GetAllocNode(m_buffer);
    EXPECT_EQ(head->order, 3u);
    UT_BUFFER_InsertFreeNode(m_buffer, head);
    // Compared by address, as both nodes have order 4 and only the pointer tells which arrived
    // first.
    EXPECT_EQ(UT_BUFFER_PeekAllocNode(m_buffer), first4);
    EXPECT_EQ(DrainOrders(), (std::vector<uint64_t>{4, 4, 5}));

    for (uint64_t order : {1, 2}) Filled(10, order);
    Filled(10, 0, 1);  // put back in front of the others
    EXPECT_EQ(DrainOrders(), (std::vector<uint64_t>{0, 1, 2}));
    EXPECT_TRUE(UT_BUFFER_IsEmptyAllocNode(m_buffer));
}

// The consumer looks ahead through the filled nodes, oldest first, as far
// as it needs; the nodes stay where they are.
TEST_F(UtBuffer, FindShowsTheFilledNodesOldestFirstUntilOneIsFound)
{
    std::vector<uint64_t> seen;
    struct Look {
        std::vector<uint64_t>* seen;
        uint64_t wanted;
    };
    // Returning true ends the search. The lambda captures nothing so that it can serve as a plain
    // function pointer; its state travels through user.
    auto visit = [](const UT_BUFFER_NODE* node, void* user) {
        auto* look = static_cast<Look*>(user);
        look->seen->push_back(node->order);
        return node->order == look->wanted;
    };
    Look look{&seen, 2};
    EXPECT_FALSE(UT_BUFFER_FindAllocNode(m_buffer, visit, &look));  // nothing filled
    EXPECT_TRUE(seen.empty());
    for (uint64_t order : {1, 2, 3}) Filled(10, order);
    EXPECT_TRUE(UT_BUFFER_FindAllocNode(m_buffer, visit, &look));
    EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2}));
    seen.clear();
    look.wanted = 9;
    EXPECT_FALSE(UT_BUFFER_FindAllocNode(m_buffer, visit, &look));
    EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_FALSE(UT_BUFFER_FindAllocNode(nullptr, visit, &look));
    EXPECT_FALSE(UT_BUFFER_FindAllocNode(m_buffer, nullptr, &look));
    EXPECT_EQ(DrainOrders(), (std::vector<uint64_t>{1, 2, 3}));
}

TEST_F(UtBuffer, FillPercentCountsHandedOutBytes)
{
    EXPECT_EQ(UT_BUFFER_GetFillPercent(m_buffer), 0u);
    Filled(333, 1);
    // Only payload bytes count: 333 of 1000 gives 33, whereas with the 12-byte header it would be
    // 34. The result is rounded down.
    EXPECT_EQ(UT_BUFFER_GetFillPercent(m_buffer), 33u);
    Filled(300, 2);
    EXPECT_EQ(UT_BUFFER_GetFillPercent(m_buffer), 63u);
    DrainOrders();
    EXPECT_EQ(UT_BUFFER_GetFillPercent(m_buffer), 0u);
}

TEST_F(UtBuffer, ResetLeavesHeldNodesWithTheirHolder)
{
    Filled(100, 1);
    Filled(100, 2);
    UT_BUFFER_NODE* shown = UT_BUFFER_GetAllocNode(m_buffer);  // held, as the frame on screen
    shown->pData[0] = 0x5A;
    Filled(100, 3);
    ASSERT_TRUE(UT_BUFFER_Reset(m_buffer));
    EXPECT_TRUE(UT_BUFFER_IsEmptyAllocNode(m_buffer));
    EXPECT_EQ(UT_BUFFER_GetFillPercent(m_buffer), 10u);  // only the held frame's bytes
    EXPECT_EQ(shown->order, 1u);
    EXPECT_EQ(shown->pData[0], 0x5A);

    // Three free nodes and the rest of the pool are there for new samples.
    for (int i = 0; i < 3; ++i) ASSERT_NE(UT_BUFFER_GetFreeNode(m_buffer, 250), nullptr);
    // The fourth node is still held as shown. Bytes are not what is lacking: 850 handed out plus
    // four headers leave 102.
    EXPECT_EQ(UT_BUFFER_GetFreeNode(m_buffer, 1), nullptr);
    EXPECT_EQ(UT_BUFFER_Config(m_buffer, 8, 2000, 0, nullptr), QM_ERR_INVALID_STATE);  // nodes are held

    EXPECT_EQ(UT_BUFFER_InsertFreeNode(m_buffer, shown), QM_ERR_OK);
    EXPECT_FALSE(UT_BUFFER_Reset(nullptr));
}

TEST_F(UtBuffer, ConfigRebuildsNodesAndPool)
{
    Filled(100, 1);
    ASSERT_TRUE(UT_BUFFER_Reset(m_buffer));
    ASSERT_EQ(UT_BUFFER_Config(m_buffer, 6, 5000, 0, nullptr), QM_ERR_OK);
    // Six blocks of 800 + 12 take 4872 of the 5000 bytes, so the nodes run out before the pool,
    // and 4800 handed out bytes make 96 percent.
    for (uint64_t order = 0; order < 6; ++order) Filled(800, order);
    EXPECT_EQ(UT_BUFFER_GetFreeNode(m_buffer, 1), nullptr);
    EXPECT_EQ(UT_BUFFER_GetFillPercent(m_buffer), 96u);
    EXPECT_EQ(DrainOrders().size(), 6u);
    EXPECT_EQ(UT_BUFFER_Config(m_buffer, 6, 5, 0, nullptr), QM_ERR_INVALID_ARG);
}

}  // namespace

namespace {

struct Pipe {
    UT_BUFFER* buffer;
    uint32_t count;
    bool waitForWork;  // else spin
};

// A side that found nothing to do: waits to be woken (a lost wake-up
// fails the test by time-out) or spins.
void AwaitWork(const Pipe& pipe)
{
    // Both callers try again after this returns, so being woken without work does no harm.
    if (pipe.waitForWork) PL_WaitForWork(600000);
    else std::this_thread::yield();
}

uint32_t Produce(void* context)
{
    auto* pipe = static_cast<Pipe*>(context);
    // i advances only after a sample is handed over, so a full buffer leads to another try with
    // the same sample.
    for (uint32_t i = 0; i < pipe->count;) {
        const uint32_t size = 1 + (i * 37) % 700;
        UT_BUFFER_NODE* node = UT_BUFFER_GetFreeNode(pipe->buffer, size);
        if (!node) {  // full: try again
            AwaitWork(*pipe);
            continue;
        }
        for (uint32_t b = 0; b < size; ++b) node->pData[b] = uint8_t(i + b);
        node->order = i;
        node->timestamp = i;
        // The node must be complete before this call, since the consumer may take it and give it
        // back at once.
        UT_BUFFER_InsertAllocNode(pipe->buffer, node, 0);
        ++i;
    }
    return 0;
}

// A producer and a consumer thread through a small buffer: every sample
// arrives once, in order, with its bytes intact, also when each side waits
// to be woken by the other instead of spinning.
TEST(UtBufferThreads, ProducerAndConsumerHandOverEverySampleIntact)
{
    for (const bool waitForWork : {false, true}) {
        SCOPED_TRACE(waitForWork ? "waiting for work" : "spinning");
        Pipe pipe{nullptr, 20000, waitForWork};
        // Small enough to fill up by bytes as well as by nodes: samples 14 to 18 need 2965 bytes
        // plus 60 for headers, more than 3000, although they use only five of the eight nodes.
        ASSERT_EQ(UT_BUFFER_Create(&pipe.buffer, 8, 3000, 0, UT_BUFFER_OrderBefore), QM_ERR_OK);
        PL_HTHREAD producer = nullptr;
        ASSERT_EQ(PL_ThreadCreate(&producer, Produce, &pipe, PL_THREAD_CLASS_NORMAL), 1);
        for (uint32_t expected = 0; expected < pipe.count;) {
            UT_BUFFER_NODE* node = UT_BUFFER_GetAllocNode(pipe.buffer);
            if (!node) {
                AwaitWork(pipe);
                continue;
            }
            ASSERT_EQ(node->order, expected);
            ASSERT_EQ(node->size, 1 + (expected * 37) % 700);
            for (uint32_t b = 0; b < node->size; ++b) ASSERT_EQ(node->pData[b], uint8_t(expected + b));
            ASSERT_EQ(UT_BUFFER_InsertFreeNode(pipe.buffer, node), QM_ERR_OK);
            ++expected;
        }
        // The producer works on the buffer through pipe, so its thread is closed before the buffer
        // is deleted.
        PL_ThreadClose(producer);
        EXPECT_EQ(UT_BUFFER_GetFillPercent(pipe.buffer), 0u);
        UT_BUFFER_Delete(pipe.buffer);
    }
}

}  // namespace
