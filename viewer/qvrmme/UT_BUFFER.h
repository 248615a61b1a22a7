#pragma once

#include <cstdint>

// Sample buffers: a fixed array of nodes with a free list and a list of
// filled nodes under one mutex, their payloads taken from a private
// first-fit memory pool of fixed size. Nothing is allocated after creation.
// A thread that finds no filled node (get, peek, empty test) is woken
// (PL_WaitForWork) by the next filled node put in; one that finds no free
// node or pool room by the next node given back, reset or new storage.

// Node flag bits.
enum : uint32_t {
    UT_NODE_FORMAT_CHANGED = 1,  // format changed from this sample on
    UT_NODE_DISPLAY = 2,         // handed to the display callback
    UT_NODE_LAST = 4,            // last sample of the stream (with data)
    UT_NODE_NO_DATA = 8,         // end of file or read error, no data
    UT_NODE_KEY_FRAME = 16,      // decoded key frame shown without timing
    UT_NODE_DECODE_ONLY = 32,    // compressed sample decoded for those after it, its output never shown
};

// Payloads follow a 12-byte block header, so they are only 4-byte aligned
// (less after odd-sized requests): reach sample data through byte pointers
// or memcpy.
struct UT_BUFFER_NODE {
    uint8_t* pData;
    uint32_t size;          // payload bytes requested
    uint32_t flags;
    uint32_t headerOffset;  // bytes before the coded data; 0: a start code or length leads
    uint64_t timestamp;
    // ms the picture is shown after its decode time (MP4 composition
    // offsets); 0 where samples come with decode-order times
    int32_t compositionOffset;
    uint64_t order;         // key of the sorted insert
    uint64_t captureTime;   // second time of network-camera frames
    float thermalCenter;    // network-camera side data, copied along unchanged
    float thermalMin;
    float thermalMax;
    uint16_t maskType;
    uint16_t maskCount;
    uint32_t maskBlock[4];
    uint32_t extCount;      // 4-byte side-data words at the end of the payload
    UT_BUFFER_NODE* prev;   // list links, owned by the buffer
    UT_BUFFER_NODE* next;
    uint32_t list;          // which list holds the node (buffer's own bookkeeping)
};

// True when newNode must come before listed.
typedef bool (*UT_BUFFER_ORDER_FN)(const UT_BUFFER_NODE* newNode, const UT_BUFFER_NODE* listed);

// The one order test every user hands in: true when a's order is smaller.
bool UT_BUFFER_OrderBefore(const UT_BUFFER_NODE* a, const UT_BUFFER_NODE* b);

struct UT_MEM_POOL;
struct UT_BUFFER;

enum { UT_POOL_HEADER_BYTES = 12 };

// bytes must be at least smallestRequest + 12.
uint32_t UT_MEM_POOL_Create(UT_MEM_POOL** outPool, uint32_t bytes, uint32_t smallestRequest);
void UT_MEM_POOL_Delete(UT_MEM_POOL* pool);
// First fit; null when no free block is large enough or size is 0.
uint8_t* UT_MEM_POOL_Alloc(UT_MEM_POOL* pool, uint32_t size);
// Pointers that are not an allocated payload of this pool are ignored.
uint32_t UT_MEM_POOL_Free(UT_MEM_POOL* pool, uint8_t* payload);
uint32_t UT_MEM_POOL_GetUsedBytes(const UT_MEM_POOL* pool);
uint32_t UT_MEM_POOL_GetFreeBlockCount(const UT_MEM_POOL* pool);
uint32_t UT_MEM_POOL_GetFillPercent(const UT_MEM_POOL* pool);

uint32_t UT_BUFFER_Create(UT_BUFFER** outBuffer, uint32_t nodeCount, uint32_t poolBytes,
                          uint32_t smallestRequest, UT_BUFFER_ORDER_FN order);
void UT_BUFFER_Delete(UT_BUFFER* buffer);
// A cleared free node whose pData holds size pool bytes; null for size 0,
// no free node or no room in the pool.
UT_BUFFER_NODE* UT_BUFFER_GetFreeNode(UT_BUFFER* buffer, uint32_t size);
// Gives a node back: its payload returns to the pool. 3 for a node that is
// already in one of the buffer's lists.
uint32_t UT_BUFFER_InsertFreeNode(UT_BUFFER* buffer, UT_BUFFER_NODE* node);
// Appends a filled node, or inserts it by order (equal keys keep their
// arrival order). 3 for a node that is already in one of the lists.
uint32_t UT_BUFFER_InsertAllocNode(UT_BUFFER* buffer, UT_BUFFER_NODE* node, uint8_t sorted);
// Takes the oldest filled node; null when there is none.
UT_BUFFER_NODE* UT_BUFFER_GetAllocNode(UT_BUFFER* buffer);
// The oldest filled node left in place; only its consumer may use it.
UT_BUFFER_NODE* UT_BUFFER_PeekAllocNode(UT_BUFFER* buffer);
bool UT_BUFFER_IsEmptyAllocNode(UT_BUFFER* buffer);
// Shows the filled nodes, oldest first, to visit under the buffer's mutex
// until it answers true; answers whether it did. Only the consumer may use
// it, and only to look.
bool UT_BUFFER_FindAllocNode(UT_BUFFER* buffer, bool (*visit)(const UT_BUFFER_NODE* node, void* user), void* user);
// The calling thread is woken by the next filled node put in, also when
// the buffer holds some already (a wait for a fill level).
void UT_BUFFER_WakeOnData(UT_BUFFER* buffer);
// Returns every filled node to the free list with its payload. Nodes that a
// thread holds stay with it and are given back by it later.
bool UT_BUFFER_Reset(UT_BUFFER* buffer);
// Rebuilds the node array and the pool; 3 while a thread holds a node.
uint32_t UT_BUFFER_Config(UT_BUFFER* buffer, uint32_t nodeCount, uint32_t poolBytes,
                          uint32_t smallestRequest, UT_BUFFER_ORDER_FN order);
// Pool bytes handed out x 100 / pool size.
uint32_t UT_BUFFER_GetFillPercent(UT_BUFFER* buffer);
// The buffer's mutex, for a reader that must keep a held node from being
// given back while it copies it.
void UT_BUFFER_Lock(UT_BUFFER* buffer);
void UT_BUFFER_Unlock(UT_BUFFER* buffer);
