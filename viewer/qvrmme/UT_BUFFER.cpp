/*
 * Passes samples between producer and consumer threads through a fixed set of nodes whose payloads
 * come from one preallocated memory pool. A producer takes a free node with its payload, fills it
 * outside the lock and inserts it into the filled list; a consumer takes it from there and later
 * gives it back, which frees the payload. In between the node is in neither list and belongs to
 * the thread that holds it. A thread that asks for a node and finds none gets null and is put on a
 * wake list. The pool has no lock of its own and relies on the buffer's mutex.
 */
#include "UT_BUFFER.h"

#include <cstring>

#include "PL_File.h"
#include "PL_Thread.h"
#include "QVRMME_Types.h"

// ---- memory pool ----
//
// Every block in the pool's memory starts with a 12-byte header: u32 payload
// size, u32 offset of the previous and of the next block in its list. Offsets
// count from the start of the pool's memory, so the header keeps its size on
// any machine.

namespace {

// Offset 0 is a real block, the first in the pool, so the end of a list needs a value that no
// block can have.
constexpr uint32_t kNil = 0xFFFFFFFFu;
constexpr uint32_t kHeader = UT_POOL_HEADER_BYTES;

struct BlockList {
    uint32_t head = kNil;
    uint32_t tail = kNil;
};

}  // namespace

struct UT_MEM_POOL {
    uint8_t* block;
    uint32_t blockSize;
    uint32_t smallestRequest;
    // Counts the payload sizes of the allocated blocks without their headers, so the fill
    // percentage stays below 100 even when nothing more can be allocated.
    uint32_t usedBytes;
    BlockList freeBlocks;
    BlockList allocBlocks;
};

namespace {

// ReadHeader and WriteHeader copy kHeader bytes of this struct, so its size must stay equal to
// UT_POOL_HEADER_BYTES.
struct BlockHeader {
    uint32_t size;
    uint32_t prev;
    uint32_t next;
};

BlockHeader ReadHeader(const UT_MEM_POOL* pool, uint32_t offset)
{
    BlockHeader header;
    std::memcpy(&header, pool->block + offset, kHeader);  // headers are not aligned
    return header;
}

void WriteHeader(UT_MEM_POOL* pool, uint32_t offset, const BlockHeader& header)
{
    std::memcpy(pool->block + offset, &header, kHeader);
}

void SetSize(UT_MEM_POOL* pool, uint32_t offset, uint32_t size)
{
    BlockHeader header = ReadHeader(pool, offset);
    header.size = size;
    WriteHeader(pool, offset, header);
}

void SetLinks(UT_MEM_POOL* pool, uint32_t offset, uint32_t prev, uint32_t next)
{
    BlockHeader header = ReadHeader(pool, offset);
    header.prev = prev;
    header.next = next;
    WriteHeader(pool, offset, header);
}

void SetNext(UT_MEM_POOL* pool, uint32_t offset, uint32_t next)
{
    BlockHeader header = ReadHeader(pool, offset);
    header.next = next;
    WriteHeader(pool, offset, header);
}

void SetPrev(UT_MEM_POOL* pool, uint32_t offset, uint32_t prev)
{
    BlockHeader header = ReadHeader(pool, offset);
    header.prev = prev;
    WriteHeader(pool, offset, header);
}

// Overwrites both links of the block, so it must not be in a list at this point. Its size is left
// alone.
void Append(UT_MEM_POOL* pool, BlockList& list, uint32_t offset)
{
    SetLinks(pool, offset, list.tail, kNil);
    if (list.tail == kNil)
        list.head = offset;
    else
        SetNext(pool, list.tail, offset);
    list.tail = offset;
}

// The block must be in the given list, since its own links decide which neighbours, head or tail
// are changed. Those links stay stale in its header until the next Append.
void Unlink(UT_MEM_POOL* pool, BlockList& list, uint32_t offset)
{
    const BlockHeader header = ReadHeader(pool, offset);
    if (header.prev == kNil)
        list.head = header.next;
    else
        SetNext(pool, header.prev, header.next);
    if (header.next == kNil)
        list.tail = header.prev;
    else
        SetPrev(pool, header.next, header.prev);
}

uint32_t BlockEnd(const UT_MEM_POOL* pool, uint32_t offset)
{
    return offset + kHeader + ReadHeader(pool, offset).size;
}

// Joins the free block with its free neighbours so that no two free blocks
// ever touch. One walk of the free list finds both: at most one free block
// ends where this one starts and at most one starts where it ends.
void Merge(UT_MEM_POOL* pool, uint32_t offset)
{
    // A block at 100 with size 40 ends at 100 + 12 + 40 = 152. A free block at 60 with size 28
    // ends at 100 and becomes lower; a free block at 152 becomes upper.
    const uint32_t end = BlockEnd(pool, offset);
    uint32_t lower = kNil;
    uint32_t upper = kNil;
    for (uint32_t other = pool->freeBlocks.head; other != kNil;) {
        const BlockHeader header = ReadHeader(pool, other);
        if (other + kHeader + header.size == offset) lower = other;
        if (other == end) upper = other;
        other = header.next;
    }
    if (upper != kNil) {
        // The upper block's header turns into payload as well: sizes 40 and 20 join to 40 + 12 +
        // 20 = 72.
        SetSize(pool, offset, ReadHeader(pool, offset).size + kHeader + ReadHeader(pool, upper).size);
        Unlink(pool, pool->freeBlocks, upper);
    }
    // This comes second so that the size read at offset already includes the upper block. The
    // lower block survives and offset disappears from the list: 28 + 12 + 72 = 112.
    if (lower != kNil) {
        SetSize(pool, lower, ReadHeader(pool, lower).size + kHeader + ReadHeader(pool, offset).size);
        Unlink(pool, pool->freeBlocks, offset);
    }
}

void AddFreeBlock(UT_MEM_POOL* pool, uint32_t offset, uint32_t size)
{
    SetSize(pool, offset, size);
    // The block has to be in the free list before Merge runs, because Merge unlinks it again when
    // a lower neighbour absorbs it.
    Append(pool, pool->freeBlocks, offset);
    Merge(pool, offset);
}

// Compares offsets only and never reads a header at the offset it is given, which may lie in the
// middle of some payload. The cost grows with the number of allocated blocks.
bool IsAllocated(const UT_MEM_POOL* pool, uint32_t offset)
{
    for (uint32_t block = pool->allocBlocks.head; block != kNil; block = ReadHeader(pool, block).next)
        if (block == offset) return true;
    return false;
}

}  // namespace

