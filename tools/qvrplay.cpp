// Headless player over the engine interface, for tests, benchmarks and
// scripts:
//   qvrplay FILE [--framemd5] [--free-run] [--speed X] [--seek MS]
//                [--keyframes] [--wav OUT] [--log PATH] [--frames N]
//   qvrplay FILE --repair [--log PATH]
//   qvrplay FILE --export OUT.avi [--range FROM_MS:TO_MS]
//   qvrplay FILE --record OUT.{qvr,mp4,avi} [--record-from MS] [--pre-record S]
//                [--record-max-bytes N] [--record-max-sec S] [play options]
// Plays FILE (a recording, or an rtsp:// URL) to its end, or until N frames
// were shown (live streams have no end), with a null display and null sound
// (or a WAV file) and prints, with --framemd5, one ffmpeg framemd5 line per shown frame,
// then "frames=N late_drops=D duration_ms=T". Exit 0 on a clean end.
// With --repair it mends FILE in place with the engine's repair worker (MP4
// or QVR by the file's type), prints "repair=CODE NAME" and exits with CODE
// (0 repaired, 20 needed no repair).
// With --export it exports the recording (or the range of it) to an AVI
// file through the engine and prints "export result=N NAME" with the
// acknowledged result; the exit status is that result.
// With --record it records the played file into OUT while it plays: the
// recording starts once a picture MS ms after the first one was shown (with
// S seconds of pre-record) and ends at the end of play or at a limit, then
// "record start=R1 end=R2 NAME first=T1 last=T2" gives the acknowledged
// results, the error's name and the recording's first and last sample times.

extern "C" {
#include <libavutil/md5.h>
}

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "PL_Display.h"
#include "PL_Sound.h"
#include "QVRMME.h"

