#pragma once

// Source layer: one source object per URL. SL_Open picks the source type
// from the source string and the file's first bytes and opens the typed
// source; the other calls forward to it.

#include <atomic>
#include <cstdint>
#include <new>

#include "PL_Thread.h"
#include "UT_MSGQ.h"
#include "UT_TIMELINE.h"

struct SL_CTX;
struct QVRMME_CTX;
struct IL_URL_CTX;
struct UT_MSGQ;
struct UT_FileCache;
struct QVRMME_URL_INFO;
struct UT_BUFFER;
struct UT_MSG;

enum : uint32_t {
    SL_TYPE_NONE = 0,
    SL_TYPE_MP4 = 1,
    SL_TYPE_QVR = 2,
    SL_TYPE_AVI = 3,
    SL_TYPE_RTSP = 5,
    SL_TYPE_IPCAM = 7,
};

// Parsed source string.
struct UT_URL {
    uint32_t kind;  // 1 file, 2 rtsp, 3 ipca; 0 after a failed parse
    char* user;
    char* password;
    char* host;
    uint32_t port;
    char* path;
};

uint32_t UT_URLParse(const char* source, UT_URL* url);
void UT_URLFree(UT_URL* url);

// What a typed source gets at its open. File sources take over the file
// cache (opened on the file at offset 0), also when their open fails;
// network sources use the parsed source string.
struct SL_OPEN_ARGS {
    QVRMME_CTX* engine;
    IL_URL_CTX* url;
    UT_MSGQ* answers;  // the engine queue, where the source posts 306-313
    UT_FileCache* cache;
    const UT_URL* parsed;
};

// One typed source (MP4, QVR, AVI, RTSP, network camera). Every source
// keeps one contract with the control layer:
// - Open makes the record and the source's thread and returns at once; the
//   thread describes the streams in the URL and answers 307.
// - Of each stream type the source feeds at most one stream, chosen by
//   SL_ChooseFedStreams; it never puts a sample into the queue of a stream
//   that IL_IsStreamDrained does not name, and such a stream counts as ended.
// - Play, Pause, Stop and Seek are answered with 309, 310, 311 and 312;
//   Close with 308 after the source freed the stream records and queues.
//   Live sources leave Pause and Seek null: pausing them does nothing and
//   a seek is refused with 7.
// - Delete waits for the thread and frees the record.
struct SL_TYPED_SOURCE {
    uint32_t type;
    uint32_t (*Open)(void** outHandle, const SL_OPEN_ARGS& args);
    uint32_t (*Play)(void* handle);
    uint32_t (*Pause)(void* handle);
    uint32_t (*Stop)(void* handle);
    uint32_t (*Seek)(void* handle, uint64_t target);
    uint32_t (*Close)(void* handle);
    uint32_t (*Delete)(void* handle);
};

// Reader state of a file source.
enum : uint32_t {
    SL_STATE_NOT_OPEN = 0,
    SL_STATE_OPENED = 1,
    SL_STATE_READING = 2,
    SL_STATE_STOPPED = 3,
    SL_STATE_PAUSED = 4,  // also when every fed stream has ended
};

// The part every file source (MP4, QVR, AVI) shares: its reader thread, its
// own command queue, the engine queue it answers into and the one command
// loop. A file source's record derives from it and brings only its format's
// part through the hooks below; the table entries further down serve every
// file source except for Open.
struct SL_FILE_SOURCE {
    UT_FileCache* cache = nullptr;
    PL_HTHREAD thread = nullptr;
    QVRMME_CTX* engine = nullptr;
    IL_URL_CTX* url = nullptr;
    UT_MSGQ* answers = nullptr;
    UT_MSGQ* commands = nullptr;
    uint16_t handle = 0;
    // Reader thread only.
    uint32_t state = SL_STATE_NOT_OPEN;
    bool blocking = true;  // the command read waits for a command
    // Play times of the samples read: every sample is queued at the time
    // the timeline gives for the time the file has. A rewind or a seek
    // sets it to where reading starts again: the play's own state there
    // when the source learnt it, else a new start.
    UT_TIMELINE timeline;
    virtual ~SL_FILE_SOURCE() = default;

    // The format's part, called on the reader thread.
    // Parses the file, describes its streams in the URL and makes the
    // pre-decode queues of the fed streams.
    virtual uint32_t OpenFile() = 0;
    // Frees what OpenFile made, also after a failed open (close).
    virtual void CloseFile() = 0;
    // Back to the first key frame (stop); the result goes with 311.
    virtual uint32_t Rewind() = 0;
    // Moves to the key frame at or before the play time target and gives
    // its play time (seek); the timeline is set as for a rewind.
    virtual uint32_t SeekTo(uint64_t target, uint64_t* found) = 0;
    // One reading step; true when every fed stream has ended.
    virtual bool ReadStep() = 0;
};

// Fills the shared part from args, makes the command queue and starts the
// reader thread (class 5), which opens the file, answers 307 and serves the
// commands. On failure the source and the file cache are freed.
uint32_t SL_StartFileSource(SL_FILE_SOURCE* source, const SL_OPEN_ARGS& args, void** outHandle);
// Play, pause, stop, seek and close of a file source: commands 302-305 and 301.
uint32_t SL_FilePlay(void* handle);
uint32_t SL_FilePause(void* handle);
uint32_t SL_FileStop(void* handle);
uint32_t SL_FileSeek(void* handle, uint64_t target);
uint32_t SL_FileClose(void* handle);
// Waits for the reader thread to end, then frees the record and its cache.
uint32_t SL_FileDelete(void* handle);

