// Headless player over the engine interface, for tests, benchmarks and
// scripts:
//   qvrplay FILE [--framemd5] [--free-run] [--speed X] [--seek MS]
//                [--keyframes] [--wav OUT] [--log PATH] [--frames N]
//   qvrplay FILE --repair [--log PATH]
//   qvrplay FILE --export OUT.avi [--range FROM_MS:TO_MS]
//   qvrplay FILE --record OUT.{qvr,mp4,avi} [--record-from MS] [--pre-record S]
//                [--record-max-bytes N] [--record-max-sec S] [play options]
// Plays FILE (a recording, or an rtsp:// or ipca:// URL) to its end (a live
// stream's end is the one its server gives), or until N frames were shown,
// with a null display and null sound (or a WAV file, of a play at speed 1
// only: at other speeds the engine passes the sound over) and prints, with
// --framemd5, one ffmpeg framemd5 line per shown frame as it is shown, then
// "frames=N late_drops=D duration_ms=T". With --seek it seeks, once the
// first picture was shown, to MS ms after it. Exit 0 on a clean end. A failure
// the engine reports (a stream that broke off, a camera that took another
// client), 30 s without a picture or an acknowledgement, SIGINT and SIGTERM
// end the play at once: the recording, when one runs, is finished, one line
// on stderr says why, and the exit status is the error's code (128 + the
// signal's number for a signal).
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

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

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

// Everything the main thread waits for, under one lock: the engine's
// acknowledgements (on engine threads), the pictures shown (on the render
// thread) and a signal that ends the program. Each wait ends when what it
// waits for is there, when the engine reports a failure of the stream,
// when a signal came, or when nothing at all arrived for a while.
class Events {
public:
    enum End { kReached, kFailed, kSignal, kIdle };

    void Push(const Ack& a)
    {
        std::lock_guard<std::mutex> lock(m_);
        acks_.push_back(a);
        if (a.ack == QM_CMD_ACK_EXCEPTION && !failed_) {
            failed_ = true;
            failure_ = a;
        }
        Progress();
    }
    void Picture(const uint8_t* picture, int width, int height, uint64_t time)
    {
        std::lock_guard<std::mutex> lock(m_);
        ++shown_;
        if (!haveBase_) {
            base_ = time;
            haveBase_ = true;
        }
        // A picture may come before the first (a seek back, a step back in
        // the times): its time from the first is negative.
        lastMs_ = int64_t(time - base_);
        if (md5_) PrintFrameMd5(picture, width * height * 3 / 2, lastMs_);
        Progress();
    }
    void Signal(int number)
    {
        std::lock_guard<std::mutex> lock(m_);
        signal_ = number;
        cv_.notify_all();
    }
    void PrintMd5(bool on) { md5_ = on; }

