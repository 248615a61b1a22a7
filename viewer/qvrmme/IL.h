#pragma once

// Engine control layer: the engine thread, the URL context and the command
// sequences that fan each client command out to the URL's source, decoders
// and renderers and report one acknowledgement when the sequence ends.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "IL_Worker.h"
#include "PL_Thread.h"
#include "QVRMME_Types.h"
#include "UT_MSGQ.h"

struct SL_CTX;
struct CL_CTX;
struct RL_CTX;
struct ML_CTX;
struct UT_BUFFER;
struct UT_BUFFER_NODE;
struct UT_CLOCK;
struct UT_LOG;
class IL_Sequencer;

// Engine message ids.
enum : uint32_t {
    IL_MSG_OPEN = 101,
    IL_MSG_CLOSE = 102,
    IL_MSG_CONFIGURE = 103,
    IL_MSG_PLAY = 104,
    IL_MSG_STOP = 105,
    IL_MSG_PAUSE = 106,
    IL_MSG_RESUME = 107,
    IL_MSG_SEEK = 108,
    IL_MSG_SHOW_CURRENT = 110,
    IL_MSG_RECORD_START = 111,
    IL_MSG_RECORD_END = 112,
    IL_MSG_NEXT_FRAME = 113,
    IL_MSG_PREV_FRAME = 114,
    IL_MSG_QUIT = 200,

    SL_MSG_CLOSE = 301, SL_MSG_PLAY = 302, SL_MSG_PAUSE = 303, SL_MSG_STOP = 304, SL_MSG_SEEK = 305,
    SL_MSG_ERROR = 306, SL_MSG_OPENED = 307, SL_MSG_CLOSED = 308, SL_MSG_PLAYING = 309,
    SL_MSG_PAUSED = 310, SL_MSG_STOPPED = 311, SL_MSG_SEEK_DONE = 312, SL_MSG_SETUP = 313,

    CL_MSG_OPEN = 400, CL_MSG_CLOSE = 401, CL_MSG_CONFIGURE = 402, CL_MSG_RUN = 403,
    CL_MSG_PAUSE = 404, CL_MSG_STOP = 405, CL_MSG_RESET = 406,
    CL_MSG_ERROR = 407, CL_MSG_OPENED = 408, CL_MSG_CLOSED = 409, CL_MSG_CONFIGURED = 410,
    CL_MSG_RUNNING = 411, CL_MSG_PAUSED = 412, CL_MSG_STOPPED = 413, CL_MSG_RESET_DONE = 414,
    CL_MSG_SEEK_POSITION = 415,  // the video decoder found the first frame of a seek (p2-p3)
    CL_MSG_QUIT = 499,           // ends a decoder thread without an answer

    RL_MSG_OPEN = 500, RL_MSG_CLOSE = 501, RL_MSG_CONFIGURE = 502, RL_MSG_RUN = 503,
    RL_MSG_PAUSE = 504, RL_MSG_STOP = 505, RL_MSG_RESET = 506, RL_MSG_SHOW_CURRENT = 507,
    RL_MSG_SHOW_FIRST = 508, RL_MSG_SHOW_NEXT = 509, RL_MSG_SKIP_AUDIO = 510,
    RL_MSG_OPENED = 512, RL_MSG_CLOSED = 513, RL_MSG_CONFIGURED = 514, RL_MSG_RUNNING = 515,
    RL_MSG_PAUSED = 516, RL_MSG_STOPPED = 517, RL_MSG_RESET_DONE = 518, RL_MSG_END = 519,
    RL_MSG_CURRENT_SHOWN = 520, RL_MSG_FIRST_SHOWN = 521, RL_MSG_NEXT_SHOWN = 522,
    RL_MSG_AUDIO_SKIPPED = 523,
    RL_MSG_QUIT = 599,  // ends a renderer thread without an answer

    ML_MSG_OPENED = 602, ML_MSG_FINISHED = 603, ML_MSG_WRITE_ERROR = 604,
};

