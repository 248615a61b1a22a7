#pragma once

// Peers of the network-source tests, on 127.0.0.1 only: the GStreamer RTSP
// server (tests/rtsp_server.py run by Debian's own python3) and a scripted
// TCP server (RTSP answers a real server does not give, the maker's camera).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rtsp_test {

// The GStreamer server, started on a free port and stopped (its standard
// input closed, then killed) when the object ends; given an MP4 file, it
// streams that file's H.264 track in RTP packets of up to mtu bytes. port
// 0: not available.
class GstServer {
public:
    explicit GstServer(const std::string& file = {}, int mtu = 1400)
    {
        int in[2], out[2];
        if (pipe(in) != 0) return;
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            const char* script = SOURCE_DIR "/viewer/qvrmme/tests/rtsp_server.py";
            if (file.empty()) execl("/usr/bin/python3", "python3", script, nullptr);
            else execl("/usr/bin/python3", "python3", script, file.c_str(), std::to_string(mtu).c_str(), nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos && poll(&p, 1, 30000) == 1) {
            char c[64];
            const ssize_t n = read(out[0], c, sizeof c);
            if (n <= 0) break;
            line.append(c, size_t(n));
        }
        close(out[0]);
        if (line.rfind("PORT ", 0) == 0) port = static_cast<uint16_t>(std::stoi(line.substr(5)));
    }
    ~GstServer()
    {
        if (stdin_ >= 0) close(stdin_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string Url() const { return "rtsp://127.0.0.1:" + std::to_string(port) + "/live"; }

    uint16_t port = 0;

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
};

inline std::string Response(int cseq, int status, const std::string& headers = {}, const std::string& body = {})
{
    std::string r = "RTSP/1.0 " + std::to_string(status) + " X\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers;
    if (!body.empty()) r += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

// One answer of the scripted server: the chunks it sends (each its own
// write), after reading one request when it waits for one.
struct Reply {
    Reply() = default;
    Reply(std::vector<std::string> c, bool after = true, std::function<void()> wait = {}, int gap = 0)
        : chunks(std::move(c)), afterRequest(after), before(std::move(wait)), gapMs(gap)
    {
    }
    std::vector<std::string> chunks;
    bool afterRequest = true;
    std::function<void()> before;  // waited for before the chunks go out
    int gapMs = 0;                 // chunk k goes out k x gapMs after the first: a server that trickles, or
                                   // a camera sending in real time
};

// One message of the maker's camera protocol: the 12-byte header (motion
// flag, sequence number, length, type, third word) and the body.
inline std::string CameraMessage(const char* type, uint32_t third, const std::string& body, uint8_t motion = 0,
                                 uint8_t seq = 0)
{
    const uint32_t first = (uint32_t(motion) << 31) | (uint32_t(seq & 0x3F) << 25) | uint32_t(12 + body.size());
    std::string m;
    for (uint32_t word : {first, 0u, third})
        for (int shift = 24; shift >= 0; shift -= 8) m += char(word >> shift);
    m.replace(4, 4, type, 4);
    return m + body;
}

// A TCP socket listening on a free port of 127.0.0.1; -1 when it cannot.
inline int ListenOnLoopback(int backlog, uint16_t* port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// A listening socket on 127.0.0.1 that never accepts: connections complete
// in the kernel and then hear nothing.
class HalfOpenPeer {
public:
    HalfOpenPeer() : fd_(ListenOnLoopback(4, &port)) {}
    ~HalfOpenPeer() { close(fd_); }
    HalfOpenPeer(const HalfOpenPeer&) = delete;
    HalfOpenPeer& operator=(const HalfOpenPeer&) = delete;
    uint16_t port = 0;

private:
    int fd_ = -1;
};

// Accepts one connection on 127.0.0.1, plays its replies, then keeps the
// connection open without a word until the client closes it (or closes it
// itself with closeAtEnd).
class ScriptedServer {
public:
    explicit ScriptedServer(std::vector<Reply> replies, bool closeAtEnd = false)
        : replies_(std::move(replies)), listen_(ListenOnLoopback(1, &port))
    {
        thread_ = std::thread([this, closeAtEnd] { Serve(closeAtEnd); });
    }
    ~ScriptedServer()
    {
        stop_ = true;
        shutdown(listen_, SHUT_RDWR);
        thread_.join();
        close(listen_);
    }
    std::string Url(const std::string& path = "live") const
    {
        return "rtsp://127.0.0.1:" + std::to_string(port) + "/" + path;
    }
    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> lock(m_);
        return requests_;
    }

    uint16_t port = 0;

private:
    std::vector<Reply> replies_;
    int listen_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<std::string> requests_;

    // Waits for readable bytes, giving up when the test ends.
    bool WaitReadable(int fd)
    {
        pollfd p{fd, POLLIN, 0};
        while (!stop_) {
            if (poll(&p, 1, 50) == 1) return true;
        }
        return false;
    }
    // Waits until then, cut short when the test ends.
    void PauseUntil(std::chrono::steady_clock::time_point then)
    {
        for (auto now = std::chrono::steady_clock::now(); now < then && !stop_; now = std::chrono::steady_clock::now())
            poll(nullptr, 0, int(std::min<long long>(50, std::chrono::ceil<std::chrono::milliseconds>(then - now).count())));
    }
    bool ReadRequest(int fd)
    {
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
            if (!WaitReadable(fd)) return false;
            char c[512];
            const ssize_t n = recv(fd, c, sizeof c, 0);
            if (n <= 0) return false;
            request.append(c, size_t(n));
        }
        std::lock_guard<std::mutex> lock(m_);
        requests_.push_back(request);
        return true;
    }
    void Serve(bool closeAtEnd)
    {
        if (!WaitReadable(listen_)) return;
        const int fd = accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (const Reply& reply : replies_) {
            if (reply.afterRequest && !ReadRequest(fd)) break;
            if (reply.before) reply.before();
            const auto first = std::chrono::steady_clock::now();
            for (size_t k = 0; k < reply.chunks.size() && !stop_; ++k) {
                PauseUntil(first + std::chrono::milliseconds(k * size_t(reply.gapMs)));
                send(fd, reply.chunks[k].data(), reply.chunks[k].size(), MSG_NOSIGNAL);
            }
        }
        if (!closeAtEnd) {
            char c[512];
            while (WaitReadable(fd) && recv(fd, c, sizeof c, 0) > 0) {
            }
        }
        close(fd);
    }
};

}  // namespace rtsp_test
