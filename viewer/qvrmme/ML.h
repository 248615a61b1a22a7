#pragma once

// Record layer: writes the compressed samples of the open URL into a file
// while the URL plays. The decode threads hand it every sample they take;
// while no recording runs it keeps the newest samples of each stream in a
// pre-record ring, so that a recording can begin up to preRecordSec seconds
// before it was asked for. The writer follows the record path's extension:
// ".mp4" (ML_MP4), ".qvr" (ML_QVR) or ".avi" (ML_AVI).
//
// The engine thread calls Create, Open, Close and Delete; the decode
// threads call PushSample and Config. The layer's lock is taken before a
// writer's lock, which is taken before a ring's lock. The writers' results
// come back as return values: the engine thread, which opens and closes
// them, never waits on its own queue. The only message the layer posts is
// 604 (a write error or a limit), from a decode thread, after it let go of
// its lock: {URL handle, stream id, 604, p0 = the error, p1 = the number of
// the recording it ended}.

#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "PL_Thread.h"

struct ML_CTX;
struct QVRMME_CTX;
struct IL_URL_CTX;
struct UT_MSGQ;
struct UT_BUFFER_NODE;
struct UT_FileCache;
struct QVRMME_URL_INFO;

enum : uint32_t { ML_KIND_NONE = 0, ML_KIND_MP4 = 1, ML_KIND_QVR = 2, ML_KIND_AVI = 3 };

// Makes the layer with a ring for the first video and the first audio
// stream whose bit rate allows one: 2 for null arguments, 5 without memory.
uint32_t ML_Create(ML_CTX** outRecorder, QVRMME_CTX* engine, IL_URL_CTX* url, UT_MSGQ* engineQueue);
// Finishes a recording still running, then frees the rings and the record.
uint32_t ML_Delete(ML_CTX* recorder);

// Writer kind of a path by the four characters before its terminating NUL
// (case does not matter); the path's real length counts, never more than
// length bytes are read.
uint32_t FileExtensionCheck(const char* path, uint32_t length);

// Starts a recording into the URL's pRecordPath: 0, or the writer's create
// or open failure (2 for a path of no known kind, 3 while one runs).
uint32_t ML_Open(ML_CTX* recorder);
// Ends the recording: the writer's close result when its finishing failed
// (the file could not be finished whole), else the first write error or
// limit met while recording, else the close result (0, or 4 when the file
// never got a sample).
uint32_t ML_Close(ML_CTX* recorder);
// Number of the running recording (also after a write error, until it is
// closed); 0 when none runs.
uint32_t ML_RecordingNumber(ML_CTX* recorder);

// Keeps or writes one compressed sample: 0, or the error that ended the
// recording (604 posted).
uint32_t ML_PushSample(ML_CTX* recorder, uint16_t streamId, const UT_BUFFER_NODE* node);
// Makes a stream's ring again when its bit rate or picture size changed.
uint32_t ML_Config(ML_CTX* recorder);

// The writers' rule for a sample's time once the file's first sample (at
// base) is written: older samples are left out (sound from the other decode
// thread can arrive after the first picture); a sample at or past the time
// limit (seconds, 0 = none; 32-bit times at most) ends the recording when it
// is a picture or the file has no pictures, else it is left out, so that
// sound running ahead does not cut the pictures short.
enum ML_TIME_VERDICT { ML_TIME_WRITE, ML_TIME_DROP, ML_TIME_LIMIT };
ML_TIME_VERDICT ML_JudgeTime(uint64_t time, uint64_t base, uint32_t maxSeconds, bool picture, bool hasPictures);

// Notes a sample a writer wrote: the URL's recordLastTime is the latest
// time written (sound and pictures come from two threads in any order).
void ML_NoteWritten(QVRMME_URL_INFO* url, uint64_t time);

// Finishes a recording file that a failed write left unfinished (the file
// is closed when it is called), within the size it reached: the index takes
// the place of the last samples, no more of them than the index of the
// samples kept needs. 0 with *lastKeptMs the latest kept sample's time (ms
// after the file's first), or the failure.
using ML_SALVAGE_FN = uint32_t (*)(void* writer, const char* path, uint32_t* lastKeptMs);

// The result of a failed write of a recording file: 5, as for the size
// limit, when the file could not grow (the file system is full, the
// process's file-size limit or the disk quota was met, a write was cut
// short by it), else rc.
uint32_t ML_WriteFailure(const UT_FileCache* cache, uint32_t rc);

// The output file every writer of the record layer has: opened through a
// file cache (two 2,048,000-byte blocks), finished on a thread of its own
// that the engine thread waits for. Messages 602 and 603 go to the queue
// when one is given.
struct ML_WRITER_FILE {
    QVRMME_CTX* engine = nullptr;
    UT_MSGQ* queue = nullptr;
    QVRMME_URL_INFO* url = nullptr;
    std::string path;
    UT_FileCache* cache = nullptr;
    PL_HTHREAD finisher = nullptr;
    PL_HSEM done = nullptr;
    uint32_t result = 0;  // of the finishing
};

// 6 when the semaphore cannot be made.
uint32_t ML_FileCreate(ML_WRITER_FILE* file, QVRMME_CTX* engine, UT_MSGQ* queue);
// Creates (or empties) url->pRecordPath; posts 602 with the result.
uint32_t ML_FileOpen(ML_WRITER_FILE* file, QVRMME_URL_INFO* url);
// Runs the finishing on its own thread and waits for it: writeTail(writer)
// writes what closes the format (4 when nothing was ever written), then
// the cache is closed; after a failure, there or before, the file is
// salvaged, and the recording's last time becomes that of the last sample
// the file keeps. Posts 603 with the result and returns it; 4 when the
// file never opened, 6 when the thread cannot start.
uint32_t ML_FileClose(ML_WRITER_FILE* file, uint32_t (*writeTail)(void* writer), void* writer,
                      ML_SALVAGE_FN salvage);
void ML_FileDelete(ML_WRITER_FILE* file);

// The configuration records (SPS and PPS, a VOL, an AAC configuration) of
// the URL's first stream of that type.
std::vector<std::vector<uint8_t>> ML_ConfigRecords(const QVRMME_URL_INFO* url, uint32_t type);

// Create, Open and Delete of a writer W whose record holds an
// ML_WRITER_FILE `file` and the URL record `url`.
template <class W>
uint32_t ML_NewWriter(W** out, QVRMME_CTX* engine, UT_MSGQ* queue)
{
    if (!out) return 2;  // QM_ERR_INVALID_ARG
    W* w = new (std::nothrow) W;
    if (!w) return 5;  // QM_ERR_NO_MEMORY
    const uint32_t rc = ML_FileCreate(&w->file, engine, queue);
    if (rc != 0) {
        delete w;
        return rc;
    }
    *out = w;
    return 0;
}

template <class W>
uint32_t ML_OpenWriter(W* w, QVRMME_URL_INFO* url)
{
    if (!w) return 2;
    w->url = url;
    return ML_FileOpen(&w->file, url);
}

template <class W>
uint32_t ML_DeleteWriter(W* w)
{
    if (!w) return 2;
    ML_FileDelete(&w->file);
    delete w;
    return 0;
}
