/*
 * Runs the thread that turns microphone sound into encoded audio frames in a shared ring. For each
 * frame a loop waits for the slot at its position to become free, takes PCM from the feed, stamps
 * it, encodes it and stores it under the slot's mutex, which also wakes the writer. When the
 * capture or the encoder fails, the loop goes on with silence at the same pace, so the audio
 * timeline continues. The thread ends when closeapp_flag is set or on a ring overrun. It is
 * detached, so audio_running is the sign that the payload blocks may be freed.
 */
#include "audio_capture.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "AACCoder_main.h"
#include "aplay.h"
#include "capture_rings.h"
#include "clock.h"
#include "g726.h"
#include "main_app.h"

namespace {

constexpr int kChunk = CAPTURE_CHUNK_FRAMES;
// 512 samples at 8000 a second last 512 * 1000 / 8000 = 64 ms, which is the step the silent feed
// is paced by.
constexpr uint64_t kChunkMs = kChunk * 1000 / 8000;
constexpr int kAacRecordingType = 1;
// How long audio_stop waits for the thread to leave the ring.
constexpr int kStopWaitPolls = 300;
constexpr uint32_t kStopPollMs = 10;

// What differs between the two recording types, fixed once per thread so the ring code below can
// serve both.
struct AudioMode {
    bool aac;
    uint32_t slot_bytes;
    int32_t busy_limit;
    StampedStream stream;
};

AudioMode mode_of(int type) {
    if (type == kAacRecordingType) {
        return {true, AUDIO_AAC_SLOT_BYTES, BUSY_LIMIT_AAC, StampedStream::AacAudio};
    }
    return {false, AUDIO_G726_FRAME_BYTES, BUSY_LIMIT_G726, StampedStream::G726Audio};
}

pthread_t audio_thread;
std::atomic<bool> audio_running{false};
bool capture_ready = false;

// Where the PCM comes from: the capture, or, once the microphone is
// missing or has failed, silence paced by the clock.
class PcmFeed {
public:
    // The pacing clock starts at construction, so a feed without a microphone delivers its first
    // silent chunk one chunk time later and not at once.
    explicit PcmFeed(bool live) : live_(live), next_due_ms_(clock_mono_ms()) {}

    // One chunk into `pcm`: true when it holds microphone sound, false
    // when it was filled with silence (prompt playing, audio off, no
    // microphone).
    bool read(int16_t* pcm) {
        int frames = 0;
        if (live_) {
            uint64_t device_time = 0;
            frames = capture_buffer(pcm, kChunk, &device_time);
            // A negative result ends live capture for the rest of this feed. Restarting the
            // schedule here matters because next_due_ms_ has not moved while the device set the
            // pace. The same call then goes on into pace() and returns silence.
            if (frames < 0) {
                log_write("audio capture failed: recording silence\n");
                live_ = false;
                next_due_ms_ = clock_mono_ms();
            }
        }
        if (!live_) {
            pace();
        }
        // With audio switched off the capture has still been read above, so the device keeps
        // setting the pace and no old sound is waiting when audio comes back on.
        if (frames <= 0 || aud_enable == 0) {
            std::memset(pcm, 0, kChunk * sizeof(int16_t));
            return false;
        }
        return true;
    }

private:
    // Sleeps up to a fixed schedule instead of for a fixed time, so the time spent encoding does
    // not add up. With the last due time at 1000 and now at 1010, the next is 1064 and the sleep
    // is 54 ms.
    void pace() {
        next_due_ms_ += kChunkMs;
        const uint64_t now = clock_mono_ms();
        if (next_due_ms_ > now) {
            clock_sleep_ms(static_cast<uint32_t>(next_due_ms_ - now));
        } else {
            // A feed that has fallen behind drops the backlog: if 1064 was due and it is already
            // 1200, the next chunk is due at 1264, with no burst of silent chunks to catch up.
            next_due_ms_ = now;
        }
    }

