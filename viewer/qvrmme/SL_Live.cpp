/*
 * Runs the connection side of a live source: one thread owns the socket, and each of its waits
 * also watches a pipe through which the engine thread announces commands. SL_LiveCommand queues a
 * command and then writes a byte to the pipe; SL_LiveWait or SL_LiveAwaitCommands wakes, serves
 * the queue and goes on with the same deadline. Connect, send and receive are built on
 * SL_LiveWait, so play and stop can be served in the middle of any of them, and a close makes them
 * return SL_LIVE_CLOSING. The thread ends with SL_LiveFinish, and the engine thread then joins it
 * in SL_LiveDelete.
 */
#include "SL_Live.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "IL.h"
#include "PL_File.h"
#include "SL.h"
#include "UT_BUFFER.h"

namespace {

// Atomic because they can be set while connection threads read them. A new value counts from the
// next deadline computed, not for a wait already running.
std::atomic<uint32_t> gConnectMs{SL_LIVE_TIMEOUTS{}.connectMs};
std::atomic<uint32_t> gSilenceMs{SL_LIVE_TIMEOUTS{}.silenceMs};

void DrainWakePipe(SL_LIVE* live)
{
    char bytes[64];
    // The read end is non-blocking, so an empty pipe gives -1 and ends the loop. Were it blocking,
    // the thread would hang here.
    while (read(live->wake[0], bytes, sizeof bytes) > 0) {
    }
}

void ResetPreDecode(SL_LIVE* live)
{
    for (auto* queue : {&live->url->pVideoPreDecode, &live->url->pAudioPreDecode})
        if (UT_BUFFER* buffer = queue->load()) UT_BUFFER_Reset(buffer);
}

// Answers the commands that arrived; false once the close was asked.
bool ServeCommands(SL_LIVE* live)
{
    // The pipe is emptied before the queue is read. A command posted after this point leaves its
    // byte in the pipe, so the next select returns at once; the other order could swallow the byte
    // of a command not yet seen.
    DrainWakePipe(live);
    UT_MSG msg{};
    // Once closing is set it stays set, and commands queued behind the close are not served.
    while (!live->closing && UT_MSGQ_TryRead(live->commands, &msg)) {
        switch (msg.id) {
        case SL_MSG_PLAY:
            live->playing = true;
            if (live->onPlay) live->onPlay(live->owner);
            SL_LiveAnswer(live, SL_MSG_PLAYING, QM_ERR_OK);
            break;
        case SL_MSG_STOP:
            live->playing = false;
            if (live->onStop) live->onStop(live->owner);
            // The queues are reset before the answer goes out, so SL_MSG_STOPPED tells the engine
            // that this has been done.
            ResetPreDecode(live);
            SL_LiveAnswer(live, SL_MSG_STOPPED, QM_ERR_OK);
            break;
        case SL_MSG_CLOSE: live->closing = true; break;
        default: break;
        }
    }
    return !live->closing;
}

}  // namespace

void SL_LiveSetTimeouts(const SL_LIVE_TIMEOUTS& timeouts)
{
    gConnectMs = timeouts.connectMs;
    gSilenceMs = timeouts.silenceMs;
}

SL_LIVE_TIMEOUTS SL_LiveGetTimeouts()
{
    return {gConnectMs.load(), gSilenceMs.load()};
}

