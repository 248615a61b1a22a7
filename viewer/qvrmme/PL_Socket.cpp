/*
 * Wraps the system's IPv4 socket calls so that transfers return a byte count or a negative code.
 * One helper turns host text into an address; a connect calls it directly, and a lookup with a
 * time limit runs it on a detached thread. Transfers translate errno at once, while failed create,
 * bind and multicast calls record a last-error code. A non-blocking connect takes three steps in
 * order: start it, wait with select until the socket is writable, then ask for its result.
 */
#include "PL_Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "PL_Thread.h"

namespace {

// Must run straight after the system call, since a negative n is explained by errno and another
// library call could change it. Counts of zero or more pass through without a look at errno.
int32_t TransferResult(ssize_t n)
{
    if (n >= 0) return static_cast<int32_t>(n);
    if (errno == EWOULDBLOCK || errno == EAGAIN) return PL_SOCK_WOULD_BLOCK;
    if (errno == EINPROGRESS || errno == EALREADY) return PL_SOCK_IN_PROGRESS;
    return PL_SOCK_ERROR;
}

// Host text to an IPv4 address; false when a name cannot be resolved.
bool ResolveHost(const char* host, in_addr* out)
{
    if (!std::isalpha(static_cast<unsigned char>(host[0]))) {
        out->s_addr = inet_addr(host);
        return true;
    }
    addrinfo hints{};
    // Restricting the family to IPv4 is what makes the later cast of ai_addr to sockaddr_in valid.
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return false;
    *out = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

// A name lookup that may outlive its caller: the lookup's own thread and
// the caller share it, and whoever lets go last frees it.
struct Lookup {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    bool found = false;
    in_addr address{};
};

sockaddr_in Address(in_addr host, uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr = host;
    return address;
}

}  // namespace

PL_SOCKET PL_SockSocket(uint32_t kind)
{
    const int sock = socket(AF_INET, (kind == 0 ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (sock < 0) PL_SetSystemError(PL_ERR_SOCKET);
    return sock < 0 ? PL_SOCK_ERROR : sock;
}

int32_t PL_SockConnect(PL_SOCKET sock, const char* host, uint16_t port, uint8_t nonBlocking)
{
    if (!host) {
        PL_SetSystemError(PL_ERR_CONNECT);
        return PL_SOCK_ERROR;
    }
    in_addr resolved{};
    if (!ResolveHost(host, &resolved)) return PL_SOCK_ERROR;
    if (nonBlocking) fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
    const sockaddr_in address = Address(resolved, port);
    // A non-blocking connect that completes at once is still reported as in progress, so callers
    // follow one path: wait for writability, then call PL_SockConnectResult.
    if (connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return nonBlocking ? PL_SOCK_IN_PROGRESS : 0;
    if (nonBlocking && (errno == EINPROGRESS || errno == EWOULDBLOCK)) return PL_SOCK_IN_PROGRESS;
    PL_SetSystemError(PL_ERR_CONNECT);
    return PL_SOCK_ERROR;
}

bool PL_SockLookup(const char* host, uint32_t timeoutMs, char* dotted)
{
    if (!host || !dotted) return false;
    std::shared_ptr<Lookup> lookup;
    try {
        lookup = std::make_shared<Lookup>();
        // The thread holds its own copy of the name and a share of the Lookup, because both must
        // stay valid after the caller has timed out and returned.
        std::thread([lookup, name = std::string(host)] {
            in_addr address{};
            const bool found = ResolveHost(name.c_str(), &address);
            // Locking only after the resolver returns lets the caller leave at its time-out, since
            // wait_for must take this mutex again before it returns.
            std::lock_guard<std::mutex> hold(lookup->lock);
            lookup->found = found;
            lookup->address = address;
            lookup->finished = true;
            lookup->done.notify_all();
        }).detach();
    } catch (const std::exception&) {
        return false;  // no memory or no thread for the lookup
    }
    std::unique_lock<std::mutex> hold(lookup->lock);
    if (!lookup->done.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return lookup->finished; }) ||
        !lookup->found)
        return false;
    inet_ntop(AF_INET, &lookup->address, dotted, 16);
    return true;
}

int32_t PL_SockConnectResult(PL_SOCKET sock)
{
    int error = 0;
    socklen_t length = sizeof error;
    // Reading SO_ERROR also clears it, so a second call could report success after a failed
    // connect; ask once for each attempt.
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        PL_SetSystemError(PL_ERR_CONNECT);
        return PL_SOCK_ERROR;
    }
    return 0;
}

int32_t PL_SockBind(PL_SOCKET sock, const char*, uint16_t port)
{
    in_addr any{};
    any.s_addr = htonl(INADDR_ANY);
    const sockaddr_in address = Address(any, port);
    if (bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
    PL_SetSystemError(PL_ERR_BIND);
    return PL_SOCK_ERROR;
}

int32_t PL_SockMulticastTTL(PL_SOCKET sock, int ttl)
{
    if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0) return 0;
    PL_SetSystemError(PL_ERR_MULTICAST);
    return PL_SOCK_ERROR;
}

int32_t PL_SockMulticastInterface(PL_SOCKET sock, const char* address)
{
    in_addr local{};
    if (!address || inet_pton(AF_INET, address, &local) != 1 ||
        setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local) != 0) {
        PL_SetSystemError(PL_ERR_MULTICAST);
        return PL_SOCK_ERROR;
    }
    return 0;
}