uint32_t UT_MEM_POOL_Create(UT_MEM_POOL** outPool, uint32_t bytes, uint32_t smallestRequest)
{
    // The sum is formed in 64 bits because a smallestRequest near the 32-bit limit would wrap and
    // pass the test.
    if (!outPool || bytes == 0 || uint64_t(bytes) < uint64_t(smallestRequest) + kHeader) return QM_ERR_INVALID_ARG;
    auto* pool = static_cast<UT_MEM_POOL*>(PL_MemAlloc(sizeof(UT_MEM_POOL)));
    if (!pool) return QM_ERR_NO_MEMORY;
    PL_MemSet(pool, 0, sizeof(*pool));
    pool->block = static_cast<uint8_t*>(PL_MemAlloc(bytes));
    if (!pool->block) {
        PL_MemFree(pool);
        return QM_ERR_NO_MEMORY;
    }
    pool->blockSize = bytes;
    pool->smallestRequest = smallestRequest;
    pool->freeBlocks = BlockList{};
    pool->allocBlocks = BlockList{};
    // The pool starts as a single free block: 1000 bytes give one payload of 988.
    AddFreeBlock(pool, 0, bytes - kHeader);
    *outPool = pool;
    return QM_ERR_OK;
}

void UT_MEM_POOL_Delete(UT_MEM_POOL* pool)
{
    if (!pool) return;
    PL_MemFree(pool->block);
    PL_MemFree(pool);
}

// First fit: takes the first free block in list order that is large enough, not the best match.
// Sizes are not rounded, so callers cannot count on any alignment of the payload.
uint8_t* UT_MEM_POOL_Alloc(UT_MEM_POOL* pool, uint32_t size)
{
    if (!pool || size == 0) return nullptr;
    uint32_t offset = pool->freeBlocks.head;
    while (offset != kNil && ReadHeader(pool, offset).size < size) offset = ReadHeader(pool, offset).next;
    if (offset == kNil) return nullptr;

    // Must come before the remainder is added below: Merge would otherwise find this block in the
    // free list and join the remainder straight back to it.
    Unlink(pool, pool->freeBlocks, offset);
    // From a block of 100, a request for 80 leaves 20, which becomes a free block with a payload
    // of 8. A request for 90 leaves 10, so the block is handed out whole.
    const uint32_t remainder = ReadHeader(pool, offset).size - size;
    // A remainder too small to hold a header and one byte stays with the block.
    if (remainder > kHeader) SetSize(pool, offset, size);
    Append(pool, pool->allocBlocks, offset);
    // Reads the size back from the header, which may be larger than the request, so that it
    // matches what UT_MEM_POOL_Free subtracts later.
    pool->usedBytes += ReadHeader(pool, offset).size;
    if (remainder > kHeader) AddFreeBlock(pool, offset + kHeader + size, remainder - kHeader);
    return pool->block + offset + kHeader;
}

