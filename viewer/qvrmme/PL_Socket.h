#pragma once

// Platform sockets: IPv4 TCP and UDP with the engine's conventions for host
// names, non-blocking connects and negative results. A socket is used by one
// thread at a time; the calls keep no state of their own.

#include <sys/select.h>

#include <cstdint>

typedef int PL_SOCKET;

enum : int32_t {
    PL_SOCK_ERROR = -1,
    PL_SOCK_WOULD_BLOCK = -2,
    PL_SOCK_IN_PROGRESS = -3,  // a non-blocking connect has started
};

// Last-error codes of the socket calls.
enum : int32_t {
    PL_ERR_SOCKET = 24,
    PL_ERR_CONNECT = 25,
    PL_ERR_BIND = 26,
    PL_ERR_MULTICAST = 29,
};

// Time-out of PL_SockSelect.
struct PL_TIMEVAL {
    uint32_t seconds;
    uint32_t microseconds;
};

// kind 0: TCP, any other value: UDP. The socket, or -1.
PL_SOCKET PL_SockSocket(uint32_t kind);
// A host beginning with a letter is looked up by name, any other is a dotted
// address. Blocking: 0 when connected. Non-blocking (the socket stays so):
// -3 when the connection started or completed. -1 on failure.
int32_t PL_SockConnect(PL_SOCKET sock, const char* host, uint16_t port, uint8_t nonBlocking);
// The IPv4 address of a host name as dotted text (room for 16 bytes),
// looked up on a thread of its own for at most timeoutMs: a resolver that
// does not answer in time does not hold the caller. False when the name is
// not found in time.
bool PL_SockLookup(const char* host, uint32_t timeoutMs, char* dotted);
// After a non-blocking connect became writable: 0 when it connected, -1.
int32_t PL_SockConnectResult(PL_SOCKET sock);
// Binds to the wildcard address and port (0: chosen by the system).
int32_t PL_SockBind(PL_SOCKET sock, const char* address, uint16_t port);
int32_t PL_SockMulticastTTL(PL_SOCKET sock, int ttl);
// Sends multicast datagrams out of the interface with this dotted address.
int32_t PL_SockMulticastInterface(PL_SOCKET sock, const char* address);
// The select result: ready sockets, 0 on time-out, -1 on error; null
// time-out waits without limit.
int32_t PL_SockSelect(int highestPlusOne, fd_set* readSet, fd_set* writeSet, fd_set* errorSet,
                      const PL_TIMEVAL* timeout);
// Bytes received (0: the peer closed), or -1, -2, -3.
int32_t PL_SockRecv(PL_SOCKET sock, void* buffer, uint32_t length);
// Bytes sent, or -1, -2, -3. Never raises SIGPIPE.
int32_t PL_SockSend(PL_SOCKET sock, const void* buffer, uint32_t length);
// One datagram and its sender's dotted address (room for 16 bytes). A
// datagram longer than length is consumed and gives -1.
int32_t PL_SockRecvFrom(PL_SOCKET sock, void* buffer, uint32_t length, char* sender);
int32_t PL_SockSendTo(PL_SOCKET sock, const void* buffer, uint32_t length, const char* address, uint16_t port);
// Wakes any thread waiting on the socket (its reads see the end) without
// releasing the descriptor; PL_SockClose releases it.
int32_t PL_SockShutdown(PL_SOCKET sock);
int32_t PL_SockClose(PL_SOCKET sock);