// The table entry of the file source whose record is Source.
template <class Source>
constexpr SL_TYPED_SOURCE SL_FileTypedSource(uint32_t type)
{
    return {type,
            [](void** out, const SL_OPEN_ARGS& args) {
                return SL_StartFileSource(new (std::nothrow) Source, args, out);
            },
            SL_FilePlay,
            SL_FilePause,
            SL_FileStop,
            SL_FileSeek,
            SL_FileClose,
            SL_FileDelete};
}

// Leaves `decodable` set on one stream of each type, the one a source
// feeds: of the decodable streams of a type the first, or the last when
// lastOfType; the others are cleared. Writes the chosen ids (0: none) for
// video and audio. Call under the engine's URL lock.
void SL_ChooseFedStreams(QVRMME_URL_INFO* info, bool lastOfType, uint16_t* videoId, uint16_t* audioId);

// Moves a source's stream records and duration into the URL under the
// engine's URL lock (the client may copy the records at any time) and
// chooses the fed streams as SL_ChooseFedStreams does.
void SL_PublishStreams(QVRMME_CTX* engine, IL_URL_CTX* url, const QVRMME_URL_INFO& described, bool lastOfType,
                       uint16_t* videoId, uint16_t* audioId);
// Sets the URL's duration (the play's length) under the engine's URL lock.
void SL_SetDuration(QVRMME_CTX* engine, IL_URL_CTX* url, uint64_t durationMs);
// Frees the URL's stream records under the engine's URL lock.
void SL_FreeStreams(QVRMME_CTX* engine, IL_URL_CTX* url);

// Bytes of a pre-decode queue: perBitrate x (bit rate / 8) when the bit
// rate is known, else perSecond x file size / duration in seconds; at least
// floor, and `none` when that gives nothing.
uint32_t SL_QueueBytes(uint32_t bitrate, double perBitrate, double perSecond, uint64_t fileSize,
                       uint64_t durationMs, uint32_t floor, uint32_t none);

uint32_t SL_Create(SL_CTX** outSource, QVRMME_CTX* engine, UT_MSGQ* engineQueue);
uint32_t SL_Open(SL_CTX* source, IL_URL_CTX* url);
uint32_t SL_Play(SL_CTX* source);
uint32_t SL_Pause(SL_CTX* source);
uint32_t SL_Stop(SL_CTX* source);
uint32_t SL_Seek(SL_CTX* source, uint64_t target);
// Asks the typed source to close; it answers 308. False from
// SL_HasTypedSource means nothing answers: the caller finishes at once.
uint32_t SL_Close(SL_CTX* source);
bool SL_HasTypedSource(const SL_CTX* source);
uint32_t SL_Delete(SL_CTX* source);
// Source type found by SL_Open (0 before); safe from any thread.
uint32_t SL_GetType(const SL_CTX* source);
// True for sources that can pause and seek.
bool SL_IsSeekable(const SL_CTX* source);
// True for the containers without composition times (QVR, AVI): their
// samples come in decode order at increasing times, and with B-frames a
// picture's own sample time is not when it is shown.
bool SL_HasDecodeOrderTimes(const SL_CTX* source);

// ---- Shared by the file sources' reader threads ------------------------------

enum { SL_VIDEO = 0, SL_AUDIO = 1 };

// The URL's pre-decode queue of a kind (SL_VIDEO or SL_AUDIO).
std::atomic<UT_BUFFER*>& SL_PreDecode(IL_URL_CTX* url, int kind);
// The bit rates of the fed streams' records (0: unknown or none fed).
void SL_FedBitrates(IL_URL_CTX* url, const uint16_t streamOf[2], uint32_t bitrate[2]);
// Makes the pre-decode queue of each fed stream (streamOf[kind] not 0), of
// poolBytes[kind] bytes: 50 nodes for video, 150 for audio.
uint32_t SL_CreatePreDecode(IL_URL_CTX* url, const uint16_t streamOf[2], const uint32_t poolBytes[2]);
// Frees the URL's stream records (under the engine's URL lock) and both
// pre-decode queues (close).
void SL_ReleaseStreams(QVRMME_CTX* engine, IL_URL_CTX* url);
// Puts an end node into a queue: no data, the given time, the stream's
// next order; false while the queue has no free node.
bool SL_QueueEndNode(UT_BUFFER* buffer, uint64_t* order, uint64_t time);
// One stream's end node (SL_QueueEndNode into its queue). A stream nobody
// drains gets none.
bool SL_EndStream(IL_URL_CTX* url, int kind, uint16_t streamId, uint64_t* order, uint64_t time);
// The end of the data: every fed stream not yet ended gets its end node
// (no data, the given time, the stream's next order); a stream nobody
// drains simply ends. False while a queue has no free node: call again.
bool SL_EndStreams(IL_URL_CTX* url, const uint16_t streamOf[2], bool ended[2], uint64_t order[2], uint64_t time);