uint32_t UT_MEM_POOL_Free(UT_MEM_POOL* pool, uint8_t* payload)
{
    // Null and pointers outside the pool are ignored with a success code. The lower bound also
    // keeps the subtraction of kHeader below from wrapping.
    if (!pool || !payload || payload < pool->block + kHeader || payload >= pool->block + pool->blockSize)
        return QM_ERR_OK;
    const uint32_t offset = uint32_t(payload - pool->block) - kHeader;
    // A pointer that is not a handed-out block (or one freed twice) would
    // corrupt the lists: it is ignored.
    if (!IsAllocated(pool, offset)) return QM_ERR_OK;
    Unlink(pool, pool->allocBlocks, offset);
    const uint32_t size = ReadHeader(pool, offset).size;
    pool->usedBytes -= size;
    AddFreeBlock(pool, offset, size);
    return QM_ERR_OK;
}

uint32_t UT_MEM_POOL_GetUsedBytes(const UT_MEM_POOL* pool)
{
    return pool ? pool->usedBytes : 0;
}

// Touching free blocks are joined, so this is the number of separate gaps: 1 in a new pool, more
// as it fragments.
uint32_t UT_MEM_POOL_GetFreeBlockCount(const UT_MEM_POOL* pool)
{
    uint32_t count = 0;
    for (uint32_t offset = pool ? pool->freeBlocks.head : kNil; offset != kNil; offset = ReadHeader(pool, offset).next)
        ++count;
    return count;
}

uint32_t UT_MEM_POOL_GetFillPercent(const UT_MEM_POOL* pool)
{
    // In 32 bits the product would overflow from about 43 million used bytes on.
    return pool ? uint32_t(uint64_t(pool->usedBytes) * 100 / pool->blockSize) : 0;
}

// ---- sample buffer ----

namespace {

// kHeld is 0, so a node cleared with ClearNode counts as held until its list field is set again.
enum : uint32_t { kHeld = 0, kInFree = 1, kInFilled = 2 };

struct NodeList {
    UT_BUFFER_NODE* head = nullptr;
    UT_BUFFER_NODE* tail = nullptr;
};

}  // namespace

// The mutex guards the pool, the nodes' list membership and both wake lists. The contents of a
// held node are left to the thread that holds it.
struct UT_BUFFER {
    UT_MEM_POOL* pool;
    UT_BUFFER_NODE* nodes;
    uint32_t nodeCount;
    NodeList freeNodes;
    NodeList filledNodes;
    UT_BUFFER_ORDER_FN order;
    PL_HMUTEX mutex;
    PL_WAKE_LIST dataWaiters;  // found no filled node
    PL_WAKE_LIST roomWaiters;  // found no free node or pool room
};