    bool live_;
    uint64_t next_due_ms_;
};

// The producer's own state between frames.
struct Producer {
    // Has no default, so a Producer is built from the result of mode_of; the other members start
    // as a fresh stream.
    AudioMode mode;
    long position = 0;
    bool started = false;  // the first frame is stamped with the plain clock
    uint64_t last_stamp = 0;
    timeval last_reading{};
};

// Waits until the slot at the position is free. False when the recorder
// stops meanwhile (including the overrun stop of the busy policy).
bool wait_free_slot(Producer& p) {
    while (closeapp_flag == 0) {
        pthread_mutex_lock(&audio_mutex[p.position]);
        const bool busy = audio_buf[p.position].buffer_status != 0;
        if (busy) {
            // The slot's mutex is released before the busy policy runs, so whoever empties the
            // slot can take it meanwhile. After any answer but Overrun the slot is checked again
            // from the start.
            pthread_mutex_unlock(&audio_mutex[p.position]);
            if (audio_slot_busy(p.position, p.mode.busy_limit) == BusyAction::Overrun) {
                return false;
            }
            continue;
        }
        if (captureV_stop_flag > 1) {
            log_write("[too fast] audio(%ld) : %llu - revision %d", p.position,
                      static_cast<unsigned long long>(audio_buf[p.position].timeStamp), tstamp_revision);
        }
        // The slot is only found free here, not reserved. Reading and encoding run without the
        // lock, and store_frame takes it again for the copy.
        pthread_mutex_unlock(&audio_mutex[p.position]);
        captureA_stop_flag = 0;
        return true;
    }
    return false;
}

// The frame's time by the ring's audio correction rule.
uint64_t stamp_frame(Producer& p) {
    // Called after the PCM has been read, so the reading belongs to the end of the frame's sound.
    // Seconds and microseconds become milliseconds: 12 s and 345678 us give 12345.
    timeval now_tv{};
    clock_gettimeofday(&now_tv);
    const uint64_t now = static_cast<uint64_t>(now_tv.tv_sec) * 1000 + static_cast<uint64_t>(now_tv.tv_usec) / 1000;
    bool stepped_back = false;
    const uint64_t stamp = corrected_time_stamp(p.mode.stream, now, p.last_stamp, tstamp_revision, !p.started,
                                                &stepped_back);
    if (stepped_back) {
        const long previous = ring_prev(p.position, AUDIO_BUF_COUNT);
        log_write("A time crazy %d %llu -> %ld %llu\n", static_cast<int>(previous),
                  static_cast<unsigned long long>(p.last_stamp), p.position, static_cast<unsigned long long>(now));
        log_write("A last %ld %ld, new %ld %ld\n", static_cast<long>(p.last_reading.tv_sec),
                  static_cast<long>(p.last_reading.tv_usec), static_cast<long>(now_tv.tv_sec),
                  static_cast<long>(now_tv.tv_usec));
        p.last_reading = now_tv;
    }
    p.started = true;
    p.last_stamp = stamp;
    return stamp;
}

// `bytes` must not exceed the mode's slot_bytes, the size audio_init gave each block. run_g726
// passes exactly that size, and run_aac drops larger packets before it gets here.
void store_frame(Producer& p, const uint8_t* payload, uint32_t bytes, uint64_t stamp) {
    pthread_mutex_lock(&audio_mutex[p.position]);
    AcaptBuf& slot = audio_buf[p.position];
    std::memcpy(slot.pAudioData, payload, bytes);
    // G.726 frames have one fixed size, so only AAC slots need their length recorded.
    if (p.mode.aac) {
        slot.frame_size = bytes;
    }
    slot.timeStamp = stamp;
    // Payload, time and status change under one lock, so a reader that takes the lock never finds
    // a filled status with half a frame. The index is published and the writer woken only after
    // that.
    slot.buffer_status = capture_slot_status();
    pthread_mutex_unlock(&audio_mutex[p.position]);
    currAudioBufIdx = p.position;
    wake_writer();
    p.position = ring_next(p.position, AUDIO_BUF_COUNT);
}

void run_g726(Producer& p, PcmFeed& feed) {
    G726Context context{};
    // 32000 bits a second at 8000 samples a second are 4 bits a sample, so a chunk of 512 samples
    // gives the 256 bytes of one frame.
    const bool encoder = g726_init(&context, 8000, 32000, 1, 1) == 0;
    if (!encoder) {
        log_write("audio_main() : Error,  g726_init : recording silence\n");
    }
    int16_t pcm[kChunk];
    uint8_t output[1024];
    while (wait_free_slot(p)) {
        feed.read(pcm);
        const uint64_t stamp = stamp_frame(p);
        // Filled before the encoder runs, so without an encoder the frame is already silence. A
        // failed encode may have written part of the buffer, which is why it is filled again
        // below.
        std::memset(output, G726_SILENT_CODE_BYTE, sizeof(output));
        if (encoder && g726_encode_frame(&context, output, kChunk, pcm) != static_cast<int>(AUDIO_G726_FRAME_BYTES)) {
            std::memset(output, G726_SILENT_CODE_BYTE, sizeof(output));
        }
        store_frame(p, output, AUDIO_G726_FRAME_BYTES, stamp);
    }
    g726_close(&context);
}

// Two chunks make one AAC frame; a silent chunk silences the whole frame.
void read_aac_frame(PcmFeed& feed, int16_t* pcm) {
    if (!feed.read(pcm)) {
        std::memset(pcm, 0, 2 * kChunk * sizeof(int16_t));
    }
    if (!feed.read(pcm + kChunk)) {
        std::memset(pcm, 0, 2 * kChunk * sizeof(int16_t));
    }
}

void run_aac(Producer& p, PcmFeed& feed) {
    AACEncoder* encoder = InitAACEnc();
    if (encoder == nullptr) {
        log_write("audio_main() : Error, InitAACEnc : recording silence\n");
    }
    uint8_t output[1024];
    int16_t silence[2 * kChunk] = {};
    // The encoder gives each frame's packet one call later; the packet
    // keeps the time of its own input.
    uint64_t pending_stamp = 0;
    while (wait_free_slot(p)) {
        // Chosen anew for each frame, because a failed encode below releases the encoder and its
        // pcmbuf with it.
        int16_t* pcm = encoder != nullptr ? encoder->pcmbuf : silence;
        // The feed is read even without an encoder, since it is what paces the loop.
        read_aac_frame(feed, pcm);
        const uint64_t stamp = stamp_frame(p);
        std::memset(output, 0, sizeof(output));
        if (encoder == nullptr) {
            store_frame(p, kAACSilentFrame, sizeof(kAACSilentFrame), stamp);
            continue;
        }
        const int bytes = EncodeAAC(encoder->hEncoder, pcm, 2 * kChunk, output);
        const uint64_t packet_stamp = pending_stamp;
        // Moves on for every encoder call, also when no packet is stored, so later packets keep
        // their own times. With frames stamped 1000 and 1128, the packet from the second call is
        // stored with 1000.
        pending_stamp = stamp;
        if (bytes < 0) {
            log_write("audio_main() : Error, EncodeAAC : recording silence\n");
            ReleaseAACEnc(encoder);
            encoder = nullptr;
        } else if (bytes > static_cast<int>(AUDIO_AAC_SLOT_BYTES)) {
            // Nothing is stored and the position stays, so the next packet goes into this same
            // slot.
            log_write("audio_main() : AAC frame of %d bytes dropped\n", bytes);
        } else if (bytes > 0) {
            ++encoder->frame;
            store_frame(p, output, static_cast<uint32_t>(bytes), packet_stamp);
        }
    }
    std::printf("ReleaseAACEnc(aacEncoder);\n");
    ReleaseAACEnc(encoder);
}

}  // namespace