    // Waits until reached() (called under the lock) holds; with
    // stopOnTrouble a failure report or a signal ends the wait too. idle:
    // how long the wait goes on without any acknowledgement or picture.
    template <class F>
    End Wait(F reached, std::chrono::milliseconds idle, bool stopOnTrouble = true)
    {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            if (reached()) return kReached;
            if (stopOnTrouble && failed_) return kFailed;
            if (stopOnTrouble && signal_) return kSignal;
            if (cv_.wait_until(lock, lastProgress_ + idle) == std::cv_status::timeout &&
                std::chrono::steady_clock::now() >= lastProgress_ + idle) {
                idled_ = idle;
                return kIdle;
            }
        }
    }
    // Waits for an acknowledgement of that kind and takes the oldest into out.
    End WaitFor(uint32_t ack, Ack* out, std::chrono::milliseconds idle, bool stopOnTrouble = true)
    {
        return Wait([&] { return Take(ack, out); }, idle, stopOnTrouble);
    }
    // Under the lock (from a wait's test): takes the oldest acknowledgement
    // of that kind.
    bool Take(uint32_t ack, Ack* out)
    {
        for (auto it = acks_.begin(); it != acks_.end(); ++it) {
            if (it->ack != ack) continue;
            *out = *it;
            acks_.erase(it);
            return true;
        }
        return false;
    }
    // Under the lock: whether such an acknowledgement is waiting.
    bool Has(uint32_t ack, uint16_t streamId) const
    {
        return std::any_of(acks_.begin(), acks_.end(),
                           [&](const Ack& a) { return a.ack == ack && a.streamId == streamId; });
    }
    // Under the lock: pictures shown, the time of the last one from the first.
    uint64_t Shown() const { return shown_; }
    bool AnyShown() const { return haveBase_; }
    uint64_t FirstTime() const { return base_; }
    int64_t LastMs() const { return lastMs_; }
    // Once a wait ended for it.
    Ack Failure()
    {
        std::lock_guard<std::mutex> lock(m_);
        return failure_;
    }
    int SignalNumber()
    {
        std::lock_guard<std::mutex> lock(m_);
        return signal_;
    }
    long long IdleSeconds()
    {
        std::lock_guard<std::mutex> lock(m_);
        return std::chrono::duration_cast<std::chrono::seconds>(idled_).count();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Ack> acks_;
    bool failed_ = false;
    Ack failure_{};
    int signal_ = 0;
    std::chrono::milliseconds idled_{0};  // of the wait that nothing ended
    std::chrono::steady_clock::time_point lastProgress_ = std::chrono::steady_clock::now();
    uint64_t shown_ = 0;
    bool md5_ = false;
    uint64_t base_ = 0;
    bool haveBase_ = false;
    int64_t lastMs_ = 0;  // of the last picture shown, from the first

    void Progress()
    {
        lastProgress_ = std::chrono::steady_clock::now();
        cv_.notify_all();
    }
    // One ffmpeg framemd5 line, out at once so that a file or a pipe has
    // every picture shown so far.
    static void PrintFrameMd5(const uint8_t* picture, int size, int64_t ms)
    {
        uint8_t digest[16];
        av_md5_sum(digest, picture, size);
        char hex[33];
        for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        std::printf("0, %10lld, %10lld, %8d, %8d, %s\n", (long long)ms, (long long)ms, 1, size, hex);
        std::fflush(stdout);
    }
};

// SIGINT and SIGTERM, blocked in every thread, are taken by one thread of
// their own and handed to the waits as an event.
class SignalWatch {
public:
    explicit SignalWatch(Events* events) : events_(events)
    {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        thread_ = std::thread([this] { Run(); });
    }
    ~SignalWatch()
    {
        done_ = true;
        pthread_kill(thread_.native_handle(), SIGTERM);
        thread_.join();
    }

private:
    Events* events_;
    sigset_t set_;
    std::atomic<bool> done_{false};
    std::thread thread_;

    void Run()
    {
        for (;;) {
            int number = 0;
            if (sigwait(&set_, &number) != 0 || done_) return;
            events_->Signal(number);
        }
    }
};

// Waits allow this long without any acknowledgement or picture.
constexpr std::chrono::milliseconds kIdle = std::chrono::seconds(30);

void OnAck(QVRMME_CTX*, void* user, uint32_t code, uint32_t param, uint64_t value)
{
    static_cast<Events*>(user)->Push({code >> 24, code & 0xFF, uint16_t(param & 0xFFFF), value});
}