namespace {

class BufferLock {
public:
    explicit BufferLock(UT_BUFFER* buffer) : m_mutex(buffer->mutex) { PL_MutexLock(m_mutex); }
    ~BufferLock() { PL_MutexUnLock(m_mutex); }
    BufferLock(const BufferLock&) = delete;
    BufferLock& operator=(const BufferLock&) = delete;

private:
    PL_HMUTEX m_mutex;
};

// A null after inserts at the head. The caller sets node->list itself, because this function does
// not know which list it was given.
void InsertAfter(NodeList& list, UT_BUFFER_NODE* after, UT_BUFFER_NODE* node)
{
    node->prev = after;
    node->next = after ? after->next : list.head;
    if (node->next)
        node->next->prev = node;
    else
        list.tail = node;
    if (after)
        after->next = node;
    else
        list.head = node;
}

void Remove(NodeList& list, UT_BUFFER_NODE* node)
{
    if (node->prev)
        node->prev->next = node->next;
    else
        list.head = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        list.tail = node->prev;
    node->prev = node->next = nullptr;
    // From here on the node belongs to the caller, and only a held node is accepted back by the
    // insert functions.
    node->list = kHeld;
}

void ClearNode(UT_BUFFER_NODE* node)
{
    PL_MemSet(node, 0, sizeof(*node));
}

// Clears the nodes that no thread holds and links them into the free list
// in array order.
void RelinkUnheldNodes(UT_BUFFER* buffer)
{
    buffer->freeNodes = NodeList{};
    buffer->filledNodes = NodeList{};
    for (uint32_t i = 0; i < buffer->nodeCount; ++i) {
        UT_BUFFER_NODE* node = &buffer->nodes[i];
        // A held node keeps its payload and contents; its holder returns it later through one of
        // the insert functions.
        if (node->list == kHeld) continue;
        ClearNode(node);
        InsertAfter(buffer->freeNodes, buffer->freeNodes.tail, node);
        node->list = kInFree;
    }
}

bool AnyNodeHeld(const UT_BUFFER* buffer)
{
    for (uint32_t i = 0; i < buffer->nodeCount; ++i)
        if (buffer->nodes[i].list == kHeld) return true;
    return false;
}

// Makes the node array and pool; on failure nothing is kept.
uint32_t MakeStorage(uint32_t nodeCount, uint32_t poolBytes, uint32_t smallestRequest, UT_BUFFER_NODE** outNodes,
                     UT_MEM_POOL** outPool)
{
    if (nodeCount == 0) return QM_ERR_INVALID_ARG;
    auto* nodes = static_cast<UT_BUFFER_NODE*>(PL_MemAlloc(uint32_t(sizeof(UT_BUFFER_NODE)) * nodeCount));
    if (!nodes) return QM_ERR_NO_MEMORY;
    PL_MemSet(nodes, 0, uint32_t(sizeof(UT_BUFFER_NODE)) * nodeCount);
    UT_MEM_POOL* pool = nullptr;
    const uint32_t result = UT_MEM_POOL_Create(&pool, poolBytes, smallestRequest);
    if (result != QM_ERR_OK) {
        PL_MemFree(nodes);
        return result;
    }
    // The cleared nodes would read as held, and RelinkUnheldNodes would then skip them all and
    // leave the free list empty.
    for (uint32_t i = 0; i < nodeCount; ++i) nodes[i].list = kInFree;
    *outNodes = nodes;
    *outPool = pool;
    return QM_ERR_OK;
}

// A producer that ran out of room is woken once the consumer has taken
// half the pool, or all the samples, so that it fills the buffer in runs
// instead of waking for each sample given back.
constexpr uint32_t kRoomyFillPercent = 50;

void WakeRoomWaitersWhenRoomy(UT_BUFFER* buffer)
{
    // In a pool of 1000 bytes, 600 used is 60 percent and wakes nobody while samples are queued;
    // at 500 the waiters are woken. With nothing queued they are woken whatever the fill, since
    // payloads still held count as used too.
    if (!buffer->filledNodes.head || UT_MEM_POOL_GetFillPercent(buffer->pool) <= kRoomyFillPercent)
        PL_WakeListWake(&buffer->roomWaiters);
}

// Takes ownership of the nodes and pool. The previous storage must already be released, as its
// pointers are overwritten here.
void InstallStorage(UT_BUFFER* buffer, UT_BUFFER_NODE* nodes, uint32_t nodeCount, UT_MEM_POOL* pool)
{
    buffer->nodes = nodes;
    buffer->nodeCount = nodeCount;
    buffer->pool = pool;
    RelinkUnheldNodes(buffer);
}

}  // namespace

bool UT_BUFFER_OrderBefore(const UT_BUFFER_NODE* a, const UT_BUFFER_NODE* b)
{
    // Strictly less, so that samples with equal order values keep their order of arrival in a
    // sorted insert.
    return a->order < b->order;
}

