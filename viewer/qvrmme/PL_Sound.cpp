/*
 * Plays PCM blocks through one of three outputs behind a common interface: an ALSA device, a WAV
 * file or a sink that discards everything. Opening a sound checks its sizes, allocates a ring of
 * equal buffers in one memory block, describes the format and then creates the output named by the
 * process-wide backend choice. A block that is not muted is scaled by the level when one was
 * given, copied into the next ring buffer, shown to the optional tap and offered to the output,
 * which takes or drops it. The backend choice and the tap share one mutex; a sound has no lock, so
 * calls on the same sound must not overlap.
 */
#include "PL_Sound.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "PL_File.h"
#include "bytes_be.h"

// ---- Backends -------------------------------------------------------------------------

struct PL_SOUND_DEVICE {
    virtual ~PL_SOUND_DEVICE() = default;
    // Plays one block without waiting; false when the device had no room.
    virtual bool Write(const uint8_t* data, uint32_t length) = 0;
    // Stops playing and releases the device; false when it refuses.
    virtual bool Close() = 0;
    // True once the device has started playing what it was given.
    virtual bool Playing() { return started; }

    bool started = false;
};

namespace {

constexpr uint16_t kWaveFormatPcm = 1;
constexpr uint16_t kWaveFormatExtensible = 0xFFFE;
// Caps the whole ring at 67108864 bytes, which also keeps its size within the 32-bit count
// PL_MemAlloc takes.
constexpr uint64_t kMaxRingBytes = 64u << 20;

// ---- Null sink: plays nothing ----------------------------------------------------------

struct NullDevice final : PL_SOUND_DEVICE {
    bool Write(const uint8_t*, uint32_t) override { return started = true; }
    bool Close() override { return true; }
};

// ---- WAV file sink -----------------------------------------------------------------------

// A RIFF WAVE file whose sizes are patched when it is closed.
struct WavDevice final : PL_SOUND_DEVICE {
    FILE* file = nullptr;
    // 44 for one or two channels, 68 for more; it also locates the data size field, which is the
    // header's last four bytes.
    uint32_t headerBytes = 0;
    uint64_t dataBytes = 0;

    bool Open(const char* path, const PL_WAVE_FORMAT& format)
    {
        file = PL_FileOpen(path, PL_FILE_CREATE);
        if (file == nullptr) {
            return false;
        }
        uint8_t header[68];
        // The short form has 16 format bytes; with an extraSize of 22 it is 16 + 2 + 22 = 40, and
        // 12 + 8 + 40 + 8 exactly fills the 68-byte array. A larger extraSize needs a larger
        // array.
        const uint32_t fmtBytes = 16 + (format.extraSize > 0 ? 2u + format.extraSize : 0u);
        headerBytes = 12 + 8 + fmtBytes + 8;
        std::memcpy(header, "RIFF", 4);
        SetUINT32LE(header + 4, 0);
        std::memcpy(header + 8, "WAVEfmt ", 8);
        SetUINT32LE(header + 16, fmtBytes);
        SetUINT16LE(header + 20, format.formatTag);
        SetUINT16LE(header + 22, format.channels);
        SetUINT32LE(header + 24, format.samplesPerSec);
        SetUINT32LE(header + 28, format.avgBytesPerSec);
        SetUINT16LE(header + 32, format.blockAlign);
        SetUINT16LE(header + 34, format.bitsPerSample);
        uint8_t* next = header + 36;
        if (format.extraSize > 0) {
            // KSDATAFORMAT_SUBTYPE_PCM: {00000001-0000-0010-8000-00AA00389B71}
            static const uint8_t kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                      0x10, 0x00, 0x80, 0x00, 0x00, 0xAA,
                                                      0x00, 0x38, 0x9B, 0x71};
            SetUINT16LE(next, format.extraSize);
            SetUINT16LE(next + 2, format.validBitsPerSample);
            SetUINT32LE(next + 4, format.channelMask);
            std::memcpy(next + 8, kPcmSubFormat, 16);
            next += 24;
        }
        std::memcpy(next, "data", 4);
        SetUINT32LE(next + 4, 0);
        if (PL_FileWrite(file, header, headerBytes) != headerBytes) {
            PL_FileClose(file);
            file = nullptr;
            return false;
        }
        return true;
    }