void OnFrame(uint32_t, int width, int height, void* picture, void* user, int, uint64_t time)
{
    static_cast<Events*>(user)->Picture(static_cast<const uint8_t*>(picture), width, height, time);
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

// What a result means to the user when the step that failed tells no more.
const char* Meaning(uint32_t code)
{
    switch (code) {
    case QM_ERR_UNAUTHORIZED: return "not authorised: the server asks for a login";
    case QM_ERR_AUTH_FAILED: return "not authorised: the login was refused";
    default: return "";
    }
}

int Fail(const char* step, uint32_t code, std::string detail = {})
{
    if (detail.empty()) detail = Meaning(code);
    std::fprintf(stderr, "qvrplay: %s failed: %s (%u)%s%s\n", step, ErrorName(code), code, detail.empty() ? "" : ": ",
                 detail.c_str());
    return code ? int(code) : 1;
}

// The line and the exit status of a wait that ended before what it waited
// for: the engine's failure report, a signal, or a silent engine.
int Ended(Events& events, Events::End end, const char* step)
{
    switch (end) {
    case Events::kFailed: {
        const Ack a = events.Failure();
        if (a.result != QM_ERR_NEW_CONNECTION) return Fail(step, a.result, "the stream broke off");
        char from[80];
        std::snprintf(from, sizeof from, "the camera took a connection from %u.%u.%u.%u", unsigned(a.value >> 24 & 0xFF),
                      unsigned(a.value >> 16 & 0xFF), unsigned(a.value >> 8 & 0xFF), unsigned(a.value & 0xFF));
        return Fail(step, a.result, from);
    }
    case Events::kSignal: {
        const int number = events.SignalNumber();
        std::fprintf(stderr, "qvrplay: %s ended by %s\n", step, number == SIGINT ? "SIGINT" : "SIGTERM");
        return 128 + number;
    }
    case Events::kIdle:
        return Fail(step, QM_ERR_TIMEOUT,
                    "no picture and no acknowledgement came for " + std::to_string(events.IdleSeconds()) + " s");
    default: return 0;
    }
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

int Repair(const Options& o, Events& events)
{
    QVRMME_CTX* engine = nullptr;
    const uint32_t created = QVRMME_Create(&engine, &events, OnAck, o.log.empty() ? nullptr : o.log.c_str());
    if (created != QM_ERR_OK) return Fail("create", created);
    const bool mp4 = IsMP4File(o.file);
    uint32_t result = mp4 ? QVRMME_RecoverMP4Open(engine, o.file.c_str()) : QVRMME_RecoverQVROpen(engine, o.file.c_str());
    Events::End end = Events::kReached;
    if (result == QM_ERR_OK) {
        Ack a{};
        const uint32_t ack = mp4 ? QM_CMD_ACK_RECOVERMP4_END : QM_CMD_ACK_RECOVERQVR_END;
        end = events.WaitFor(ack, &a, std::chrono::minutes(10));
        result = a.result;
    }
    if (mp4)
        QVRMME_RecoverMP4Close(engine);
    else
        QVRMME_RecoverQVRClose(engine);
    QVRMME_Delete(engine);
    if (end != Events::kReached) return Ended(events, end, "repair");
    std::printf("repair=%u %s\n", result, ErrorName(result));
    return int(result);
}

class Player {
public:
    Player(const Options& o, Events& events) : o_(o), events_(events) {}
    ~Player()
    {
        if (handle_) {
            QVRMME_URLClose(engine_, handle_);
            Await(QM_CMD_ACK_URLCLOSE, false);
        }
        QVRMME_Delete(engine_);
    }
    int Run();

private:
    // A wait that ended before what it waited for; ended_ says why.
    static constexpr uint32_t kNotReached = 0xFFFFFFFF;

    const Options& o_;
    Events& events_;
    QVRMME_CTX* engine_ = nullptr;
    uint16_t handle_ = 0;
    PL_DISPLAY_PARAM display_{};
    PL_SOUND_PARAM sound_;
    uint16_t videoId_ = 0;
    int playable_ = 0;
    uint64_t durationMs_ = 0;
    Events::End ended_ = Events::kReached;

    uint32_t Reached(Events::End end, uint32_t result)
    {
        ended_ = end;
        return end == Events::kReached ? result : kNotReached;
    }
    // The acknowledgement's result; stopOnTrouble: a failure report or a
    // signal ends the wait first.
    uint32_t Await(uint32_t ack, bool stopOnTrouble = true)
    {
        Ack a{};
        const Events::End end = events_.WaitFor(ack, &a, kIdle, stopOnTrouble);
        return Reached(end, a.result);
    }
    uint32_t Command(uint32_t rc, uint32_t ack, bool stopOnTrouble = true)
    {
        return rc != QM_ERR_OK ? rc : Await(ack, stopOnTrouble);
    }
    // The line and exit status of a step that failed or was cut short.
    int Failed(const char* step, uint32_t result)
    {
        return result == kNotReached ? Ended(events_, ended_, step) : Fail(step, result);
    }
    uint32_t ConfigureStreams();
    int Export();
    uint32_t PlayToEnd();
    int Record();
    uint32_t SeekFromFirstPicture();
    uint32_t StartRecording();
    void EndRecording(uint32_t started);
};

// Seeks to seekMs from the first picture, once it was shown (the times of
// a recording count from its own start); without pictures, to seekMs.
uint32_t Player::SeekFromFirstPicture()
{
    uint64_t first = 0;
    if (videoId_) {
        const Events::End end = events_.Wait(
            [this, &first] {
                first = events_.FirstTime();
                return events_.AnyShown() || events_.Has(QM_CMD_ACK_URLPLAYEND, videoId_);
            },
            kIdle);
        if (end != Events::kReached) return Reached(end, kNotReached);
    }
    return Command(QVRMME_URLSeek(engine_, handle_, first + o_.seekMs), QM_CMD_ACK_URLSEEK);
}

// Starts the recording once the picture at recordFromMs was shown; 15 when
// the pictures end before it.
uint32_t Player::StartRecording()
{
    bool picturesEnded = false;
    const Events::End end = events_.Wait(
        [this, &picturesEnded] {
            if (events_.AnyShown() && events_.LastMs() >= int64_t(o_.recordFromMs)) return true;
            picturesEnded = events_.Has(QM_CMD_ACK_URLPLAYEND, videoId_);
            return picturesEnded;
        },
        kIdle);
    if (end != Events::kReached) return Reached(end, kNotReached);
    if (picturesEnded) return QM_ERR_NO_MORE;
    return Command(QVRMME_URLRecordStart(engine_, handle_, o_.recordPath.c_str(), uint32_t(o_.recordPath.size() + 1),
                                         o_.recordMaxBytes, o_.recordMaxSec),
                   QM_CMD_ACK_RECORDSTART);
}

// Ends a recording still running (one that met a limit or a write error was
// ended by the engine, which acknowledged it the same way) and reports it.
void Player::EndRecording(uint32_t started)
{
    uint32_t ended = started;
    if (started == QM_ERR_OK) {
        if (QVRMME_URLIsRecording(engine_, handle_)) QVRMME_URLRecordEnd(engine_, handle_);
        ended = Await(QM_CMD_ACK_RECORDEND, false);
        if (ended == kNotReached) ended = QM_ERR_TIMEOUT;
    }
    uint64_t first = 0, last = 0;
    QVRMME_URLGetRecordTime(engine_, handle_, &first, &last);
    std::printf("record start=%u end=%u %s first=%llu last=%llu\n", started, ended, ErrorName(ended),
                (unsigned long long)first, (unsigned long long)last);
}

// Records while the play goes on to its end; the recording is finished
// however the play ends.
int Player::Record()
{
    if (!videoId_) return Fail("record", QM_ERR_NOT_SUPPORTED, "no video stream whose pictures time the recording");
    const uint32_t started = StartRecording();
    if (started == kNotReached) return Failed("record", started);
    if (started == QM_ERR_NO_MORE)
        return Fail("record", started, "the pictures ended before " + std::to_string(o_.recordFromMs) + " ms");
    const uint32_t played = PlayToEnd();
    const int status = played == QM_ERR_OK ? 0 : Failed("play", played);
    EndRecording(started);
    return status;
}

int Player::Export()
{
    uint32_t rc = QVRMME_ExportOpen(engine_, o_.file.c_str(), o_.fromMs, o_.toMs, o_.exportPath.c_str());
    if (rc != QM_ERR_OK) return Fail("export", rc);
    Ack a{};
    const Events::End end = events_.WaitFor(QM_CMD_ACK_EXPORT_END, &a, std::chrono::hours(1));
    QVRMME_ExportClose(engine_);
    if (end != Events::kReached) return Ended(events_, end, "export");
    std::printf("export result=%u %s\n", a.result, ErrorName(a.result));
    return int(a.result);
}

// Until the frames asked for were shown, or every stream ended (a file
// holds fewer frames than asked for). A file without pictures (sound only)
// may stay silent for its whole length.
uint32_t Player::PlayToEnd()
{
    int ended = 0;
    uint32_t result = QM_ERR_OK;
    const auto length = std::chrono::milliseconds(uint64_t(double(durationMs_) / std::max(o_.speed, 0.01f)));
    const Events::End end = events_.Wait(
        [&] {
            Ack a{};
            while (events_.Take(QM_CMD_ACK_URLPLAYEND, &a)) {
                ++ended;
                if (a.result != QM_ERR_OK) result = a.result;
            }
            return ended >= playable_ || result != QM_ERR_OK || (o_.frames > 0 && events_.Shown() >= o_.frames);
        },
        kIdle + length);
    return Reached(end, result);
}

uint32_t Player::ConfigureStreams()
{
    QVRMME_URL_INFO info{};
    info.handle = handle_;
    uint32_t rc = QVRMME_GetURLInfo(engine_, &info);
    if (rc != QM_ERR_OK) return rc;
    durationMs_ = info.duration;
    display_.pfnDisplay = OnFrame;
    display_.pUser = &events_;
    for (uint32_t i = 0; i < info.streamCount && rc == QM_ERR_OK; ++i) {
        const QVRMME_STREAM_INFO* s = info.pStream[i];
        if (!s->decodable && s->type == QM_STREAM_VIDEO)
            std::fprintf(stderr, "qvrplay: video stream %u cannot be decoded\n", unsigned(s->streamId));
        if (!s->decodable) continue;
        QVRMME_STREAM_CONFIG config{};
        config.pRenderTarget = s->type == QM_STREAM_VIDEO ? static_cast<void*>(&display_) : &sound_;
        if (s->type == QM_STREAM_VIDEO) videoId_ = s->streamId;
        rc = Command(QVRMME_SetStreamConfig(engine_, handle_, s->streamId, &config), QM_CMD_ACK_SETSTREAMCONFIG);
        ++playable_;
    }
    QVRMME_FreeURLInfo(&info);
    return rc;
}

int Player::Run()
{
    events_.PrintMd5(o_.framemd5);
    if (!o_.wav.empty()) PL_SoundSetBackend(PL_SOUND_BACKEND_WAV, o_.wav.c_str());
    else PL_SoundSetBackend(PL_SOUND_BACKEND_NULL, nullptr);
    uint32_t rc = QVRMME_Create(&engine_, &events_, OnAck, o_.log.empty() ? nullptr : o_.log.c_str());
    if (rc != QM_ERR_OK) return Fail("create", rc);
    Await(QM_CMD_ACK_CREATE);
    if (!o_.exportPath.empty()) return Export();
    rc = QVRMME_URLOpen(engine_, 1, o_.file.c_str(), uint32_t(o_.file.size() + 1), &handle_, "Halvion");
    if ((rc = Command(rc, QM_CMD_ACK_URLOPEN)) != QM_ERR_OK) return Failed("open", rc);
    if ((rc = ConfigureStreams()) != QM_ERR_OK) return Failed("configure", rc);
    if (o_.freeRun) QVRMME_URLSetBuffering(engine_, handle_, 0, 0);
    else QVRMME_URLSetBuffering(engine_, handle_, 2, 30);
    if (o_.preRecordSec) QVRMME_URLSetPreRecordTime(engine_, handle_, o_.preRecordSec);
    if (!o_.wav.empty() && o_.speed != 1.0f)
        std::fprintf(stderr, "qvrplay: sound is passed over at a speed other than 1: %s is not written\n",
                     o_.wav.c_str());
    if (o_.speed != 1.0f || o_.keyFrames) {
        rc = QVRMME_URLSetPlaySpeed(engine_, handle_, o_.speed, o_.keyFrames ? 1 : 0);
        if (rc != QM_ERR_OK) return Fail("speed", rc);
    }
    const auto start = std::chrono::steady_clock::now();
    if ((rc = Command(QVRMME_URLPlay(engine_, handle_), QM_CMD_ACK_URLPLAY)) != QM_ERR_OK) return Failed("play", rc);
    if (o_.seek && (rc = SeekFromFirstPicture()) != QM_ERR_OK) return Failed("seek", rc);
    if (!o_.recordPath.empty()) {
        if (const int status = Record(); status != 0) return status;
    } else if ((rc = PlayToEnd()) != QM_ERR_OK) {
        return Failed("play", rc);
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    QVRMME_STREAM_INFO video{};
    video.streamId = videoId_;
    if (videoId_) QVRMME_GetStreamInfo(engine_, handle_, &video);
    if (o_.frames > 0 && (rc = Command(QVRMME_URLStop(engine_, handle_), QM_CMD_ACK_URLSTOP, false)) != QM_ERR_OK)
        return Failed("stop", rc);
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
    Events events;
    const SignalWatch signals(&events);  // before the engine's threads, which keep the signals blocked
    int rc = 0;
    if (o.repair) {
        rc = Repair(o, events);
    } else {
        Player player(o, events);
        rc = player.Run();
    }
    std::fflush(stdout);
    return rc;
}