uint32_t UT_BUFFER_Create(UT_BUFFER** outBuffer, uint32_t nodeCount, uint32_t poolBytes,
                          uint32_t smallestRequest, UT_BUFFER_ORDER_FN order)
{
    // The limit of 1048576 nodes keeps the 32-bit byte count in MakeStorage from wrapping as long
    // as a node is smaller than 4096 bytes.
    if (!outBuffer || nodeCount > 0x100000u) return QM_ERR_INVALID_ARG;
    auto* buffer = static_cast<UT_BUFFER*>(PL_MemAlloc(sizeof(UT_BUFFER)));
    if (!buffer) return QM_ERR_NO_MEMORY;
    PL_MemSet(buffer, 0, sizeof(*buffer));
    UT_BUFFER_NODE* nodes = nullptr;
    UT_MEM_POOL* pool = nullptr;
    uint32_t result = MakeStorage(nodeCount, poolBytes, smallestRequest, &nodes, &pool);
    if (result == QM_ERR_OK && !PL_MutexCreate(&buffer->mutex)) {
        UT_MEM_POOL_Delete(pool);
        PL_MemFree(nodes);
        result = QM_ERR_NO_MEMORY;
    }
    if (result != QM_ERR_OK) {
        PL_MemFree(buffer);
        return result;
    }
    InstallStorage(buffer, nodes, nodeCount, pool);
    buffer->order = order ? order : UT_BUFFER_OrderBefore;
    *outBuffer = buffer;
    return QM_ERR_OK;
}

// Takes no lock, so no other thread may still be using the buffer. Payloads of nodes still held go
// away with the pool.
void UT_BUFFER_Delete(UT_BUFFER* buffer)
{
    if (!buffer) return;
    UT_MEM_POOL_Delete(buffer->pool);
    PL_MemFree(buffer->nodes);
    PL_MutexDelete(buffer->mutex);
    PL_MemFree(buffer);
}

UT_BUFFER_NODE* UT_BUFFER_GetFreeNode(UT_BUFFER* buffer, uint32_t size)
{
    if (!buffer || size == 0) return nullptr;
    BufferLock lock(buffer);
    UT_BUFFER_NODE* node = buffer->freeNodes.head;
    // Without a free node the pool is not touched, and the node leaves its list only once the
    // payload exists, so a failure needs no undoing.
    uint8_t* payload = node ? UT_MEM_POOL_Alloc(buffer->pool, size) : nullptr;
    if (!payload) {
        // Registering while the mutex is still held means that room given back by another thread
        // cannot slip in unnoticed between the failed attempt and the registration.
        PL_WakeListAddSelf(&buffer->roomWaiters);
        return nullptr;
    }
    Remove(buffer->freeNodes, node);
    ClearNode(node);
    node->pData = payload;
    node->size = size;
    return node;
}

uint32_t UT_BUFFER_InsertFreeNode(UT_BUFFER* buffer, UT_BUFFER_NODE* node)
{
    if (!buffer || !node) return QM_ERR_INVALID_ARG;
    BufferLock lock(buffer);
    // The range check comes first because a foreign pointer must not be read for its list field.
    if (node < buffer->nodes || node >= buffer->nodes + buffer->nodeCount) return QM_ERR_INVALID_ARG;
    if (node->list != kHeld) return QM_ERR_INVALID_STATE;
    UT_MEM_POOL_Free(buffer->pool, node->pData);
    node->pData = nullptr;
    node->size = 0;
    // Goes in at the head, so the node given back last is the next one handed out.
    InsertAfter(buffer->freeNodes, nullptr, node);
    node->list = kInFree;
    WakeRoomWaitersWhenRoomy(buffer);
    return QM_ERR_OK;
}

uint32_t UT_BUFFER_InsertAllocNode(UT_BUFFER* buffer, UT_BUFFER_NODE* node, uint8_t sorted)
{
    if (!buffer || !node) return QM_ERR_INVALID_ARG;
    BufferLock lock(buffer);
    if (node < buffer->nodes || node >= buffer->nodes + buffer->nodeCount) return QM_ERR_INVALID_ARG;
    if (node->list != kHeld) return QM_ERR_INVALID_STATE;
    // Unsorted nodes go to the tail. Sorted ones walk back from it, which is short when samples
    // arrive nearly in order: with 10, 20 and 40 queued, 30 passes 40 and lands behind 20.
    UT_BUFFER_NODE* after = buffer->filledNodes.tail;
    if (sorted)
        while (after && buffer->order(node, after)) after = after->prev;
    InsertAfter(buffer->filledNodes, after, node);
    node->list = kInFilled;
    PL_WakeListWake(&buffer->dataWaiters);
    return QM_ERR_OK;
}