    bool Write(const uint8_t* data, uint32_t length) override
    {
        if (file == nullptr || dataBytes + length > UINT32_MAX - headerBytes) {
            return false;  // a WAV file cannot grow past 4 GiB
        }
        const uint32_t written = PL_FileWrite(file, data, length);
        dataBytes += written;
        started = true;
        return written == length;
    }

    // The file is released even when closing fails; a second close then
    // only reports success.
    bool Close() override
    {
        if (file == nullptr) {
            return true;
        }
        uint8_t size[4];
        // The RIFF size leaves out the first 8 bytes of the file: 1000 data bytes after a 44-byte
        // header give 1036 at offset 4, and 1000 goes to offset 40.
        SetUINT32LE(size, static_cast<uint32_t>(headerBytes - 8 + dataBytes));
        bool ok = PL_FileSeek(file, 4, PL_SEEK_SET) == 0 && PL_FileWrite(file, size, 4) == 4;
        SetUINT32LE(size, static_cast<uint32_t>(dataBytes));
        ok = ok && PL_FileSeek(file, static_cast<int32_t>(headerBytes - 4), PL_SEEK_SET) == 0 &&
             PL_FileWrite(file, size, 4) == 4;
        const bool closed = PL_FileClose(file) == 1;
        file = nullptr;
        return closed && ok;
    }
};

// ---- ALSA ----------------------------------------------------------------------------------

void silent_alsa_errors(const char*, int, const char*, int, const char*, ...) {}

// The library prints its failures to standard error by default; the
// engine reports through its own results instead.
void quiet_alsa()
{
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(silent_alsa_errors); });
}

struct AlsaDevice final : PL_SOUND_DEVICE {
    snd_pcm_t* pcm = nullptr;
    uint32_t frameBytes = 0;

    // Device buffer of the whole ring; playing starts once one block is in.
    bool Configure(const PL_SOUND& sound)
    {
        snd_pcm_hw_params_t* hw;
        snd_pcm_sw_params_t* sw;
        snd_pcm_hw_params_alloca(&hw);
        snd_pcm_sw_params_alloca(&sw);
        // Sizes here are in frames: 4096-byte buffers of 16-bit stereo, 4 bytes a frame, give a
        // period of 1024, and 8 of them a device buffer of 8192.
        snd_pcm_uframes_t period = sound.bufferSize / frameBytes;
        snd_pcm_uframes_t buffer = period * sound.bufferCount;
        // The chain stops at the first refusal and its order counts. The hardware setup is
        // installed before the software setup is read, and set_period_size_near may change period,
        // so the start threshold follows the period really granted. The rate must match exactly;
        // only the period and buffer sizes may be adjusted.
        return snd_pcm_hw_params_any(pcm, hw) >= 0 &&
               snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) >= 0 &&
               snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE) >= 0 &&
               snd_pcm_hw_params_set_channels(pcm, hw, sound.channels) >= 0 &&
               snd_pcm_hw_params_set_rate(pcm, hw, sound.sampleRate, 0) >= 0 &&
               snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr) >= 0 &&
               snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer) >= 0 &&
               snd_pcm_hw_params(pcm, hw) >= 0 && snd_pcm_sw_params_current(pcm, sw) >= 0 &&
               snd_pcm_sw_params_set_start_threshold(pcm, sw, period) >= 0 &&
               snd_pcm_sw_params_set_avail_min(pcm, sw, period) >= 0 &&
               snd_pcm_sw_params(pcm, sw) >= 0 && snd_pcm_prepare(pcm) >= 0;
    }

    bool Open(const char* name, const PL_SOUND& sound)
    {
        quiet_alsa();
        // Configure asks for 16-bit little-endian samples and frameBytes counts two bytes a
        // sample, so other widths are turned away before the device is opened.
        if (sound.bitsPerSample != 16) {
            return false;
        }
        frameBytes = sound.channels * 2u;
        if (sound.bufferSize < frameBytes ||
            snd_pcm_open(&pcm, name, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
            return false;
        }
        if (!Configure(sound)) {
            // open_device deletes a device that failed to open without calling Close, so the
            // handle has to be released here.
            snd_pcm_close(pcm);
            return false;
        }
        return true;
    }

    bool Write(const uint8_t* data, uint32_t length) override
    {
        if (pcm == nullptr) {
            return false;
        }
        const snd_pcm_uframes_t frames = length / frameBytes;
        snd_pcm_sframes_t written = snd_pcm_writei(pcm, data, frames);
        // -EPIPE means the device ran dry and -ESTRPIPE that the system was suspended; both leave
        // the stream unable to take data until it is recovered. The block is then tried once more,
        // while other errors make it a dropped block.
        if (written == -EPIPE || written == -ESTRPIPE) {
            if (snd_pcm_recover(pcm, static_cast<int>(written), 1) < 0) {
                return false;
            }
            written = snd_pcm_writei(pcm, data, frames);
        }
        return written == static_cast<snd_pcm_sframes_t>(frames);
    }

    // The library frees the handle even when closing fails; a second close
    // then only reports success.
    bool Close() override
    {
        if (pcm == nullptr) {
            return true;
        }
        snd_pcm_drop(pcm);
        const int closed = snd_pcm_close(pcm);
        pcm = nullptr;
        return closed == 0;
    }

    bool Playing() override
    {
        return pcm != nullptr && snd_pcm_state(pcm) == SND_PCM_STATE_RUNNING;
    }
};