int audio_init(int type) {
    const AudioMode mode = mode_of(type);
    for (long i = 0; i < AUDIO_BUF_COUNT; ++i) {
        pthread_mutex_lock(&audio_mutex[i]);
        // Freeing first lets a repeated init replace the old blocks; free does nothing for a null
        // pointer. If an allocation fails, the blocks already made stay in the ring until
        // audio_stop or the next init frees them.
        std::free(audio_buf[i].pAudioData);
        audio_buf[i].pAudioData = static_cast<uint8_t*>(std::calloc(1, mode.slot_bytes));
        const bool allocated = audio_buf[i].pAudioData != nullptr;
        pthread_mutex_unlock(&audio_mutex[i]);
        if (!allocated) {
            std::printf("[QVR] : not enough memory\n");
            return -1;
        }
    }
    const int chunk = capture_init();
    // The chunk size must match exactly, because the PCM buffers and the pacing are built on
    // kChunk. A mismatch is handled like a missing microphone and still returns 0.
    capture_ready = chunk == CAPTURE_CHUNK_FRAMES;
    if (!capture_ready) {
        log_write("capture_init failed (%d): recording silence\n", chunk);
    }
    return 0;
}

void* audio_main(void* arg) {
    // The argument is the type itself packed into the pointer, not an address, so nothing has to
    // outlive audio_start.
    const int type = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    if (pthread_detach(pthread_self()) != 0) {
        std::printf("pthread_detatch\n");
    } else {
        std::printf("audio_main() : Thread Detached]\n");
    }
    captureA_stop_flag = 0;
    if (audio_init(type) < 0) {
        log_write("audio_init failed\n");
        set_stop_code(CLOSEAPP_NORMAL);
    } else {
        Producer producer{mode_of(type)};
        PcmFeed feed(capture_ready);
        if (producer.mode.aac) {
            run_aac(producer, feed);
        } else {
            run_g726(producer, feed);
        }
    }
    // Must stay the last step that matters: once this is false, audio_stop frees the blocks the
    // loops above write to.
    audio_running = false;
    return nullptr;
}

