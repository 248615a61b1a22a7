#pragma once

// What the live sources (RTSP client, network camera) share: a connection
// thread that owns the socket and answers the engine's play (309), stop
// (311) and close (308) from its own thread. The engine thread only posts a
// command into the source's own queue and wakes the thread's socket wait
// through a pipe, so it never waits on the source and never posts into its
// own queue. After the session ended (failure or not) the thread keeps
// answering commands until the close.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "PL_Socket.h"
#include "PL_Thread.h"

struct QVRMME_CTX;
struct IL_URL_CTX;
struct UT_MSGQ;
struct UT_URL;
struct QVRMME_BLOB;

// Waits of the live sources; tests shorten them.
struct SL_LIVE_TIMEOUTS {
    uint32_t connectMs = 3000;   // connection and each request or response
    uint32_t silenceMs = 10000;  // nothing received while streaming
};
void SL_LiveSetTimeouts(const SL_LIVE_TIMEOUTS& timeouts);
SL_LIVE_TIMEOUTS SL_LiveGetTimeouts();

// Internal result: the engine asked the source to close.
enum : uint32_t { SL_LIVE_CLOSING = 0x10000 };

struct SL_LIVE {
    QVRMME_CTX* engine = nullptr;
    IL_URL_CTX* url = nullptr;
    UT_MSGQ* answers = nullptr;
    uint16_t handle = 0;
    UT_MSGQ* commands = nullptr;
    int wake[2] = {-1, -1};
    PL_HTHREAD thread = nullptr;
    PL_SOCKET sock = -1;
    bool closeSent = false;  // engine thread: Close was posted

    // Connection thread only.
    bool closing = false;
    bool playing = false;  // between play and stop
    // Called as play and stop come, before they are answered.
    void (*onPlay)(void* owner) = nullptr;
    void (*onStop)(void* owner) = nullptr;  // forget reception state (key-frame wait)
    void* owner = nullptr;
};

// Makes the command queue and the wake pipe and starts routine(owner) at
// the sources' thread class; 5 or 6 on failure (nothing left behind).
uint32_t SL_LiveStart(SL_LIVE* live, PL_THREAD_ROUTINE routine, void* owner);
// Engine thread: asks the connection thread to answer a command (302 play,
// 304 stop, 301 close).
uint32_t SL_LiveCommand(SL_LIVE* live, uint32_t id);
// Engine thread: makes sure the thread was asked to close, waits for it
// and frees the queue and pipe. The record itself stays the caller's.
void SL_LiveDelete(SL_LIVE* live);

// Connection thread: posts an answer {handle, stream 0, id, p0, p1}.
void SL_LiveAnswer(SL_LIVE* live, uint32_t id, uint32_t p0, uint32_t p1 = 0);

enum SL_LIVE_WAIT : uint32_t {
    SL_WAIT_READY,         // the socket is ready as asked
    SL_WAIT_TIMEOUT,
    SL_WAIT_FAILED,        // the wait itself failed
    SL_WAIT_SOCKET_ERROR,  // the socket reports an error
    SL_WAIT_CLOSE,         // the engine asked the source to close
};
// The clock reading (PL_GetClock) ms from now: every wait of a live source
// runs to such a deadline, so that wake-ups and partial transfers never
// stretch it.
uint64_t SL_LiveDeadline(uint32_t ms);
// Waits for the socket to be readable (or writable) until the deadline,
// answering play and stop meanwhile.
SL_LIVE_WAIT SL_LiveWait(SL_LIVE* live, bool forWrite, uint64_t deadline);
// Opens a TCP connection to host:port within the connect time-out: 0, 6
// (no socket), 11 (refused or not connected in time) or SL_LIVE_CLOSING.
uint32_t SL_LiveConnect(SL_LIVE* live, const char* host, uint16_t port);
// Sends all bytes within the connect time-out: 0, 6 or SL_LIVE_CLOSING.
uint32_t SL_LiveSend(SL_LIVE* live, const void* bytes, uint32_t length);
// Receives what arrives first, at most capacity bytes, waiting until the
// deadline: 0 with *received > 0, 13 (nothing by the deadline), 12 (the
// peer closed, or a receive or socket error), 6 (the wait failed) or
// SL_LIVE_CLOSING.
uint32_t SL_LiveReceive(SL_LIVE* live, void* buffer, uint32_t capacity, uint64_t deadline, uint32_t* received);
enum : uint32_t { SL_LIVE_FOREVER = UINT32_MAX };
// Answers the commands that came, then waits up to ms (SL_LIVE_FOREVER: no
// limit) for more and answers them; false once the close was asked.
bool SL_LiveAwaitCommands(SL_LIVE* live, uint32_t ms);
// After the session ended: answers commands until the close.
void SL_LiveIdle(SL_LIVE* live);
// Last step of the thread: closes the socket, frees the URL's stream
// records and pre-decode buffers and answers 308.
void SL_LiveFinish(SL_LIVE* live);

// Configuration records that a format change took out of a stream record:
// the decode and record layers may still be reading them, so they are freed
// only with the source, after those layers closed.
struct SL_BLOB_FREE {
    void operator()(QVRMME_BLOB* blob) const;
};
using SL_RETIRED_CONFIG = std::vector<std::unique_ptr<QVRMME_BLOB, SL_BLOB_FREE>>;

// A live stream's video format changed (new parameter sets, perhaps a new
// picture size): the URL's stream record takes config and, when they are
// not 0, width and height, under the URL lock; its former records go to
// retired. The source then marks the next frame it queues with
// UT_NODE_FORMAT_CHANGED, on which the decoder starts again on the new
// parameter sets and the decode and render layers take the new size. False
// when the stream is not there.
bool SL_LiveChangeVideoFormat(QVRMME_CTX* engine, IL_URL_CTX* url, uint16_t streamId,
                              std::span<const std::span<const uint8_t>> config, uint16_t width, uint16_t height,
                              SL_RETIRED_CONFIG* retired);

// 0 when the parsed URL names a host and a port of 1 to 65535, else 2.
uint32_t SL_LiveCheckAddress(const UT_URL* parsed);

// True when text holds a control character (it would change a request's
// lines); null is not.
bool SL_HasControlChar(const char* text);

// Calls line(begin, length) for each line of text, ended by CR LF or by a
// bare LF as some peers write them, up to an empty line when stopAtBlank;
// lines longer than longest are passed over. A last line without its end is
// not taken, and a CR that does not end a line ends the text.
template <class F>
void SL_ForEachLine(const char* text, uint32_t length, bool stopAtBlank, uint32_t longest, F line)
{
    const char* end = text + length;
    for (const char* at = text; at < end;) {
        const char* stop = std::find_if(at, end, [](char c) { return c == '\r' || c == '\n'; });
        const char* next = stop + (stop < end && *stop == '\r' ? 1 : 0);
        if (next >= end || *next != '\n') return;
        const size_t n = size_t(stop - at);
        if (n == 0 && stopAtBlank) return;
        if (n <= longest) line(at, n);
        at = next + 1;
    }
}