// ---- Backend choice ------------------------------------------------------------------------

struct BackendChoice {
    std::mutex mutex;
    bool chosen = false;
    PL_SOUND_BACKEND backend = PL_SOUND_BACKEND_AUTO;
    std::string target;
    PL_SOUND_TAP tap = nullptr;
    void* tapUser = nullptr;
};

BackendChoice& choice()
{
    static BackendChoice instance;
    return instance;
}

const char* alsa_device_name(const std::string& target)
{
    return target.empty() ? "default" : target.c_str();
}

// Reads QVRMME_AUDIO once when no backend was set.
void choose_from_environment(BackendChoice& c)
{
    // Text that matches none of the forms leaves AUTO in place. alsa:hw:1 selects ALSA with target
    // hw:1, plain alsa keeps an empty target and so the default device, and wav: without a path is
    // not accepted.
    const char* value = std::getenv("QVRMME_AUDIO");
    const std::string text = value != nullptr ? value : "";
    if (text == "null") {
        c.backend = PL_SOUND_BACKEND_NULL;
    } else if (text == "alsa" || text.rfind("alsa:", 0) == 0) {
        c.backend = PL_SOUND_BACKEND_ALSA;
        c.target = text.size() > 5 ? text.substr(5) : "";
    } else if (text.rfind("wav:", 0) == 0 && text.size() > 4) {
        c.backend = PL_SOUND_BACKEND_WAV;
        c.target = text.substr(4);
    }
}

// AUTO becomes ALSA when its device opens at all, else null, for good.
void resolve_auto(BackendChoice& c)
{
    quiet_alsa();
    snd_pcm_t* probe = nullptr;
    // The probe tests only that the device opens, not the sound's format, so PL_SoundOpen can
    // still fail after ALSA was picked.
    if (snd_pcm_open(&probe, alsa_device_name(c.target), SND_PCM_STREAM_PLAYBACK,
                     SND_PCM_NONBLOCK) >= 0) {
        snd_pcm_close(probe);
        c.backend = PL_SOUND_BACKEND_ALSA;
    } else {
        c.backend = PL_SOUND_BACKEND_NULL;
    }
}

// The backend of the next open with its target, resolved once.
PL_SOUND_BACKEND current_backend(std::string* target)
{
    BackendChoice& c = choice();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.chosen) {
        choose_from_environment(c);
        c.chosen = true;
    }
    // Tested apart from chosen because PL_SoundSetBackend may ask for AUTO too. The result
    // replaces AUTO in the shared choice, so the probe is not repeated for later sounds.
    if (c.backend == PL_SOUND_BACKEND_AUTO) {
        resolve_auto(c);
    }
    if (target != nullptr) {
        *target = c.target;
    }
    return c.backend;
}

