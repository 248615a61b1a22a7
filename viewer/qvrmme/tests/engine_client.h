#pragma once

// Test client of the engine: acknowledgements are pushed to a queue on the
// engine threads and waited for on the test thread, never inside a callback.

extern "C" {
#include <libavutil/md5.h>
}

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "PL_Display.h"
#include "PL_Sound.h"
#include "QVRMME.h"

namespace engine_test {

struct Ack {
    uint32_t ack = 0;
    uint32_t result = 0;
    uint16_t handle = 0;
    uint16_t streamId = 0;
    uint64_t value = 0;
};

struct ShownFrame {
    uint64_t time;
    std::string md5;
    uint64_t mean;  // mean luma
    std::chrono::steady_clock::time_point shownAt;
    int width = 0;
    int height = 0;
};

inline std::string Md5(const uint8_t* bytes, int size)
{
    uint8_t digest[16];
    av_md5_sum(digest, bytes, size);
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

class Client {
public:
    explicit Client(const char* logPath = nullptr)
    {
        PL_SoundSetBackend(PL_SOUND_BACKEND_NULL, nullptr);
        display.pfnDisplay = OnFrame;
        display.pUser = this;
        QVRMME_Create(&engine, this, OnAck, logPath);
        Ack a;
        Wait(QM_CMD_ACK_CREATE, &a);
    }
    ~Client()
    {
        QVRMME_Delete(engine);
    }

    // Waits for the next acknowledgement of that kind (guard: 60 s).
    bool Wait(uint32_t ack, Ack* out, int seconds = 60)
    {
        std::unique_lock<std::mutex> lock(m_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            for (auto it = acks_.begin(); it != acks_.end(); ++it) {
                if (it->ack != ack) continue;
                *out = *it;
                acks_.erase(it);
                return true;
            }
            if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return false;
        }
    }

    // Posts a command and waits for its acknowledgement; the ack's result,
    // or the refusal's code (with 0xFF00 added) when it was not accepted.
    uint32_t Do(uint32_t rc, uint32_t ack, Ack* out = nullptr)
    {
        if (rc != QM_ERR_OK) return 0xFF00 | rc;
        Ack a;
        if (!Wait(ack, &a)) return 0xDEAD;
        if (out) *out = a;
        return a.result;
    }

    uint32_t Open(const std::string& path)
    {
        return Do(QVRMME_URLOpen(engine, 1, path.c_str(), uint32_t(path.size() + 1), &handle, "Halvion"),
                  QM_CMD_ACK_URLOPEN);
    }

    // Configures every stream (display and sound) and sets buffering.
    void ConfigureAll(uint32_t syncMode = 2, uint32_t percent = 30)
    {
        QVRMME_URL_INFO info{};
        info.handle = handle;
        QVRMME_GetURLInfo(engine, &info);
        for (uint32_t i = 0; i < info.streamCount; ++i) {
            QVRMME_STREAM_CONFIG config{};
            const bool video = info.pStream[i]->type == QM_STREAM_VIDEO;
            config.pRenderTarget = video ? static_cast<void*>(&display) : &sound;
            if (video) videoId = info.pStream[i]->streamId;
            Ack a;
            Do(QVRMME_SetStreamConfig(engine, handle, info.pStream[i]->streamId, &config), QM_CMD_ACK_SETSTREAMCONFIG,
               &a);
            configured.push_back(a);
        }
        QVRMME_FreeURLInfo(&info);
        QVRMME_URLSetBuffering(engine, handle, syncMode, percent);
    }

    uint32_t State()
    {
        uint32_t state = 0xFF;
        QVRMME_GetURLState(engine, handle, &state);
        return state;
    }

    // Polls the URL state until it is the one wanted (guard: 30 s).
    bool WaitState(uint32_t wanted)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (State() != wanted) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }

    uint32_t Close() { return Do(QVRMME_URLClose(engine, handle), QM_CMD_ACK_URLCLOSE); }

    std::vector<ShownFrame> Frames()
    {
        std::lock_guard<std::mutex> lock(m_);
        return frames_;
    }
    // Waits until the shown frames satisfy done (guard: 60 s unless given).
    template <class F>
    bool WaitFrames(F done, std::chrono::seconds guard = std::chrono::seconds(60))
    {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, guard, [&] { return done(frames_); });
    }
    void ClearFrames()
    {
        std::lock_guard<std::mutex> lock(m_);
        frames_.clear();
    }
    size_t PendingAcks()
    {
        std::lock_guard<std::mutex> lock(m_);
        return acks_.size();
    }
    // Waits until at least the expected number of each acknowledgement has
    // arrived (guard: 300 s); answers the counts received.
    std::map<uint32_t, int> WaitForCounts(const std::map<uint32_t, int>& expected)
    {
        std::unique_lock<std::mutex> lock(m_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        for (;;) {
            std::map<uint32_t, int> counts;
            for (const Ack& a : acks_) ++counts[a.ack];
            bool reached = true;
            for (const auto& [ack, n] : expected)
                if (counts[ack] < n) reached = false;
            if (reached || cv_.wait_until(lock, deadline) == std::cv_status::timeout) return counts;
        }
    }

    std::map<uint32_t, int> DrainCounts()
    {
        std::lock_guard<std::mutex> lock(m_);
        std::map<uint32_t, int> counts;
        for (const Ack& a : acks_) ++counts[a.ack];
        acks_.clear();
        return counts;
    }

    QVRMME_CTX* engine = nullptr;
    uint16_t handle = 0;
    uint16_t videoId = 0;
    PL_DISPLAY_PARAM display{};
    PL_SOUND_PARAM sound;
    std::vector<Ack> configured;
    // Off for benchmarks: a picture's hash and mean cost more than showing it.
    bool hashFrames = true;

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Ack> acks_;
    std::vector<ShownFrame> frames_;

    static void OnAck(QVRMME_CTX*, void* user, uint32_t code, uint32_t param, uint64_t value)
    {
        auto* self = static_cast<Client*>(user);
        std::lock_guard<std::mutex> lock(self->m_);
        self->acks_.push_back({code >> 24, code & 0xFF, uint16_t(param >> 16), uint16_t(param & 0xFFFF), value});
        self->cv_.notify_all();
    }

    static void OnFrame(uint32_t, int width, int height, void* picture, void* user, int, uint64_t time)
    {
        auto* self = static_cast<Client*>(user);
        ShownFrame f{time, "", 0, std::chrono::steady_clock::now(), width, height};
        if (self->hashFrames) {
            const auto* bytes = static_cast<const uint8_t*>(picture);
            uint64_t sum = 0;
            for (int i = 0; i < width * height; i += 97) sum += bytes[i];
            f.md5 = Md5(bytes, width * height * 3 / 2);
            f.mean = sum / (uint64_t(width) * height / 97 + 1);
        }
        std::lock_guard<std::mutex> lock(self->m_);
        self->frames_.push_back(f);
        self->cv_.notify_all();
    }
};

// Runs a shell command and gives its standard output and exit status.
inline std::string RunCommand(const std::string& command, int* status)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buffer[4096];
    size_t n;
    while (p && (n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    *status = p ? pclose(p) : -1;
    return out;
}

// The picture hashes of the stream-0 lines of framemd5 output (ffmpeg's or qvrplay's).
inline std::vector<std::string> FramemdHashes(const std::string& out)
{
    std::vector<std::string> hashes;
    size_t at = 0;
    while (at < out.size()) {
        const size_t end = std::min(out.find('\n', at), out.size());
        const std::string line = out.substr(at, end - at);
        if (line.rfind("0,", 0) == 0) hashes.push_back(line.substr(line.rfind(' ') + 1));
        at = end + 1;
    }
    return hashes;
}

}  // namespace engine_test
