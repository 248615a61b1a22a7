/*
 * Plays voice prompts and WAV files and captures microphone samples through ALSA. audio_play
 * starts a detached thread that picks the prompt and calls play_wav under a mutex; play_wav opens
 * a device of its own, works out the file's layout, configures the device from it and writes the
 * samples chunk by chunk. The capture keeps one long-lived device: capture_init opens it,
 * capture_buffer reads it and capture_stop closes it. Both directions share the parameter setup
 * and the error recovery. They also meet in bplaying, which makes capture_buffer report no samples
 * during a muted prompt, and in the common buffer time and open mode.
 */
#include "aplay.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "3g.h"
#include "board_devices.h"
#include "board_paths.h"
#include "bytes_be.h"
#include "clock.h"
#include "main_app.h"
#include "microphone.h"
#include "motion_detect.h"

std::atomic<uint32_t> Audio_flag{0};
std::atomic<uint8_t> bplaying{0};

namespace {

// ---------------------------------------------------------------- prompts

struct Prompt {
    uint32_t index;
    // Path as it is on the board; play_prompt_file passes it through board_path before it is
    // opened.
    const char* file;
    // Becomes the bcapturing argument of play_wav: true makes capture_buffer return 0 while the
    // file plays.
    bool mute;
};

// AUDIO_TOGGLE_PARKING has no row, because its file depends on the current mode and toggle_parking
// chooses it. The event beep is the one row that leaves the capture delivering samples.
constexpr Prompt kPrompts[] = {
    {AUDIO_NORMAL_RECORD, "/root/normal_record.wav", true},
    {AUDIO_START, "/root/quorvane_start.wav", true},
    {AUDIO_NORMAL_RECORD_OFF, "/root/normal_record_off.wav", true},
    {AUDIO_EXCEPTION_POWER_OFF, "/root/exception_power_off.wav", true},
    {AUDIO_EXCEPTION_STORAGE, "/root/exception_storage.wav", true},
    {AUDIO_KEY_SET_MOTION_OFF, "/root/key_set_motion_off.wav", true},
    {AUDIO_KEY_SET_MOTION_ON, "/root/key_set_motion_on.wav", true},
    {AUDIO_VERSION_MISS, "/root/version_miss.wav", true},
    {AUDIO_CHECK_SD, "/root/check_sd.wav", true},
    {AUDIO_EVENT_BEEP, "/root/event_beep.wav", false},
    {AUDIO_RESET_TIME, "/root/reset time.wav", true},
};

// Gives null for an index without a row, 0 and AUDIO_TOGGLE_PARKING included, so the caller has to
// check.
const Prompt* find_prompt(uint32_t index) {
    for (const Prompt& prompt : kPrompts) {
        if (prompt.index == index) {
            return &prompt;
        }
    }
    return nullptr;
}

// Plays one prompt file under the one-prompt-at-a-time lock; a simulated
// board logs when each playback starts and ends.
void play_prompt_file(uint32_t index, const char* file, bool mute) {
    // Held for the whole of play_wav, its closing pauses included, so another prompt thread waits
    // here until the device is closed again.
    pthread_mutex_lock(&play_wav_flag_mutex);
    sim_log("prompt_playback.log", "start " + std::to_string(index));
    // The temporary string from board_path lives until the full call has returned, which keeps the
    // pointer valid during the playback.
    play_wav(board_path(file).c_str(), mute ? 1 : 0);
    sim_log("prompt_playback.log", "end " + std::to_string(index));
    pthread_mutex_unlock(&play_wav_flag_mutex);
}

// Announces the change first and makes it afterwards: play_prompt_file blocks, so mod_mode_flag
// flips once the announcement is over. The new mode comes from the value read at the start, 1
// becoming 0 and anything else becoming 1, which keeps it in step with the file that was played.
void toggle_parking() {
    const bool parking = mod_mode_flag == 1;
    if (main_rk.rk_config.alert_record_mod_event == 1) {
        play_prompt_file(AUDIO_TOGGLE_PARKING,
                         parking ? "/root/key_set_motion_off.wav" : "/root/key_set_motion_on.wav", true);
    }
    reset_auto_parking();
    mod_mode_flag = parking ? 0 : 1;
    if (parking) {
        MotionDetectStop();
    }
    button_flag = 2;
    Audio_flag = 0;
}

void* audio_play_thread(void* arg) {
    // The index travels in the pointer value itself, so there is no memory to hand over or free.
    const auto index = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    // A prompt of the same kind already waiting or playing covers this one.
    if (Audio_flag.exchange(index) == index) {
        // Leaves Audio_flag as it is, since it belongs to the thread still at work on this prompt.
        return nullptr;
    }
    if (index == AUDIO_TOGGLE_PARKING) {
        toggle_parking();
        return nullptr;
    }
    const Prompt* prompt = find_prompt(index);
    // Storage warnings play only when the configuration asks for them.
    const bool wanted = index != AUDIO_EXCEPTION_STORAGE || main_rk.rk_config.alert_storage_shortage == 1;
    if (prompt == nullptr) {
        std::printf("[%s] : Error, Unknown audio file index\n", "audio_play_thread");
    } else if (wanted) {
        if (index == AUDIO_EXCEPTION_POWER_OFF) {
            button_flag = 2;
        }
        play_prompt_file(index, prompt->file, prompt->mute);
    }
    // Reached for unknown and unwanted prompts too: if the flag kept their index, the next request
    // for it would be dropped as a duplicate.
    Audio_flag = 0;
    return nullptr;
}

// ------------------------------------------------------------- PCM device

struct PcmDevice {
    // Null means not open; pcm_close relies on this.
    snd_pcm_t* handle = nullptr;
    // Allocated by set_hw_params and owned by this device until it is closed.
    snd_pcm_hw_params_t* hw = nullptr;
    bool capture = false;
    snd_pcm_format_t format = SND_PCM_FORMAT_U8;
    unsigned channels = 1;
    // Holds the requested rate until set_hw_params replaces it with the rate the device granted.
    unsigned rate = 8000;
    // The period in frames, read back once the hardware parameters are installed. It is 0 before
    // that, so code dividing by it needs a successful set_params first.
    snd_pcm_uframes_t chunk = 0;
    snd_pcm_uframes_t buffer_frames = 0;
    size_t chunk_bytes = 0;
    // Used by playback only; the capture reads straight into its caller's memory.
    std::vector<uint8_t> buffer;
};

// Upper limit for the buffer time a device offers: half a second, or 4000 frames at 8000 Hz.
constexpr unsigned kMaxBufferTimeUs = 500000;
constexpr unsigned kPlaybackStartDelayUs = 100;
constexpr unsigned kCaptureStartDelayUs = 1;
constexpr int kPlaybackWaitMs = 100;
constexpr int kCaptureWaitMs = 10;
// capture_buffer gives up after its eleventh wait, about 110 ms at 10 ms each. A full chunk of 512
// frames at 8000 Hz takes 64 ms to arrive.
constexpr int kCaptureMaxWaits = 10;

// The buffer time is decided by the first device set up after start (in
// practice the capture) and kept for both directions. The capture is set
// up on the audio thread while the start-up prompt may already play.
std::atomic<unsigned> g_buffer_time_us{0};
// Once the capture has been opened, playback opens non-blocking as well.
std::atomic<int> g_open_mode{0};
bool g_capture_open = false;
// Selects the microphone_* functions in place of g_capture; set and cleared together with
// g_capture_open.
bool g_capture_simulated = false;
PcmDevice g_capture;
// Null until capture_init attaches it on a real board, and null again after capture_stop;
// dump_hw_params prints nothing meanwhile.
snd_output_t* g_log = nullptr;

snd_pcm_format_t alsa_format(PcmSampleFormat format) {
    switch (format) {
        case PcmSampleFormat::U8:
            return SND_PCM_FORMAT_U8;
        case PcmSampleFormat::S16_LE:
            return SND_PCM_FORMAT_S16_LE;
        case PcmSampleFormat::S24_3LE:
            return SND_PCM_FORMAT_S24_3LE;
        case PcmSampleFormat::S24_LE:
            return SND_PCM_FORMAT_S24_LE;
        case PcmSampleFormat::S32_LE:
            return SND_PCM_FORMAT_S32_LE;
    }
    // Reached only by a value that is none of the enumerators; it counts as U8, the format of a
    // Raw file as well.
    return SND_PCM_FORMAT_U8;
}

// The library's diagnostics go to standard error once the capture has
// attached them.
void dump_hw_params(snd_pcm_hw_params_t* hw) {
    if (g_log != nullptr) {
        snd_pcm_hw_params_dump(hw, g_log);
    }
}

// Opens the device, checks that it answers an information query (the contents are not used) and
// sets the blocking mode explicitly. After a false result the handle is null and there is nothing
// left to close.
bool pcm_open(PcmDevice& dev, snd_pcm_stream_t stream, int mode) {
    int err = snd_pcm_open(&dev.handle, "default", stream, mode);
    if (err < 0) {
        std::fprintf(stderr, "audio open error: %s\n", snd_strerror(err));
        dev.handle = nullptr;
        return false;
    }
    snd_pcm_info_t* info = nullptr;
    // Stack memory that goes away with the function, so no exit path has to free it.
    snd_pcm_info_alloca(&info);
    if ((err = snd_pcm_info(dev.handle, info)) < 0) {
        std::fprintf(stderr, "info error: %s\n", snd_strerror(err));
    } else if ((err = snd_pcm_nonblock(dev.handle, mode & SND_PCM_NONBLOCK ? 1 : 0)) < 0) {
        std::fprintf(stderr, "nonblock setting error: %s\n", snd_strerror(err));
    }
    // The device did open, so a failure of either later step must close it here: play_wav returns
    // without pcm_close when opening fails.
    if (err < 0) {
        snd_pcm_close(dev.handle);
        dev.handle = nullptr;
        return false;
    }
    return true;
}

// Narrows the device's configuration space one setting at a time, so the order counts: each choice
// limits what the next can get, and the playback period is derived from the buffer time already
// granted. A false result leaves dev.hw allocated; closing the device frees it.
bool set_hw_params(PcmDevice& dev) {
    if (snd_pcm_hw_params_malloc(&dev.hw) < 0 || snd_pcm_hw_params_any(dev.handle, dev.hw) < 0) {
        std::fprintf(stderr, "Broken configuration for this PCM: no configurations available\n");
        return false;
    }
    if (snd_pcm_hw_params_set_access(dev.handle, dev.hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) {
        std::fprintf(stderr, "Access type not available\n");
        return false;
    }
    if (snd_pcm_hw_params_set_format(dev.handle, dev.hw, dev.format) < 0) {
        std::fprintf(stderr, "Sample format non available\n");
        return false;
    }
    if (snd_pcm_hw_params_set_channels(dev.handle, dev.hw, dev.channels) < 0) {
        std::fprintf(stderr, "Channels count non available\n");
        return false;
    }
    // A copy, because the call overwrites it with the granted rate while dev.rate must keep the
    // request for the comparison below.
    unsigned rate = dev.rate;
    if (snd_pcm_hw_params_set_rate_near(dev.handle, dev.hw, &rate, nullptr) < 0) {
        return false;
    }
    // Only a warning; playback goes on at the granted rate. With 8000 requested, 7600 warns (7600
    // x 1.05 = 7980, below 8000), while 8400 does not (8400 x 0.95 = 7980, not above 8000).
    if (rate * 1.05 < dev.rate || rate * 0.95 > dev.rate) {
        std::fprintf(stderr, "Warning: rate is not accurate (requested = %iHz, got = %iHz)\n",
                     static_cast<int>(dev.rate), static_cast<int>(rate));
    }
    // From here on this is the real rate, which the start threshold and the simulated pacing
    // calculate with.
    dev.rate = rate;
    if (g_buffer_time_us == 0) {
        unsigned max_time = 0;
        if (snd_pcm_hw_params_get_buffer_time_max(dev.hw, &max_time, nullptr) < 0) {
            return false;
        }
        unsigned undecided = 0;
        // Stores the value only if it is still 0, so when both directions get here together the
        // first one wins and both load the same time below. A device maximum of 2000000 us is cut
        // to 500000, one of 120000 stays.
        g_buffer_time_us.compare_exchange_strong(undecided, std::min(max_time, kMaxBufferTimeUs));
    }
    // A local copy again: the call writes the granted time back, and the shared value must not
    // change with it.
    unsigned buffer_time = g_buffer_time_us;
    if (snd_pcm_hw_params_set_buffer_time_near(dev.handle, dev.hw, &buffer_time, nullptr) < 0) {
        return false;
    }
    // The capture works in chunks of exactly CAPTURE_CHUNK_FRAMES; playback
    // in a quarter of the buffer.
    if (dev.capture) {
        // At 8000 Hz this is 64 ms of sound. The call may grant a neighbouring size;
        // capture_buffer counts frames itself and does not depend on the period.
        snd_pcm_uframes_t period = CAPTURE_CHUNK_FRAMES;
        if (snd_pcm_hw_params_set_period_size_near(dev.handle, dev.hw, &period, nullptr) < 0) {
            return false;
        }
    } else {
        // A buffer of 500000 us gives periods of 125000 us, which is 1000 frames at 8000 Hz.
        unsigned period_time = buffer_time / 4;
        if (snd_pcm_hw_params_set_period_time_near(dev.handle, dev.hw, &period_time, nullptr) < 0) {
            return false;
        }
    }
    // Installs the chosen configuration and also leaves the device prepared, so no separate
    // prepare is needed before the first transfer.
    if (snd_pcm_hw_params(dev.handle, dev.hw) < 0) {
        std::fprintf(stderr, "Unable to install hw params:\n");
        dump_hw_params(dev.hw);
        return false;
    }
    // The sizes are read back because the "near" calls may have settled on other values than those
    // asked for.
    snd_pcm_hw_params_get_period_size(dev.hw, &dev.chunk, nullptr);
    snd_pcm_hw_params_get_buffer_size(dev.hw, &dev.buffer_frames);
    // With a single period in the buffer there would be no second one to fill or empty while the
    // device works on the first.
    if (dev.chunk == dev.buffer_frames) {
        std::fprintf(stderr, "Can't use period equal to buffer size (%lu == %lu)\n", dev.chunk, dev.buffer_frames);
        return false;
    }
    return true;
}

bool set_sw_params(PcmDevice& dev) {
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    const unsigned delay_us = dev.capture ? kCaptureStartDelayUs : kPlaybackStartDelayUs;
    // The delay converted to frames, at least 1: playback at 8000 Hz gives 0.8, cut to 0 and
    // raised to 1; at 48000 Hz 4.8 becomes 4. The stream therefore starts by itself almost with
    // the first frame transferred.
    const auto start = std::clamp<snd_pcm_uframes_t>(
        static_cast<snd_pcm_uframes_t>(static_cast<double>(dev.rate) * delay_us / 1000000), 1, dev.buffer_frames);
    // The minimum available count lets snd_pcm_wait wake once a whole chunk can be moved. A stop
    // threshold of the full buffer halts the stream on an underrun or overrun, which then shows up
    // as -EPIPE and leads to recover.
    if (snd_pcm_sw_params_current(dev.handle, sw) < 0 ||
        snd_pcm_sw_params_set_avail_min(dev.handle, sw, dev.chunk) < 0 ||
        snd_pcm_sw_params_set_start_threshold(dev.handle, sw, start) < 0 ||
        snd_pcm_sw_params_set_stop_threshold(dev.handle, sw, dev.buffer_frames) < 0) {
        return false;
    }
    if (snd_pcm_sw_params(dev.handle, sw) < 0) {
        std::fprintf(stderr, "unable to install sw params:\n");
        return false;
    }
    return true;
}

// The parameter routine of both directions: 0 or -1.
int set_params(PcmDevice& dev) {
    // The hardware part must come first: the software part uses the rate, chunk and buffer size it
    // determines.
    if (!set_hw_params(dev) || !set_sw_params(dev)) {
        return -1;
    }
    const int width = snd_pcm_format_physical_width(dev.format);
    // The physical width counts padding: S24_LE takes 32 bits, S24_3LE 24. For 1000 frames of
    // 16-bit stereo this gives 1000 x 16 x 2 / 8 = 4000 bytes.
    dev.chunk_bytes = dev.chunk * static_cast<size_t>(width) * dev.channels / 8;
    if (!dev.capture) {
        dev.buffer.assign(dev.chunk_bytes, 0);
    }
    return 0;
}

// Copes with a device at any stage of its setup, since each resource is checked before it is
// released. The pointers are reset, so a second call does nothing.
void pcm_close(PcmDevice& dev) {
    if (dev.hw != nullptr) {
        snd_pcm_hw_params_free(dev.hw);
        dev.hw = nullptr;
    }
    if (dev.handle != nullptr) {
        const int err = snd_pcm_close(dev.handle);
        if (err < 0) {
            std::fprintf(stderr, "Failed to close audio device: %s\n", snd_strerror(err));
        }
        dev.handle = nullptr;
    }
}

// Recovery after an underrun (playback) or overrun (capture): 0 when the
// device runs again, -1 when it cannot be recovered.
int xrun_recover(PcmDevice& dev) {
    snd_pcm_status_t* status = nullptr;
    snd_pcm_status_alloca(&status);
    int err = snd_pcm_status(dev.handle, status);
    if (err < 0) {
        std::fprintf(stderr, "status error: %s\n", snd_strerror(err));
        return -1;
    }
    const snd_pcm_state_t state = snd_pcm_status_get_state(status);
    if (state == SND_PCM_STATE_XRUN) {
        snd_timestamp_t now{}, began{};
        snd_pcm_status_get_tstamp(status, &now);
        snd_pcm_status_get_trigger_tstamp(status, &began);
        // Time since the stream stopped. The microsecond part may be negative and still add up:
        // from 1.850 s to 2.100 s is 1000 - 750 = 250 ms.
        const double ms = static_cast<double>(now.tv_sec - began.tv_sec) * 1000.0 +
                          static_cast<double>(now.tv_usec - began.tv_usec) / 1000.0;
        std::fprintf(stderr, "%s!!! (at least %.3f ms long)\n", dev.capture ? "overrun" : "underrun", ms);
        // Makes the stream ready again without starting it; the caller's repeated transfer does
        // that through the start threshold.
        if ((err = snd_pcm_prepare(dev.handle)) < 0) {
            std::fprintf(stderr, "xrun: prepare error: %s\n", snd_strerror(err));
            return -1;
        }
        return 0;
    }
    if (state == SND_PCM_STATE_DRAINING && dev.capture) {
        std::fprintf(stderr, "capture stream format change? attempting recover...\n");
        if ((err = snd_pcm_prepare(dev.handle)) < 0) {
            std::fprintf(stderr, "xrun(DRAINING): prepare error: %s\n", snd_strerror(err));
            return -1;
        }
        return 0;
    }
    std::fprintf(stderr, "read/write error, state = %s\n", snd_pcm_state_name(state));
    return -1;
}

int suspend_resume(PcmDevice& dev) {
    std::fprintf(stderr, "Suspended. Trying resume. ");
    int err = 0;
    // -EAGAIN means the device is still suspended. The calling thread stays here, trying once a
    // second, for as long as that is the answer.
    while ((err = snd_pcm_resume(dev.handle)) == -EAGAIN) {
        clock_sleep_ms(1000);
    }
    // Not every driver can continue a suspended stream; preparing it afresh loses what was
    // buffered but makes it usable again.
    if (err < 0) {
        std::fprintf(stderr, "Failed. Restarting stream. ");
        if ((err = snd_pcm_prepare(dev.handle)) < 0) {
            std::fprintf(stderr, "suspend: prepare error: %s\n", snd_strerror(err));
            return -1;
        }
    }
    std::fprintf(stderr, "Done.\n");
    return 0;
}

// Recovers from an underrun, overrun or suspend; any other error (or one
// that cannot be recovered) gives -1 and is printed with `what`.
int recover(PcmDevice& dev, snd_pcm_sframes_t err, const char* what) {
    // ALSA reports an underrun or overrun as -EPIPE and a suspend as -ESTRPIPE. After a 0 the
    // caller repeats its transfer from the same position, as the failed call moved nothing.
    if (err == -EPIPE) {
        return xrun_recover(dev);
    }
    if (err == -ESTRPIPE) {
        return suspend_resume(dev);
    }
    std::fprintf(stderr, "%s error: %s\n", what, snd_strerror(static_cast<int>(err)));
    return -1;
}

// Writes one whole chunk: 0, or -1 when the device failed.
int pcm_write(PcmDevice& dev, const uint8_t* data, snd_pcm_uframes_t frames) {
    // Needs a device that went through set_params, otherwise chunk is 0.
    const size_t frame_bytes = dev.chunk_bytes / dev.chunk;
    while (frames > 0) {
        const snd_pcm_sframes_t written = snd_pcm_writei(dev.handle, data, frames);
        // The device is full: either it took nothing in non-blocking mode or only part of the
        // frames. Wait for room; a part that was taken is still counted below.
        if (written == -EAGAIN || (written >= 0 && static_cast<snd_pcm_uframes_t>(written) < frames)) {
            snd_pcm_wait(dev.handle, kPlaybackWaitMs);
        } else if (written < 0) {
            if (recover(dev, written, "write") < 0) {
                return -1;
            }
            continue;
        }
        // False after -EAGAIN, so the same frames are offered again in the next round.
        if (written > 0) {
            data += static_cast<size_t>(written) * frame_bytes;
            frames -= static_cast<snd_pcm_uframes_t>(written);
        }
    }
    return 0;
}

// ------------------------------------------------------------- WAV files

constexpr size_t kHeaderBytes = 24;
// A "data" chunk giving this size or more is not taken at its word: parse_wave then plays up to
// the end of the file.
constexpr uint32_t kPlayToEnd = 0x7FFFFFFE;

struct Chunk {
    // Four characters without a terminating zero, hence memcmp rather than a string comparison.
    char tag[4];
    // As stored in the file: without the 8 header bytes and without the padding byte after an odd
    // size.
    uint32_t size;
    uint64_t body;  // file offset of the chunk's contents
};

// pread leaves the file position alone. A short read counts as a failure, so on true the whole of
// `out` is filled.
bool read_at(int fd, uint64_t offset, void* out, size_t bytes) {
    return pread(fd, out, bytes, static_cast<off_t>(offset)) == static_cast<ssize_t>(bytes);
}

// Finds the next chunk with `tag` from `offset`, skipping others (sizes
// rounded up to even). A skipped chunk must lie within the file.
bool find_chunk(int fd, uint64_t file_size, uint64_t& offset, const char* tag, Chunk& chunk) {
    // Ends for every file, as each round moves the offset on by at least the 8 header bytes, even
    // for a chunk of size 0. The offset has 64 bits, so adding a 32-bit size to a position inside
    // the file cannot wrap.
    for (;;) {
        uint8_t header[8];
        if (offset + 8 > file_size || !read_at(fd, offset, header, sizeof(header))) {
            return false;
        }
        std::memcpy(chunk.tag, header, 4);
        chunk.size = GetUINT32LE(header + 4);
        chunk.body = offset + 8;
        // The size of the matching chunk is not checked here; parse_fmt and parse_wave each do
        // that in their own way.
        if (std::memcmp(chunk.tag, tag, 4) == 0) {
            return true;
        }
        // A body at 20 with size 5 puts the next header at 20 + 5 + 1 = 26.
        offset = chunk.body + chunk.size + (chunk.size & 1);
        if (offset > file_size) {
            return false;
        }
    }
}

// Only 24-bit samples need the block size, as they come packed or padded: a stereo block of 6
// bytes gives 3 per sample (S24_3LE), one of 8 gives 4 (S24_LE). `channels` must not be 0, which
// parse_fmt checks beforehand.
bool sample_format(unsigned bits, unsigned block_align, unsigned channels, PcmSampleFormat& format) {
    switch (bits) {
        case 8:
            format = PcmSampleFormat::U8;
            return true;
        case 16:
            format = PcmSampleFormat::S16_LE;
            return true;
        case 24:
            if (block_align / channels == 3) {
                format = PcmSampleFormat::S24_3LE;
                return true;
            }
            if (block_align / channels == 4) {
                format = PcmSampleFormat::S24_LE;
                return true;
            }
            std::fprintf(stderr, " can't play WAVE-files with sample %d bits in %d bytes wide (%d channels)\n",
                         static_cast<int>(bits), static_cast<int>(block_align / channels),
                         static_cast<int>(channels));
            return false;
        case 32:
            format = PcmSampleFormat::S32_LE;
            return true;
        default:
            std::fprintf(stderr, " can't play WAVE-files with sample %d bits wide\n", static_cast<int>(bits));
            return false;
    }
}

bool parse_fmt(int fd, uint64_t file_size, const Chunk& fmt, WavLayout& layout) {
    if (fmt.size < 16) {
        std::fprintf(stderr, "unknown length of 'fmt ' chunk (read %u, should be %u at least)\n", fmt.size, 16u);
        return false;
    }
    uint8_t body[16];
    // The whole chunk must lie within the file, even though only its first 16 bytes are used;
    // longer chunks are accepted.
    if (fmt.body + fmt.size > file_size || !read_at(fd, fmt.body, body, sizeof(body))) {
        return false;
    }
    // Format code 1 is plain PCM. Any other code fails here, and wav_layout then treats the file
    // as Raw.
    if (GetUINT16LE(body) != 1) {
        std::fprintf(stderr, "can't play not PCM-coded WAVE-files\n");
        return false;
    }
    const unsigned channels = GetUINT16LE(body + 2);
    if (channels == 0) {
        std::fprintf(stderr, "can't play WAVE-files with %d tracks\n", 0);
        return false;
    }
    layout.channels = channels;
    layout.rate = GetUINT32LE(body + 4);
    return sample_format(GetUINT16LE(body + 14), GetUINT16LE(body + 12), channels, layout.format);
}

bool parse_wave(int fd, uint64_t file_size, WavLayout& layout) {
    // Skips "RIFF", the 32-bit size and "WAVE", which wav_layout has already looked at.
    uint64_t offset = 12;
    Chunk fmt{}, data{};
    if (!find_chunk(fd, file_size, offset, "fmt ", fmt) || !parse_fmt(fd, file_size, fmt, layout)) {
        return false;
    }
    // The search goes on behind "fmt ", so a "data" chunk placed before it is not found.
    offset = fmt.body + fmt.size + (fmt.size & 1);
    if (!find_chunk(fd, file_size, offset, "data", data)) {
        return false;
    }
    layout.data_offset = data.body;
    // Cannot go below zero: find_chunk made sure that the 8 header bytes before the body lie
    // within the file.
    const uint64_t to_end = file_size - data.body;
    // With 1000 bytes left in the file, a size of 600 gives 600 and a size of 5000 gives 1000.
    layout.data_bytes = data.size < kPlayToEnd ? std::min<uint64_t>(data.size, to_end) : to_end;
    return true;
}

// ------------------------------------------------------------ play_wav

bool open_playback(PcmDevice& dev) {
    dev = PcmDevice{};
    // Blocking or not depends on whether a capture was opened before; pcm_write handles both,
    // because it waits on -EAGAIN.
    if (!pcm_open(dev, SND_PCM_STREAM_PLAYBACK, g_open_mode)) {
        return false;
    }
    dev.buffer.assign(1024, 0);
    return true;
}

// Reads up to `bytes`, completing short reads: the bytes read, -1 on error.
ssize_t read_full(int fd, uint8_t* out, size_t bytes) {
    size_t done = 0;
    while (done < bytes) {
        const ssize_t got = read(fd, out + done, bytes - done);
        // Interrupted by a signal before anything was read, so the call is simply repeated.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return -1;
        }
        // End of the file: the result is then shorter than asked for, and 0 when nothing was left.
        if (got == 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

// A simulated board's "null" device takes samples at any speed; pace them
// to their real length so a prompt lasts as long as on the board.
void pace_simulated_playback(uint64_t start_ms, uint64_t frames, unsigned rate) {
    if (!board_is_sim()) {
        return;
    }
    // Counted from the start of the playback and not from the previous chunk, so small delays do
    // not add up. Started at 1000 ms, 8000 frames at 8000 Hz are due at 2000; at 1400 it sleeps
    // 600 ms.
    const uint64_t due = start_ms + frames * 1000 / rate;
    const uint64_t now = clock_mono_ms();
    if (due > now) {
        clock_sleep_ms(static_cast<uint32_t>(due - now));
    }
}

void play_samples(PcmDevice& dev, int fd, const char* file_name, const WavLayout& layout) {
    dev.format = alsa_format(layout.format);
    dev.channels = layout.channels;
    dev.rate = layout.rate;
    // read_full reads from the file position, which wav_layout never moved, so it has to be set to
    // the first sample here.
    if (set_params(dev) < 0 || lseek(fd, static_cast<off_t>(layout.data_offset), SEEK_SET) < 0) {
        return;
    }
    const size_t frame_bytes = dev.chunk_bytes / dev.chunk;
    uint64_t left = layout.data_bytes;
    uint64_t frames_played = 0;
    const uint64_t start_ms = clock_mono_ms();
    while (left > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, dev.chunk_bytes));
        const ssize_t got = read_full(fd, dev.buffer.data(), want);
        if (got < 0) {
            std::perror(file_name);
            break;
        }
        if (got == 0) {
            break;
        }
        left -= static_cast<uint64_t>(got);
        // A last short piece is completed with silence to a whole chunk.
        const size_t whole_frames = static_cast<size_t>(got) / frame_bytes;
        if (static_cast<size_t>(got) < dev.chunk_bytes) {
            // The function counts samples, hence the factor of channels, and knows that silence in
            // U8 is not zero. For a chunk of 1000 16-bit mono frames, 501 bytes read make 250
            // whole frames; silence then covers 750 samples from byte 500, overwriting the odd
            // byte.
            snd_pcm_format_set_silence(dev.format, dev.buffer.data() + whole_frames * frame_bytes,
                                       static_cast<unsigned>((dev.chunk - whole_frames) * dev.channels));
        }
        if (pcm_write(dev, dev.buffer.data(), dev.chunk) < 0) {
            break;
        }
        frames_played += dev.chunk;
        pace_simulated_playback(start_ms, frames_played, dev.rate);
    }
    // In non-blocking mode the drain would return at once and closing would cut off the end of the
    // sound. Blocking, it waits until the queued samples have been played.
    snd_pcm_nonblock(dev.handle, 0);
    snd_pcm_drain(dev.handle);
}

}  // namespace

// -------------------------------------------------------------- public

int audio_play(uint32_t audio_index) {
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nobody joins the thread, so it must release its own resources when it ends.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int err = pthread_create(&thread, &attr, audio_play_thread,
                                   reinterpret_cast<void*>(static_cast<uintptr_t>(audio_index)));
    pthread_attr_destroy(&attr);
    if (err != 0) {
        // pthread_create returns the error number itself and does not set errno.
        std::printf("pthread_create : audio_play_thread: %s\n", std::strerror(err));
    }
    return 0;
}

WavKind wav_layout(int fd, WavLayout& layout) {
    struct stat st {};
    uint8_t header[kHeaderBytes];
    // A file shorter than the 24 header bytes fails here, as read_at accepts no partial read.
    if (fstat(fd, &st) < 0 || !read_at(fd, 0, header, sizeof(header))) {
        return WavKind::Unreadable;
    }
    const auto file_size = static_cast<uint64_t>(st.st_size);
    if (std::memcmp(header, "RIFF", 4) == 0 && std::memcmp(header + 8, "WAVE", 4) == 0 &&
        parse_wave(fd, file_size, layout)) {
        return WavKind::Wave;
    }
    // Also reached by a RIFF file whose chunks cannot be used. The assignment replaces anything
    // parse_fmt had already stored, and offset 0 makes the whole file count as samples.
    layout = WavLayout{PcmSampleFormat::U8, 1, 8000, 0, file_size};
    return WavKind::Raw;
}

void play_wav(const char* file_name, uint8_t bcapturing) {
    // Set before the device is opened, so the capture is muted before the first sample sounds.
    // Each way out of the function has to set it back to 0, or the capture would stay mute.
    bplaying = bcapturing;
    PcmDevice dev;
    if (!open_playback(dev)) {
        bplaying = 0;
        return;
    }
    const int fd = open(file_name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(file_name);
    } else {
        WavLayout layout{};
        if (wav_layout(fd, layout) == WavKind::Unreadable) {
            std::fprintf(stderr, "read error\n");
        } else {
            play_samples(dev, fd, file_name, layout);
        }
        close(fd);
    }
    // bplaying stays set through both pauses and the close, so a muted capture remains so for at
    // least 700 ms after the last sample.
    clock_sleep_ms(500);
    pcm_close(dev);
    clock_sleep_ms(200);
    bplaying = 0;
}

int capture_init() {
    if (g_capture_open) {
        std::printf("arecord: %s:%d: \n", __func__, __LINE__);
        return 0;
    }
    if (board_is_sim()) {
        if (microphone_open() < 0) {
            return 1;
        }
        g_capture_open = g_capture_simulated = true;
        std::printf("arecord: %s:%d: %d\n", __func__, __LINE__, CAPTURE_CHUNK_FRAMES);
        return CAPTURE_CHUNK_FRAMES;
    }
    snd_output_stdio_attach(&g_log, stderr, 0);
    g_capture = PcmDevice{};
    // Has to be set before set_params, which chooses the period, the start delay and the use of
    // the buffer by it. Channels and rate keep their defaults of 1 and 8000.
    g_capture.capture = true;
    g_capture.format = SND_PCM_FORMAT_S16_LE;
    // Stored before opening, so playbacks opened from now on are non-blocking too; capture_stop
    // does not take it back.
    g_open_mode = SND_PCM_NONBLOCK;
    if (!pcm_open(g_capture, SND_PCM_STREAM_CAPTURE, g_open_mode)) {
        return 1;
    }
    g_capture_open = true;
    set_params(g_capture);
    std::printf("arecord: %s:%d: %d\n", __func__, __LINE__, static_cast<int>(g_capture.chunk));
    return CAPTURE_CHUNK_FRAMES;
}

int capture_buffer(void* data, int32_t count, uint64_t* timestamp) {
    if (!g_capture_open || count <= 0) {
        return -1;
    }
    // A count of 2000 reads 512 frames, a count of 100 reads 100.
    const int frames = std::min<int>(count, CAPTURE_CHUNK_FRAMES);
    int got = 0;
    if (g_capture_simulated) {
        got = microphone_read(static_cast<int16_t*>(data), frames, timestamp);
    } else {
        snd_pcm_status_t* status = nullptr;
        snd_pcm_status_alloca(&status);
        if (snd_pcm_status(g_capture.handle, status) == 0) {
            snd_timestamp_t ts{};
            snd_pcm_status_get_tstamp(status, &ts);
            *timestamp = static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_usec) / 1000;
        }
        auto* out = static_cast<uint8_t*>(data);
        // The waits are counted over the whole call and not reset when some frames arrive, which
        // bounds the time spent waiting for a slow device.
        for (int waits = 0; got < frames;) {
            // One frame is a single 16-bit sample, so `got` frames take up got * 2 bytes.
            const snd_pcm_sframes_t r = snd_pcm_readi(g_capture.handle, out + got * 2, frames - got);
            if (r > 0) {
                got += static_cast<int>(r);
            } else if (r < 0 && r != -EAGAIN) {
                if (recover(g_capture, r, "read") < 0) {
                    return -1;
                }
                // Goes on filling the same chunk after a recovery and uses up no wait; frames read
                // before the interruption are kept.
                continue;
            }
            if (got < frames) {
                snd_pcm_wait(g_capture.handle, kCaptureWaitMs);
                if (++waits > kCaptureMaxWaits) {
                    return -1;
                }
            }
        }
    }
    if (got < 0) {
        return -1;
    }
    // The samples are read even while a muted prompt plays: this keeps emptying the device's
    // buffer, which would otherwise overrun. With a result of 0 the caller must ignore what is in
    // `data`.
    return bplaying == 1 ? 0 : got;
}

int capture_stop() {
    if (!g_capture_open) {
        return 0;
    }
    if (g_capture_simulated) {
        microphone_close();
        g_capture_open = g_capture_simulated = false;
        return 0;
    }
    // Stops at once and discards samples not yet read, where a drain would keep them for reading.
    snd_pcm_drop(g_capture.handle);
    if (g_capture.hw != nullptr) {
        snd_pcm_hw_params_free(g_capture.hw);
        g_capture.hw = nullptr;
    }
    const int err = snd_pcm_close(g_capture.handle);
    if (err < 0) {
        std::fprintf(stderr, "Failed to close audio device: %s\n", snd_strerror(err));
        return -1;
    }
    g_capture = PcmDevice{};
    g_capture_open = false;
    snd_output_close(g_log);
    g_log = nullptr;
    // Frees the configuration alsa-lib caches for the whole process; the next snd_pcm_open loads
    // it again.
    snd_config_update_free_global();
    return 0;
}