namespace {

struct Options {
    std::string file;
    bool framemd5 = false;
    bool freeRun = false;
    float speed = 1.0f;
    bool seek = false;
    uint64_t seekMs = 0;
    bool keyFrames = false;
    bool repair = false;
    std::string wav;
    std::string log;
    std::string exportPath;
    uint32_t fromMs = 0;
    uint32_t toMs = 0x0FFFFFFF;
    uint64_t frames = 0;  // stop after this many shown frames; 0: play to the end
    std::string recordPath;
    uint64_t recordFromMs = 0;
    uint32_t preRecordSec = 0;
    uint32_t recordMaxBytes = 0;
    uint32_t recordMaxSec = 0;
};

struct Ack {
    uint32_t ack, result;
    uint16_t streamId;
    uint64_t value;
};

// Acknowledgements arrive on engine threads; they are queued here and
// waited for on the main thread.
class AckQueue {
public:
    void Push(const Ack& a)
    {
        std::lock_guard<std::mutex> lock(m_);
        q_.push_back(a);
        cv_.notify_all();
    }
    bool Wait(uint32_t ack, Ack* out, std::chrono::seconds timeout = std::chrono::seconds(60))
    {
        std::unique_lock<std::mutex> lock(m_);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (auto it = q_.begin(); it != q_.end(); ++it) {
                if (it->ack != ack) continue;
                *out = *it;
                q_.erase(it);
                return true;
            }
            if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return false;
        }
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Ack> q_;
};

struct Frames {
    std::mutex m;
    std::condition_variable shownMore;
    uint64_t shown = 0;
    std::vector<std::string> lines;
    bool md5 = false;
    uint64_t base = 0;
    bool haveBase = false;
    uint64_t lastMs = 0;  // of the last picture shown, from the first
};

void OnAck(QVRMME_CTX*, void* user, uint32_t code, uint32_t param, uint64_t value)
{
    static_cast<AckQueue*>(user)->Push({code >> 24, code & 0xFF, uint16_t(param & 0xFFFF), value});
}

void OnFrame(uint32_t, int width, int height, void* picture, void* user, int, uint64_t time)
{
    auto* frames = static_cast<Frames*>(user);
    {
        std::lock_guard<std::mutex> lock(frames->m);
        ++frames->shown;
        if (!frames->haveBase) {
            frames->base = time;
            frames->haveBase = true;
        }
        frames->lastMs = time - frames->base;
    }
    frames->shownMore.notify_all();
    if (!frames->md5) return;
    const int size = width * height * 3 / 2;
    uint8_t digest[16];
    av_md5_sum(digest, static_cast<const uint8_t*>(picture), size);
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    std::lock_guard<std::mutex> lock(frames->m);
    const unsigned long long ms = time - frames->base;
    char line[160];
    std::snprintf(line, sizeof line, "0, %10llu, %10llu, %8d, %8d, %s", ms, ms, 1, size, hex);
    frames->lines.emplace_back(line);
}

const char* ErrorName(uint32_t code)
{
    static const char* names[] = {"QM_ERR_OK", "QM_ERR_FILE_NOT_FOUND", "QM_ERR_INVALID_ARG",
                                  "QM_ERR_INVALID_STATE", "QM_ERR_INVALID_DATA", "QM_ERR_NO_MEMORY",
                                  "QM_ERR_SYSTEM", "QM_ERR_NOT_SUPPORTED", "QM_ERR_ALREADY_OPEN",
                                  "QM_ERR_UNAUTHORIZED", "QM_ERR_AUTH_FAILED", "QM_ERR_NOT_CONNECTED",
                                  "QM_ERR_CONNECTION_CLOSED", "QM_ERR_TIMEOUT", "QM_ERR_14", "QM_ERR_NO_MORE",
                                  "QM_ERR_16", "QM_ERR_NEW_CONNECTION", "QM_ERR_VERSION_MISMATCH",
                                  "QM_ERR_RECOVERY_IMPOSSIBLE", "QM_ERR_REGULAR_FILE", "QM_ERR_BAD_RESPONSE"};
    return code < sizeof names / sizeof names[0] ? names[code] : "QM_ERR_UNKNOWN";
}

int Fail(const char* step, uint32_t code)
{
    std::fprintf(stderr, "qvrplay: %s failed: %s (%u)\n", step, ErrorName(code), code);
    return code ? int(code) : 1;
}

bool ParseRange(const char* text, Options* o)
{
    char* end = nullptr;
    const unsigned long from = std::strtoul(text, &end, 10);
    if (end == text || *end != ':') return false;
    const char* second = end + 1;
    const unsigned long to = std::strtoul(second, &end, 10);
    if (end == second || *end != '\0' || from > to || to > 0xFFFFFFFFul) return false;
    o->fromMs = uint32_t(from);
    o->toMs = uint32_t(to);
    return true;
}

bool ParseArgs(int argc, char** argv, Options* o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--framemd5") o->framemd5 = true;
        else if (a == "--free-run") o->freeRun = true;
        else if (a == "--keyframes") o->keyFrames = true;
        else if (a == "--repair") o->repair = true;
        else if (a == "--speed") { const char* v = value(); if (!v) return false; o->speed = std::strtof(v, nullptr); }
        else if (a == "--seek") { const char* v = value(); if (!v) return false; o->seek = true; o->seekMs = std::strtoull(v, nullptr, 10); }
        else if (a == "--wav") { const char* v = value(); if (!v) return false; o->wav = v; }
        else if (a == "--log") { const char* v = value(); if (!v) return false; o->log = v; }
        else if (a == "--export") { const char* v = value(); if (!v) return false; o->exportPath = v; }
        else if (a == "--range") { const char* v = value(); if (!v || !ParseRange(v, o)) return false; }
        else if (a == "--frames") { const char* v = value(); if (!v) return false; o->frames = std::strtoull(v, nullptr, 10); }
        else if (a == "--record") { const char* v = value(); if (!v) return false; o->recordPath = v; }
        else if (a == "--record-from") { const char* v = value(); if (!v) return false; o->recordFromMs = std::strtoull(v, nullptr, 10); }
        else if (a == "--pre-record") { const char* v = value(); if (!v) return false; o->preRecordSec = uint32_t(std::strtoul(v, nullptr, 10)); }
        else if (a == "--record-max-bytes") { const char* v = value(); if (!v) return false; o->recordMaxBytes = uint32_t(std::strtoul(v, nullptr, 10)); }
        else if (a == "--record-max-sec") { const char* v = value(); if (!v) return false; o->recordMaxSec = uint32_t(std::strtoul(v, nullptr, 10)); }
        else if (!a.empty() && a[0] != '-' && o->file.empty()) o->file = a;
        else return false;
    }
    return !o->file.empty();
}

bool IsMP4File(const std::string& path)
{
    char head[8] = {};
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    const bool read = std::fread(head, 1, sizeof head, file) == sizeof head;
    std::fclose(file);
    return read && std::memcmp(head + 4, "ftyp", 4) == 0;
}

int Repair(const Options& o)
{
    AckQueue acks;
    QVRMME_CTX* engine = nullptr;
    const uint32_t created = QVRMME_Create(&engine, &acks, OnAck, o.log.empty() ? nullptr : o.log.c_str());
    if (created != QM_ERR_OK) return Fail("create", created);
    const bool mp4 = IsMP4File(o.file);
    uint32_t result = mp4 ? QVRMME_RecoverMP4Open(engine, o.file.c_str()) : QVRMME_RecoverQVROpen(engine, o.file.c_str());
    Ack a;
    if (result == QM_ERR_OK)
        result = acks.Wait(mp4 ? QM_CMD_ACK_RECOVERMP4_END : QM_CMD_ACK_RECOVERQVR_END, &a, std::chrono::seconds(600))
                     ? a.result
                     : uint32_t(QM_ERR_TIMEOUT);
    if (mp4)
        QVRMME_RecoverMP4Close(engine);
    else
        QVRMME_RecoverQVRClose(engine);
    QVRMME_Delete(engine);
    std::printf("repair=%u %s\n", result, ErrorName(result));
    return int(result);
}