int audio_start(int type) {
    // Set before the thread exists. Set afterwards, it could overwrite the false of a thread that
    // has already ended, and audio_stop would wait for nothing.
    audio_running = true;
    const int err = pthread_create(&audio_thread, nullptr, audio_main, reinterpret_cast<void*>(intptr_t{type}));
    if (err != 0) {
        audio_running = false;
        log_write("pthread_create : aud_enc_thread: %s\n", std::strerror(err));
        // Without the audio thread the writer would wait for audio for
        // ever; end the recorder with a failure instead.
        closeapp_flag = CLOSEAPP_NORMAL;
        return -1;
    }
    std::printf("pthread_create : audio_main\n");
    std::fflush(stdout);
    clock_sleep_ms(10);
    return 0;
}

// Only waits, at most 300 * 10 ms = 3 s; the thread itself leaves its loop once closeapp_flag is
// non-zero. On a timeout nothing is freed, since the thread may still be writing.
int audio_stop() {
    // The payload blocks are freed only after the thread has left the ring.
    for (int i = 0; audio_running && i < kStopWaitPolls; ++i) {
        clock_sleep_ms(kStopPollMs);
    }
    if (audio_running) {
        log_write("audio_stop(): audio thread still running, ring and capture kept\n");
        return -1;
    }
    for (long i = 0; i < AUDIO_BUF_COUNT; ++i) {
        pthread_mutex_lock(&audio_mutex[i]);
        std::free(audio_buf[i].pAudioData);
        audio_buf[i].pAudioData = nullptr;
        pthread_mutex_unlock(&audio_mutex[i]);
    }
    capture_stop();
    std::printf("audio_stop()\n");
    return 0;
}