uint32_t SL_LiveStart(SL_LIVE* live, PL_THREAD_ROUTINE routine, void* owner)
{
    live->handle = live->url ? live->url->info.handle : 0;
    // The queue and the pipe must exist before the thread starts, since its first wait uses both.
    // Each failure below undoes the steps before it in reverse.
    uint32_t rc = UT_MSGQ_Create(&live->commands);
    if (rc != QM_ERR_OK) return rc;
    if (pipe2(live->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        UT_MSGQ_Delete(live->commands);
        live->commands = nullptr;
        return QM_ERR_NO_MEMORY;
    }
    if (!PL_ThreadCreate(&live->thread, routine, owner, PL_THREAD_CLASS_NORMAL)) {
        close(live->wake[0]);
        close(live->wake[1]);
        live->wake[0] = live->wake[1] = -1;
        UT_MSGQ_Delete(live->commands);
        live->commands = nullptr;
        return QM_ERR_SYSTEM;
    }
    return QM_ERR_OK;
}

uint32_t SL_LiveCommand(SL_LIVE* live, uint32_t id)
{
    if (!live || !live->commands) return QM_ERR_INVALID_ARG;
    if (id == SL_MSG_CLOSE) {
        // The close is posted once. SL_LiveDelete sends it again without checking, and this makes
        // the repeat a success that does nothing.
        if (live->closeSent) return QM_ERR_OK;
        live->closeSent = true;
    }
    // Post first, then wake: if the byte came first, the thread could drain it, find the queue
    // empty and sleep with the command waiting.
    const uint32_t rc = IL_Post(live->commands, live->handle, 0, id);
    const char byte = 1;
    if (write(live->wake[1], &byte, 1) < 0) {
        // The pipe is full: the thread has wake-ups pending anyway.
    }
    return rc;
}

void SL_LiveDelete(SL_LIVE* live)
{
    if (!live || !live->thread) return;
    SL_LiveCommand(live, SL_MSG_CLOSE);
    // The thread reads the pipe and the queue until it ends, so it is waited for before they are
    // closed and freed.
    PL_ThreadClose(live->thread);
    live->thread = nullptr;
    close(live->wake[0]);
    close(live->wake[1]);
    UT_MSGQ_Delete(live->commands);
    live->commands = nullptr;
}

void SL_LiveAnswer(SL_LIVE* live, uint32_t id, uint32_t p0, uint32_t p1)
{
    IL_Post(live->answers, live->handle, 0, id, p0, p1);
}

uint64_t SL_LiveDeadline(uint32_t ms)
{
    return PL_GetClock() + ms;
}

SL_LIVE_WAIT SL_LiveWait(SL_LIVE* live, bool forWrite, uint64_t deadline)
{
    for (;;) {
        // Commands come before the socket, so a stream that always has data ready cannot hold off
        // a stop or a close.
        if (!ServeCommands(live)) return SL_WAIT_CLOSE;
        if (live->sock < 0) return SL_WAIT_SOCKET_ERROR;  // the connection was closed on the camera's notice
        const uint64_t now = PL_GetClock();
        // Past the deadline the limit is 0 and select only polls, so a socket that is ready by
        // then still gives SL_WAIT_READY rather than a time-out.
        const uint64_t left = now >= deadline ? 0 : deadline - now;
        fd_set readSet, writeSet, errorSet;
        FD_ZERO(&readSet);
        FD_ZERO(&writeSet);
        FD_ZERO(&errorSet);
        FD_SET(live->wake[0], &readSet);
        FD_SET(live->sock, forWrite ? &writeSet : &readSet);
        FD_SET(live->sock, &errorSet);
        // Seconds and microseconds: 2500 ms left becomes 2 and 500000.
        const PL_TIMEVAL limit{uint32_t(left / 1000), uint32_t(left % 1000) * 1000};
        const int32_t ready = PL_SockSelect(std::max(live->sock, live->wake[0]) + 1, &readSet, &writeSet,
                                            &errorSet, &limit);
        if (ready < 0) return SL_WAIT_FAILED;
        if (ready == 0) return SL_WAIT_TIMEOUT;
        if (FD_ISSET(live->sock, &errorSet)) return SL_WAIT_SOCKET_ERROR;
        // When only the pipe woke the select, the loop goes round: the commands are served and the
        // wait resumes with what is left until the same deadline.
        if (FD_ISSET(live->sock, forWrite ? &writeSet : &readSet)) return SL_WAIT_READY;
    }
}

uint32_t SL_LiveConnect(SL_LIVE* live, const char* host, uint16_t port)
{
    // Taken before the name lookup, so both share it: a lookup of 1000 ms leaves 2000 of the
    // default 3000 ms for the connection. On failure the socket stays open in live->sock, and
    // SL_LiveFinish closes it.
    const uint64_t deadline = SL_LiveDeadline(gConnectMs);
    live->sock = PL_SockSocket(0);
    if (live->sock < 0) return QM_ERR_SYSTEM;
    // A name is looked up within the same time as the connection.
    char dotted[16];
    // Only the first character is looked at: a host that begins with a letter is resolved,
    // anything else goes to the connect as it stands.
    if (std::isalpha(static_cast<unsigned char>(host[0]))) {
        if (!PL_SockLookup(host, gConnectMs, dotted)) return QM_ERR_NOT_CONNECTED;
        host = dotted;
    }
    const int32_t rc = PL_SockConnect(live->sock, host, port, 1);
    if (rc != PL_SOCK_IN_PROGRESS) return QM_ERR_NOT_CONNECTED;
    switch (SL_LiveWait(live, true, deadline)) {
    case SL_WAIT_READY: break;
    case SL_WAIT_CLOSE: return SL_LIVE_CLOSING;
    default: return QM_ERR_NOT_CONNECTED;
    }
    // Writable only means that the connection attempt is over; whether it succeeded has to be
    // asked from the socket.
    return PL_SockConnectResult(live->sock) == 0 ? QM_ERR_OK : QM_ERR_NOT_CONNECTED;
}

uint32_t SL_LiveSend(SL_LIVE* live, const void* bytes, uint32_t length)
{
    // One deadline covers the whole buffer, however many pieces it takes. A length of 0 succeeds
    // without waiting.
    const uint64_t deadline = SL_LiveDeadline(gConnectMs);
    const auto* next = static_cast<const uint8_t*>(bytes);
    while (length > 0) {
        switch (SL_LiveWait(live, true, deadline)) {
        case SL_WAIT_READY: break;
        case SL_WAIT_CLOSE: return SL_LIVE_CLOSING;
        default: return QM_ERR_SYSTEM;
        }
        const int32_t sent = PL_SockSend(live->sock, next, length);
        if (sent == PL_SOCK_WOULD_BLOCK) continue;
        if (sent <= 0) return QM_ERR_SYSTEM;
        // The socket may take only part: of 1000 bytes with 600 sent, the next round sends the
        // last 400.
        next += sent;
        length -= static_cast<uint32_t>(sent);
    }
    return QM_ERR_OK;
}

uint32_t SL_LiveReceive(SL_LIVE* live, void* buffer, uint32_t capacity, uint64_t deadline, uint32_t* received)
{
    for (;;) {
        switch (SL_LiveWait(live, false, deadline)) {
        case SL_WAIT_READY: break;
        case SL_WAIT_CLOSE: return SL_LIVE_CLOSING;
        case SL_WAIT_TIMEOUT: return QM_ERR_TIMEOUT;
        case SL_WAIT_FAILED: return QM_ERR_SYSTEM;
        default: return QM_ERR_CONNECTION_CLOSED;
        }
        const int32_t n = PL_SockRecv(live->sock, buffer, capacity);
        // Readiness can prove false by the time of the read, so this waits again under the same
        // deadline instead of reporting an error.
        if (n == PL_SOCK_WOULD_BLOCK) continue;
        if (n <= 0) return QM_ERR_CONNECTION_CLOSED;
        *received = uint32_t(n);
        return QM_ERR_OK;
    }
}

bool SL_LiveAwaitCommands(SL_LIVE* live, uint32_t ms)
{
    if (!ServeCommands(live)) return false;
    fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(live->wake[0], &readSet);
    const PL_TIMEVAL limit{ms / 1000, ms % 1000 * 1000};
    // The result is not needed: after a wake-up, a time-out or an error alike, the queue is looked
    // at once more. A null limit makes select wait without end.
    PL_SockSelect(live->wake[0] + 1, &readSet, nullptr, nullptr, ms == SL_LIVE_FOREVER ? nullptr : &limit);
    return ServeCommands(live);
}

void SL_LiveIdle(SL_LIVE* live)
{
    while (SL_LiveAwaitCommands(live, SL_LIVE_FOREVER)) {
    }
}

void SL_LiveFinish(SL_LIVE* live)
{
    if (live->sock >= 0) PL_SockClose(live->sock);
    live->sock = -1;
    SL_FreeStreams(live->engine, live->url);
    // The exchange takes each pointer out before its buffer is deleted, so a later load finds
    // null, which ResetPreDecode skips.
    for (auto* queue : {&live->url->pVideoPreDecode, &live->url->pAudioPreDecode})
        if (UT_BUFFER* buffer = queue->exchange(nullptr)) UT_BUFFER_Delete(buffer);
    // Answered last, so when the engine reads SL_MSG_CLOSED the socket, streams and buffers are
    // already gone.
    SL_LiveAnswer(live, SL_MSG_CLOSED, QM_ERR_OK);
}

void SL_BLOB_FREE::operator()(QVRMME_BLOB* blob) const
{
    // The record and its data are separate allocations; the data goes first because its pointer
    // lives in the record.
    PL_MemFree(blob->data);
    PL_MemFree(blob);
}

bool SL_LiveChangeVideoFormat(QVRMME_CTX* engine, IL_URL_CTX* url, uint16_t streamId,
                              std::span<const std::span<const uint8_t>> config, uint16_t width, uint16_t height,
                              SL_RETIRED_CONFIG* retired)
{
    std::lock_guard<std::mutex> lock(engine->urlLock);
    QVRMME_STREAM_INFO* stream = IL_FindStream(url, streamId);
    if (!stream) return false;
    for (auto*& blob : stream->pConfig) {
        // Ownership moves to retired before the slot is cleared. Empty slots are skipped, so
        // retired holds no null entries.
        if (blob) retired->emplace_back(blob);
        blob = nullptr;
    }
    stream->configCount = 0;
    for (const auto& record : config) QM_AddStreamConfigBlob(stream, record.data(), uint32_t(record.size()));
    // The size changes only as a pair: with 1920 and 0 the stream keeps both its former values.
    if (width && height) {
        IL_Store(stream->width, width);
        IL_Store(stream->height, height);
    }
    return true;
}

uint32_t SL_LiveCheckAddress(const UT_URL* parsed)
{
    // The host must be present and not empty; ports 0 and 65536 are both refused.
    const bool valid = parsed && parsed->host && *parsed->host && parsed->port >= 1 && parsed->port <= 0xFFFF;
    return valid ? QM_ERR_OK : QM_ERR_INVALID_ARG;
}

bool SL_HasControlChar(const char* text)
{
    for (const char* c = text; c && *c; ++c)
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) return true;
    return false;
}