class Player {
public:
    explicit Player(const Options& o) : o_(o) {}
    ~Player()
    {
        if (handle_) {
            QVRMME_URLClose(engine_, handle_);
            Ack a;
            acks_.Wait(QM_CMD_ACK_URLCLOSE, &a);
        }
        QVRMME_Delete(engine_);
    }
    int Run();

private:
    const Options& o_;
    AckQueue acks_;
    Frames frames_;
    QVRMME_CTX* engine_ = nullptr;
    uint16_t handle_ = 0;
    PL_DISPLAY_PARAM display_{};
    PL_SOUND_PARAM sound_;
    uint16_t videoId_ = 0;
    int playable_ = 0;

    uint32_t Command(uint32_t rc, uint32_t ack, Ack* out)
    {
        if (rc != QM_ERR_OK) return rc;
        if (!acks_.Wait(ack, out)) return QM_ERR_TIMEOUT;
        return out->result;
    }
    uint32_t ConfigureStreams();
    int Export();
    uint32_t PlayToEnd();
    uint32_t StartRecording();
    void EndRecording(uint32_t started);
};

// Starts the recording once the picture at recordFromMs was shown.
uint32_t Player::StartRecording()
{
    {
        std::unique_lock<std::mutex> lock(frames_.m);
        frames_.shownMore.wait_for(lock, std::chrono::seconds(600), [this] {
            return frames_.haveBase && frames_.lastMs >= o_.recordFromMs;
        });
    }
    Ack a;
    return Command(QVRMME_URLRecordStart(engine_, handle_, o_.recordPath.c_str(), uint32_t(o_.recordPath.size() + 1),
                                         o_.recordMaxBytes, o_.recordMaxSec),
                   QM_CMD_ACK_RECORDSTART, &a);
}

// Ends a recording still running (one that met a limit or a write error was
// ended by the engine, which acknowledged it the same way) and reports it.
void Player::EndRecording(uint32_t started)
{
    Ack a{};
    uint32_t ended = started;
    if (started == QM_ERR_OK) {
        if (QVRMME_URLIsRecording(engine_, handle_)) QVRMME_URLRecordEnd(engine_, handle_);
        ended = acks_.Wait(QM_CMD_ACK_RECORDEND, &a) ? a.result : uint32_t(QM_ERR_TIMEOUT);
    }
    uint64_t first = 0, last = 0;
    QVRMME_URLGetRecordTime(engine_, handle_, &first, &last);
    std::printf("record start=%u end=%u %s first=%llu last=%llu\n", started, ended, ErrorName(ended),
                (unsigned long long)first, (unsigned long long)last);
}

int Player::Export()
{
    Ack a;
    uint32_t rc = QVRMME_ExportOpen(engine_, o_.file.c_str(), o_.fromMs, o_.toMs, o_.exportPath.c_str());
    if (rc != QM_ERR_OK) return Fail("export", rc);
    if (!acks_.Wait(QM_CMD_ACK_EXPORT_END, &a, std::chrono::seconds(3600))) return Fail("export", QM_ERR_TIMEOUT);
    QVRMME_ExportClose(engine_);
    std::printf("export result=%u %s\n", a.result, ErrorName(a.result));
    return int(a.result);
}

uint32_t Player::PlayToEnd()
{
    Ack a;
    if (o_.frames > 0) {
        std::unique_lock<std::mutex> lock(frames_.m);
        const bool shown =
            frames_.shownMore.wait_for(lock, std::chrono::seconds(120), [this] { return frames_.shown >= o_.frames; });
        return shown ? QM_ERR_OK : QM_ERR_TIMEOUT;
    }
    for (int i = 0; i < playable_; ++i) {
        if (!acks_.Wait(QM_CMD_ACK_URLPLAYEND, &a, std::chrono::seconds(3600))) return QM_ERR_TIMEOUT;
        if (a.result != QM_ERR_OK) return a.result;
    }
    return QM_ERR_OK;
}