PL_SOUND_DEVICE* open_device(const PL_SOUND& sound)
{
    std::string target;
    switch (current_backend(&target)) {
    case PL_SOUND_BACKEND_ALSA: {
        auto* device = new AlsaDevice;
        if (!device->Open(alsa_device_name(target), sound)) {
            delete device;
            return nullptr;
        }
        return device;
    }
    case PL_SOUND_BACKEND_WAV: {
        auto* device = new WavDevice;
        if (target.empty() || !device->Open(target.c_str(), sound.format)) {
            delete device;
            return nullptr;
        }
        return device;
    }
    default:
        return new NullDevice;
    }
}

// Sixteen-bit stereo at 48000 Hz gives a blockAlign of 4 and 192000 bytes a second. extraSize
// stays 0 for one or two channels, and WavDevice::Open takes that as the sign for the short
// header; more channels use the extensible form.
PL_WAVE_FORMAT wave_format(uint16_t channels, uint32_t sampleRate, uint16_t bitsPerSample)
{
    PL_WAVE_FORMAT format{};
    format.channels = channels;
    format.samplesPerSec = sampleRate;
    format.bitsPerSample = bitsPerSample;
    format.blockAlign = static_cast<uint16_t>(channels * bitsPerSample / 8);
    format.avgBytesPerSec = format.blockAlign * sampleRate;
    if (channels <= 2) {
        format.formatTag = kWaveFormatPcm;
    } else {
        format.formatTag = kWaveFormatExtensible;
        format.extraSize = 22;
        format.validBitsPerSample = 0;
        format.channelMask = 3;
    }
    return format;
}

void free_sound(PL_SOUND* sound)
{
    PL_MemFree(sound->buffers);
    PL_MemFree(sound->block);
    PL_MemFree(sound);
}

void notify_tap(const PL_SOUND* sound, const uint8_t* data, uint32_t length)
{
    BackendChoice& c = choice();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.tap != nullptr) {
        // Called with the mutex held, so the tap must not open or play a sound, nor set or query
        // the backend or the tap: those calls take the same mutex and would deadlock. A slow tap
        // also delays sounds on other threads.
        c.tap(sound, data, length, c.tapUser);
    }
}

int16_t load_sample(const uint8_t* p)
{
    int16_t value;
    std::memcpy(&value, p, sizeof(value));
    return value;
}

}  // namespace

// ---- Interface -----------------------------------------------------------------------------

uint8_t PL_SoundOpen(PL_SOUND** outSound, PL_SOUND_PARAM* param, uint16_t urlHandle,
                     uint16_t streamId, uint16_t channels, uint32_t sampleRate,
                     uint16_t bitsPerSample, uint32_t bufferCount, uint32_t bufferSize)
{
    // Multiplied in 64 bits, because 65536 buffers of 65536 bytes would wrap to 0 in 32 bits
    // instead of exceeding the limit.
    const uint64_t ringBytes = static_cast<uint64_t>(bufferCount) * bufferSize;
    if (outSound == nullptr || channels == 0 || sampleRate == 0 || bitsPerSample == 0 ||
        ringBytes == 0 || ringBytes > kMaxRingBytes) {
        return 0;
    }
    auto* sound = static_cast<PL_SOUND*>(PL_MemAlloc(sizeof(PL_SOUND)));
    if (sound == nullptr) {
        return 0;
    }
    PL_MemSet(sound, 0, sizeof(PL_SOUND));
    sound->buffers = static_cast<PL_SOUND_BUFFER*>(
        PL_MemAlloc(static_cast<uint32_t>(bufferCount * sizeof(PL_SOUND_BUFFER))));
    sound->block = static_cast<uint8_t*>(PL_MemAlloc(static_cast<uint32_t>(ringBytes)));
    if (sound->buffers == nullptr || sound->block == nullptr) {
        free_sound(sound);
        return 0;
    }
    sound->urlHandle = urlHandle;
    sound->streamId = streamId;
    sound->channels = channels;
    sound->sampleRate = sampleRate;
    sound->bitsPerSample = bitsPerSample;
    sound->bufferCount = bufferCount;
    sound->bufferSize = bufferSize;
    sound->param = param;
    sound->format = wave_format(channels, sampleRate, bitsPerSample);
    for (uint32_t i = 0; i < bufferCount; ++i) {
        sound->buffers[i] = PL_SOUND_BUFFER{sound->block + static_cast<size_t>(i) * bufferSize,
                                            bufferSize, i};
    }
    // Comes last because the devices read the sizes and format filled in above. The caller's
    // pointer is written only after it succeeds.
    sound->device = open_device(*sound);
    if (sound->device == nullptr) {
        free_sound(sound);
        return 0;
    }
    *outSound = sound;
    return 1;
}