// Word p1 of a 407 says which layer object failed.
enum : uint32_t { IL_FAILED_DECODER = 1, IL_FAILED_RENDERER = 2 };

// Shared single words are read and written through these, so that the
// layer threads and the client see whole values.
template <class T>
T IL_Load(const T& field)
{
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}
template <class T>
void IL_Store(T& field, T value)
{
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

// One stream's layer objects as the control layer sees them.
struct IL_STREAM_SLOT {
    CL_CTX* decoder = nullptr;
    RL_CTX* renderer = nullptr;
    std::atomic<bool> playable{false};  // counted in every stage
    bool decoderAlive = false;   // its thread still answers
    bool rendererAlive = false;
    bool ended = false;          // its end sample was rendered
};

// A stage of a command sequence: the answer awaited from a set of objects
// (bits 0-3 the streams' slots, bit 4 the source).
struct IL_STAGE {
    uint32_t answerId = 0;
    uint32_t awaitMask = 0;
    std::function<void()> next;
};
enum : uint32_t { IL_AWAIT_SOURCE = 1u << 4 };

struct IL_URL_CTX {
    QVRMME_URL_INFO info{};
    SL_CTX* pSource = nullptr;
    CL_CTX* pVideoDecoder = nullptr;
    CL_CTX* pAudioDecoder = nullptr;
    RL_CTX* pVideoRenderer = nullptr;
    RL_CTX* pAudioRenderer = nullptr;
    ML_CTX* pRecorder = nullptr;
    std::atomic<uint8_t> videoDecoderBlocked{0};
    std::atomic<uint8_t> audioDecoderBlocked{0};
    std::atomic<UT_BUFFER*> pVideoPreDecode{nullptr};
    std::atomic<UT_BUFFER*> pAudioPreDecode{nullptr};
    std::atomic<UT_BUFFER*> pVideoPostDecode{nullptr};
    std::atomic<UT_BUFFER*> pAudioPostDecode{nullptr};
    // Frame on screen: owned by the video renderer, changed under the lock
    // of pVideoPostDecode; frameLock keeps that buffer alive for a capture.
    UT_BUFFER_NODE* pShownNode = nullptr;
    std::mutex frameLock;
    // Hand-over of a new picture size: the video decoder asks (1) once it
    // meets a frame marked with a format change; the renderer, its queue
    // empty, gives back the frame on screen and answers (2); the decoder
    // then rebuilds the decoded-picture pool for the new size (0).
    std::atomic<uint8_t> videoFormatChange{0};
    // Time of the last sample the video decoder took; sound is not decoded
    // past it while pictures wait, so that both reach the record layer
    // side by side even when nothing paces them (free run). UINT64_MAX
    // when no video decoder takes samples or its stream has ended.
    std::atomic<uint64_t> videoTakenTime{UINT64_MAX};
    std::atomic<uint32_t> pendingCmd{0};
    std::atomic<uint64_t> seekTarget{0};
    std::atomic<uint64_t> seekPosition{0};
    std::atomic<uint32_t> seekResult{0};
    UT_CLOCK* pClock = nullptr;
    // Threads of the URL waiting for a state another thread sets (see
    // IL_WakeOnStateChange), under stateWakeLock.
    PL_WAKE_LIST stateWaiters{};
    std::mutex stateWakeLock;

    // Engine thread only.
    IL_STREAM_SLOT slot[QM_MAX_STREAMS];
    IL_STAGE stage;
    uint32_t stageResult = 0;    // first failure of the running sequence
    uint32_t startState = 0;     // URL state when the sequence began
    uint64_t stepTime = 0;       // time of the frame a step showed
    uint16_t commandStream = 0;  // stream id of the running command
    bool closing = false;
    bool seekPositionSeen = false;  // 415 arrived for the running seek
};

struct QVRMME_CTX {
    void* user = nullptr;
    IL_URL_CTX* url = nullptr;  // guarded by urlLock
    QVRMME_ACK_CALLBACK callback = nullptr;
    PL_HTHREAD thread = nullptr;
    PL_HSEM endSem = nullptr;
    UT_MSGQ* queue = nullptr;
    UT_LOG* log = nullptr;  // absent without a log path
    uint16_t handleCounter = 0;
    IL_WORKER* workers[IL_WORKER_SLOTS] = {};  // guarded by workerLock
    struct SL_IPCAM_SEARCH* cameraSearch = nullptr;  // the discovery's camera list, guarded by workerLock
    std::mutex urlLock;
    std::condition_variable urlGone;
    std::mutex workerLock;

    // Engine thread only.
    IL_Sequencer* sequencer = nullptr;
    std::deque<UT_MSG> waitingCommands;
    bool sequenceRunning = false;
};

// Makes the URL context with its play clock and source record; 0, or 5.
uint32_t IL_CreateURL(QVRMME_CTX* engine, IL_URL_CTX** outURL);

// A thread that waits for a shared state of the URL that another thread
// sets (the URL state, a decoder's blocked flag, the hand-over of a new
// picture size, the time the video decoder has reached) notes itself
// before it looks at that state; the thread that changes it calls
// IL_StateChanged, which wakes every thread noted (PL_WaitForWork).
void IL_WakeOnStateChange(IL_URL_CTX* url);
void IL_StateChanged(IL_URL_CTX* url);

// Engine thread routine.
uint32_t IL_ThreadFunc(void* engine);

// Calls the client's callback: code (ack << 24) | result, param (handle << 16) | stream id.
void IL_Acknowledge(QVRMME_CTX* engine, uint32_t ack, uint32_t result, uint16_t handle,
                    uint16_t streamId, uint64_t value);

// Posts a message to a queue; the answer of every layer call.
uint32_t IL_Post(UT_MSGQ* queue, uint16_t handle, uint16_t streamId, uint32_t id, uint32_t p0 = 0,
                 uint32_t p1 = 0, uint64_t time = 0);

// A decoder's or renderer's record (`queue`, `thread`, `handle`, `streamId`)
// gets its message queue and its thread, which runs routine(record), and
// is handed out; when either cannot be made the record is freed.
template <class Layer>
uint32_t IL_StartLayerThread(Layer* layer, PL_THREAD_ROUTINE routine, uint32_t priority, Layer** out)
{
    uint32_t rc = UT_MSGQ_Create(&layer->queue);
    if (rc == QM_ERR_OK && !PL_ThreadCreate(&layer->thread, routine, layer, priority)) rc = QM_ERR_SYSTEM;
    if (rc != QM_ERR_OK) {
        UT_MSGQ_Delete(layer->queue);
        delete layer;
        return rc;
    }
    *out = layer;
    return QM_ERR_OK;
}

// Posts quitId to the layer's thread, waits for the thread to end, then
// frees the queue and the record.
template <class Layer>
uint32_t IL_EndLayerThread(Layer* layer, uint32_t quitId)
{
    if (!layer) return QM_ERR_INVALID_ARG;
    // Nothing reads it when the thread has ended already.
    IL_Post(layer->queue, layer->handle, layer->streamId, quitId);
    PL_ThreadClose(layer->thread);
    UT_MSGQ_Delete(layer->queue);
    delete layer;
    return QM_ERR_OK;
}

// Place of a stream's record (and of its layer objects) in the URL; -1 for
// an unknown id.
int IL_SlotOf(const IL_URL_CTX* url, uint16_t streamId);
QVRMME_STREAM_INFO* IL_FindStream(IL_URL_CTX* url, uint16_t streamId);
// True while the stream has a working decoder that takes its samples.
// Sources feed no other stream: a sample queue nobody drains would fill
// and stall the reader (and every command it answers).
bool IL_IsStreamDrained(const IL_URL_CTX* url, uint16_t streamId);
// True when a video stream with a working decoder and renderer exists.
bool IL_HasPlayableVideo(const IL_URL_CTX* url);