// The node returned is held and its payload stays allocated until UT_BUFFER_InsertFreeNode gets it
// back.
UT_BUFFER_NODE* UT_BUFFER_GetAllocNode(UT_BUFFER* buffer)
{
    if (!buffer) return nullptr;
    BufferLock lock(buffer);
    UT_BUFFER_NODE* node = buffer->filledNodes.head;
    if (node) Remove(buffer->filledNodes, node);
    else PL_WakeListAddSelf(&buffer->dataWaiters);
    return node;
}

// The node stays queued, so the pointer is good only until another call takes that node or resets
// the buffer.
UT_BUFFER_NODE* UT_BUFFER_PeekAllocNode(UT_BUFFER* buffer)
{
    if (!buffer) return nullptr;
    BufferLock lock(buffer);
    if (!buffer->filledNodes.head) PL_WakeListAddSelf(&buffer->dataWaiters);
    return buffer->filledNodes.head;
}

// Registers the caller even when samples are queued, for a thread that wants to hear of the next
// one to arrive.
void UT_BUFFER_WakeOnData(UT_BUFFER* buffer)
{
    if (!buffer) return;
    BufferLock lock(buffer);
    PL_WakeListAddSelf(&buffer->dataWaiters);
}

bool UT_BUFFER_IsEmptyAllocNode(UT_BUFFER* buffer)
{
    // Goes through the peek, so an empty answer also registers the calling thread for the next
    // sample.
    return UT_BUFFER_PeekAllocNode(buffer) == nullptr;
}

// The visitor runs with the mutex held, so a slow one holds up the other threads. The first true
// it returns ends the walk.
bool UT_BUFFER_FindAllocNode(UT_BUFFER* buffer, bool (*visit)(const UT_BUFFER_NODE* node, void* user), void* user)
{
    if (!buffer || !visit) return false;
    BufferLock lock(buffer);
    for (const UT_BUFFER_NODE* node = buffer->filledNodes.head; node; node = node->next)
        if (visit(node, user)) return true;
    return false;
}

bool UT_BUFFER_Reset(UT_BUFFER* buffer)
{
    if (!buffer) return false;
    BufferLock lock(buffer);
    // The payloads must be freed before the relinking, which clears the nodes and with them the
    // only pointers to those payloads. Held nodes are left out and stay valid.
    for (UT_BUFFER_NODE* node = buffer->filledNodes.head; node; node = node->next)
        UT_MEM_POOL_Free(buffer->pool, node->pData);
    RelinkUnheldNodes(buffer);
    PL_WakeListWake(&buffer->roomWaiters);
    return true;
}

uint32_t UT_BUFFER_Config(UT_BUFFER* buffer, uint32_t nodeCount, uint32_t poolBytes,
                          uint32_t smallestRequest, UT_BUFFER_ORDER_FN order)
{
    if (!buffer || nodeCount > 0x100000u) return QM_ERR_INVALID_ARG;
    BufferLock lock(buffer);
    // Replacing the array under a thread that holds a node would leave it
    // with freed memory.
    if (AnyNodeHeld(buffer)) return QM_ERR_INVALID_STATE;
    UT_BUFFER_NODE* nodes = nullptr;
    UT_MEM_POOL* pool = nullptr;
    // The new storage is made before the old is released, so a failure leaves the buffer and its
    // queued samples as they were. On success the queued samples are dropped, and for a moment
    // both pools exist.
    const uint32_t result = MakeStorage(nodeCount, poolBytes, smallestRequest, &nodes, &pool);
    if (result != QM_ERR_OK) return result;
    UT_MEM_POOL_Delete(buffer->pool);
    PL_MemFree(buffer->nodes);
    InstallStorage(buffer, nodes, nodeCount, pool);
    buffer->order = order ? order : UT_BUFFER_OrderBefore;
    PL_WakeListWake(&buffer->roomWaiters);
    return QM_ERR_OK;
}

uint32_t UT_BUFFER_GetFillPercent(UT_BUFFER* buffer)
{
    if (!buffer) return 0;
    BufferLock lock(buffer);
    return UT_MEM_POOL_GetFillPercent(buffer->pool);
}

// Takes the same mutex as the buffer's own calls, so other threads wait in those until
// UT_BUFFER_Unlock.
void UT_BUFFER_Lock(UT_BUFFER* buffer)
{
    if (buffer) PL_MutexLock(buffer->mutex);
}

void UT_BUFFER_Unlock(UT_BUFFER* buffer)
{
    if (buffer) PL_MutexUnLock(buffer->mutex);
}