void PL_SoundOut(PL_SOUND* sound, uint8_t* block, uint32_t length)
{
    if (sound == nullptr || block == nullptr) {
        return;
    }
    if (sound->param != nullptr) {
        // A muted block leaves the ring, the counters and the tap untouched.
        if (sound->param->mute.load(std::memory_order_relaxed) == 1) {
            return;
        }
        NoiseReduction(sound->param, block, length);
    }
    PL_SOUND_BUFFER& buffer = sound->buffers[sound->nextBuffer];
    // Only bufferSize bytes are kept: of 5000 bytes with 4096-byte buffers, the last 904 are
    // neither played nor counted.
    buffer.length = std::min(length, sound->bufferSize);
    std::memcpy(buffer.data, block, buffer.length);
    // The tap sees the scaled samples, and sees them even when the device then drops the block.
    notify_tap(sound, buffer.data, buffer.length);
    if (sound->device->Write(buffer.data, buffer.length)) {
        ++sound->blocksPlayed;
        sound->bytesPlayed += buffer.length;
    } else {
        ++sound->blocksDropped;
    }
    sound->nextBuffer = (sound->nextBuffer + 1) % sound->bufferCount;
}

uint8_t PL_SoundClose(PL_SOUND* sound)
{
    // When the device refuses, nothing is freed and sound stays valid for another call; after a
    // result of 1 the pointer must not be used again.
    if (sound == nullptr || !sound->device->Close()) {
        return 0;
    }
    delete sound->device;
    free_sound(sound);
    return 1;
}

uint8_t PL_SoundIsPlaying(PL_SOUND* sound)
{
    return sound != nullptr && sound->device->Playing() ? 1 : 0;
}

// Scales 16-bit samples by level percent, cutting fractions toward zero: at level 50, 1001 becomes
// 500 and -1001 becomes -500; at 200, 20000 is held at 32767. An odd last byte is left alone, and
// lastSample ends as the last scaled value.
void NoiseReduction(PL_SOUND_PARAM* param, uint8_t* block, uint32_t length)
{
    if (param == nullptr || block == nullptr) {
        return;
    }
    const double factor = param->level.load(std::memory_order_relaxed) * 0.01;
    if (param->lastSample.load(std::memory_order_relaxed) == 0 && length >= 2) {
        param->lastSample.store(load_sample(block), std::memory_order_relaxed);
    }
    for (uint32_t i = 0; i + 2 <= length; i += 2) {
        // Clamped before the cast, because converting a double outside the int16_t range is
        // undefined.
        const double scaled = std::clamp(std::trunc(load_sample(block + i) * factor), -32768.0,
                                         32767.0);
        const int16_t value = static_cast<int16_t>(scaled);
        std::memcpy(block + i, &value, sizeof(value));
        param->lastSample.store(value, std::memory_order_relaxed);
    }
}

void PL_SoundSetBackend(PL_SOUND_BACKEND backend, const char* target)
{
    BackendChoice& c = choice();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Keeps current_backend from reading the environment afterwards, so a backend set here wins.
    // Sounds already open keep their device.
    c.chosen = true;
    c.backend = backend;
    c.target = target != nullptr ? target : "";
}

PL_SOUND_BACKEND PL_SoundGetBackend()
{
    return current_backend(nullptr);
}

void PL_SoundSetTap(PL_SOUND_TAP tap, void* user)
{
    // Because notify_tap holds the same mutex, the previous tap is no longer running once this
    // returns, and its user data can be released. A null tap turns the calls off.
    BackendChoice& c = choice();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.tap = tap;
    c.tapUser = user;
}