uint32_t Player::ConfigureStreams()
{
    QVRMME_URL_INFO info{};
    info.handle = handle_;
    uint32_t rc = QVRMME_GetURLInfo(engine_, &info);
    if (rc != QM_ERR_OK) return rc;
    display_.pfnDisplay = OnFrame;
    display_.pUser = &frames_;
    for (uint32_t i = 0; i < info.streamCount && rc == QM_ERR_OK; ++i) {
        const QVRMME_STREAM_INFO* s = info.pStream[i];
        if (!s->decodable && s->type == QM_STREAM_VIDEO)
            std::fprintf(stderr, "qvrplay: video stream %u cannot be decoded\n", unsigned(s->streamId));
        if (!s->decodable) continue;
        QVRMME_STREAM_CONFIG config{};
        config.pRenderTarget = s->type == QM_STREAM_VIDEO ? static_cast<void*>(&display_) : &sound_;
        if (s->type == QM_STREAM_VIDEO) videoId_ = s->streamId;
        Ack a;
        rc = Command(QVRMME_SetStreamConfig(engine_, handle_, s->streamId, &config), QM_CMD_ACK_SETSTREAMCONFIG, &a);
        ++playable_;
    }
    QVRMME_FreeURLInfo(&info);
    return rc;
}

int Player::Run()
{
    frames_.md5 = o_.framemd5;
    if (!o_.wav.empty()) PL_SoundSetBackend(PL_SOUND_BACKEND_WAV, o_.wav.c_str());
    else PL_SoundSetBackend(PL_SOUND_BACKEND_NULL, nullptr);
    uint32_t rc = QVRMME_Create(&engine_, &acks_, OnAck, o_.log.empty() ? nullptr : o_.log.c_str());
    if (rc != QM_ERR_OK) return Fail("create", rc);
    Ack a;
    acks_.Wait(QM_CMD_ACK_CREATE, &a);
    if (!o_.exportPath.empty()) return Export();
    rc = QVRMME_URLOpen(engine_, 1, o_.file.c_str(), uint32_t(o_.file.size() + 1), &handle_, "Halvion");
    if ((rc = Command(rc, QM_CMD_ACK_URLOPEN, &a)) != QM_ERR_OK) return Fail("open", rc);
    if ((rc = ConfigureStreams()) != QM_ERR_OK) return Fail("configure", rc);
    if (o_.freeRun) QVRMME_URLSetBuffering(engine_, handle_, 0, 0);
    else QVRMME_URLSetBuffering(engine_, handle_, 2, 30);
    if (o_.preRecordSec) QVRMME_URLSetPreRecordTime(engine_, handle_, o_.preRecordSec);
    if (o_.speed != 1.0f || o_.keyFrames) {
        rc = QVRMME_URLSetPlaySpeed(engine_, handle_, o_.speed, o_.keyFrames ? 1 : 0);
        if (rc != QM_ERR_OK) return Fail("speed", rc);
    }
    const auto start = std::chrono::steady_clock::now();
    if ((rc = Command(QVRMME_URLPlay(engine_, handle_), QM_CMD_ACK_URLPLAY, &a)) != QM_ERR_OK)
        return Fail("play", rc);
    if (o_.seek && (rc = Command(QVRMME_URLSeek(engine_, handle_, o_.seekMs), QM_CMD_ACK_URLSEEK, &a)) != QM_ERR_OK)
        return Fail("seek", rc);
    const bool record = !o_.recordPath.empty();
    const uint32_t recordStart = record ? StartRecording() : uint32_t{QM_ERR_OK};
    if ((rc = PlayToEnd()) != QM_ERR_OK) return Fail("play to end", rc);
    if (record) EndRecording(recordStart);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    QVRMME_STREAM_INFO video{};
    video.streamId = videoId_;
    if (videoId_) QVRMME_GetStreamInfo(engine_, handle_, &video);
    if (o_.frames > 0 && (rc = Command(QVRMME_URLStop(engine_, handle_), QM_CMD_ACK_URLSTOP, &a)) != QM_ERR_OK)
        return Fail("stop", rc);
    {
        std::lock_guard<std::mutex> lock(frames_.m);
        for (const auto& line : frames_.lines) std::printf("%s\n", line.c_str());
    }
    std::printf("frames=%llu late_drops=%u duration_ms=%lld\n", (unsigned long long)video.frameCount,
                video.lateDrops, (long long)ms.count());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!ParseArgs(argc, argv, &o)) {
        std::fprintf(stderr,
                     "usage: qvrplay FILE [--framemd5] [--free-run] [--speed X] [--seek MS] [--keyframes] "
                     "[--wav OUT] [--log PATH] [--frames N]\n"
                     "       qvrplay FILE --repair [--log PATH]\n"
                     "       qvrplay FILE --export OUT.avi [--range FROM_MS:TO_MS]\n"
                     "       qvrplay FILE --record OUT.{qvr,mp4,avi} [--record-from MS] [--pre-record S] "
                     "[--record-max-bytes N] [--record-max-sec S] [play options]\n");
        return 2;
    }
    if (o.repair) {
        const int rc = Repair(o);
        std::fflush(stdout);
        return rc;
    }
    Player player(o);
    const int rc = player.Run();
    std::fflush(stdout);
    return rc;
}