int32_t PL_SockSelect(int highestPlusOne, fd_set* readSet, fd_set* writeSet, fd_set* errorSet,
                      const PL_TIMEVAL* timeout)
{
    timeval limit{};
    if (timeout) {
        // Whole seconds are moved out of the microseconds: 1 s with 2500000 us becomes 3 s and
        // 500000 us.
        limit.tv_sec = timeout->seconds + timeout->microseconds / 1000000;
        limit.tv_usec = timeout->microseconds % 1000000;
    }
    int ready;
    do {
        // Linux writes the time left into limit, so a retry after a signal goes on with the
        // remainder instead of starting the full wait again.
        ready = select(highestPlusOne, readSet, writeSet, errorSet, timeout ? &limit : nullptr);
    } while (ready < 0 && errno == EINTR);
    return ready < 0 ? PL_SOCK_ERROR : ready;
}

int32_t PL_SockRecv(PL_SOCKET sock, void* buffer, uint32_t length)
{
    return TransferResult(recv(sock, buffer, length, 0));
}

int32_t PL_SockSend(PL_SOCKET sock, const void* buffer, uint32_t length)
{
    return TransferResult(send(sock, buffer, length, MSG_NOSIGNAL));
}

int32_t PL_SockRecvFrom(PL_SOCKET sock, void* buffer, uint32_t length, char* sender)
{
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    // MSG_TRUNC makes the call return the datagram's real size: 2000 bytes arriving for a
    // 1500-byte buffer give 2000, which the next check turns into an error.
    const ssize_t n = recvfrom(sock, buffer, length, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n > static_cast<ssize_t>(length)) return PL_SOCK_ERROR;  // cut short: the datagram did not fit
    if (n >= 0 && sender) inet_ntop(AF_INET, &from.sin_addr, sender, 16);
    return TransferResult(n);
}

int32_t PL_SockSendTo(PL_SOCKET sock, const void* buffer, uint32_t length, const char* address, uint16_t port)
{
    in_addr to{};
    if (!address || inet_pton(AF_INET, address, &to) != 1) return PL_SOCK_ERROR;
    const sockaddr_in target = Address(to, port);
    return TransferResult(sendto(sock, buffer, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&target),
                                 sizeof target));
}

int32_t PL_SockShutdown(PL_SOCKET sock)
{
    return shutdown(sock, SHUT_RDWR) == 0 ? 0 : PL_SOCK_ERROR;
}

int32_t PL_SockClose(PL_SOCKET sock)
{
    return close(sock) == 0 ? 0 : TransferResult(-1);
}
