/*
 * Runs the simulated microphone, the audio thread and the prompt player on a board made of files
 * under a test root. SimSound lays out that root, resets the shared globals and starts a scaled
 * clock before a test body runs. Small files switch the microphone's source and its stalls; the
 * audio thread puts encoded frames into the audio_buf ring, and record takes them out under the
 * slot mutexes for decoding and measuring. Prompts are judged by the start and end lines in the
 * playback log. The polling loops are bounded by the real steady clock, so a missing frame or
 * event ends in a failed check.
 */
#include "AACCoder_main.h"
#include "aplay.h"
#include "audio_capture.h"
#include "board_devices.h"
#include "board_paths.h"
#include "capture_rings.h"
#include "clock.h"
#include "main_app.h"
#include "microphone.h"
#include "sound_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <cmath>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
}

std::string day_logs() {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(card_root() + "/System")) {
        std::ifstream in(entry.path());
        all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// 8 samples per millisecond make 8000 Hz: 100 ms give 800 samples and 1600 bytes of 16-bit mono.
Bytes tone_wave(int milliseconds) {
    const std::vector<int16_t> pcm = sound_test::tone(8 * milliseconds, 1000, 6000);
    Bytes data(pcm.size() * 2);
    std::memcpy(data.data(), pcm.data(), data.size());
    return sound_test::wave(1, 8000, 16, 2, data);
}

// The simulated board of the sound tests: the card's log folder, the
// prompt files and the microphone, on a clock twice as fast as real time.
class SimSound : public testing::Test {
protected:
    void SetUp() override {
        root_ = sound_test::root();
        set_board_root(root_);
        // Parents come before children, since mkdir makes one level at a time. Its result is
        // ignored: the folders may be there from an earlier test.
        for (const char* dir : {"/mnt", "/mnt/mmc", "/mnt/mmc/Quorvane", "/mnt/mmc/Quorvane/System", "/root"}) {
            mkdir((root_ + dir).c_str(), 0755);
        }
        // Old logs would be counted as this test's messages and playback events.
        std::system(("rm -f '" + card_root() + "'/System/*.log '" + root_ + "'/sim/*.log").c_str());
        unlink(sim_path("microphone_stall").c_str());
        write_text(sim_path("microphone"), "tone 440 10000\n");
        clock_use_scaled(clock_params_starting_now(2, 1700000000000));
        closeapp_flag = 0;
        aud_enable = 1;
        recording_type = 1;
        tstamp_revision = 0;
        captureA_stop_flag = 0;
        captureV_stop_flag = 0;
        main_rk.rk_config.alert_storage_shortage = 0;
        main_rk.rk_config.alert_record_mod_event = 0;
    }

    void TearDown() override {
        clock_use_real();
        set_board_root("");
    }

    std::string root_;
};

// ------------------------------------------------------------ microphone

TEST(SoundMicrophone, ReadsSourceLines) {
    struct Case {
        std::string line;
        bool ok;
        MicrophoneSource::Kind kind;
    };
    // The tone case with 40000 asks for more than a 16-bit sample can hold. The kind in the
    // refused cases is filler and is not compared.
    const Case cases[] = {
        {"silence", true, MicrophoneSource::Kind::Silence},
        {"tone 1000 3000", true, MicrophoneSource::Kind::Tone},
        {"wav /tmp/a b.wav", true, MicrophoneSource::Kind::Wave},
        {"tone 1000", false, {}},
        {"tone 1000 40000", false, {}},
        {"wav", false, {}},
        {"noise", false, {}},
    };
    for (const Case& c : cases) {
        MicrophoneSource source;
        EXPECT_EQ(microphone_parse_source(c.line, source), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(source.kind, c.kind) << c.line;
        }
    }
    MicrophoneSource wav;
    ASSERT_TRUE(microphone_parse_source("wav /tmp/a b.wav", wav));
    EXPECT_EQ(wav.wave_path, "/tmp/a b.wav");
}

TEST_F(SimSound, MicrophoneIsPacedByTheClockAndStalls) {
    // 100 ms are 800 samples, so the five chunks read below, 64 ms each, run past the end of the
    // file and show that it starts again.
    const Bytes wave = tone_wave(100);
    sound_test::write_bytes(root_ + "/mic.wav", wave);
    write_text(sim_path("microphone"), "wav " + root_ + "/mic.wav\n");
    const uint64_t start = clock_mono_ms();
    ASSERT_EQ(capture_init(), CAPTURE_CHUNK_FRAMES);
    std::vector<int16_t> heard;
    std::vector<int16_t> chunk(CAPTURE_CHUNK_FRAMES);
    uint64_t stamp = 0;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(capture_buffer(chunk.data(), CAPTURE_CHUNK_FRAMES, &stamp), CAPTURE_CHUNK_FRAMES);
        heard.insert(heard.end(), chunk.begin(), chunk.end());
    }
    // A chunk is never ready before its time.
    EXPECT_GE(clock_mono_ms() - start, 5u * 64);
    // The file is looped sample by sample.
    for (size_t i = 0; i < heard.size(); ++i) {
        // Samples start after the 44-byte header, low byte first. Sample 801 wraps to index 1 and
        // so to byte 46.
        const size_t at = 44 + 2 * (i % 800);
        ASSERT_EQ(heard[i], static_cast<int16_t>(wave[at] | (wave[at + 1] << 8))) << i;
    }
    // The stall file is looked at while capture is open: the read fails on "1" and works again on
    // "0" without another capture_init.
    write_text(sim_path("microphone_stall"), "1");
    EXPECT_EQ(capture_buffer(chunk.data(), CAPTURE_CHUNK_FRAMES, &stamp), -1);
    write_text(sim_path("microphone_stall"), "0");
    EXPECT_EQ(capture_buffer(chunk.data(), CAPTURE_CHUNK_FRAMES, &stamp), CAPTURE_CHUNK_FRAMES);
    EXPECT_EQ(capture_stop(), 0);
}

// ----------------------------------------------------------- audio thread

struct Frame {
    uint64_t stamp;
    Bytes payload;
};

enum class Codec { G726, Aac };

class AudioThread : public SimSound, public testing::WithParamInterface<Codec> {
protected:
    // closeapp_flag is raised for the length of audio_stop and cleared for the next test. The base
    // TearDown comes last, because it takes away the clock and root that the audio thread runs on.
    void TearDown() override {
        closeapp_flag = CLOSEAPP_NORMAL;
        audio_stop();
        closeapp_flag = 0;
        SimSound::TearDown();
    }

    bool aac() const { return GetParam() == Codec::Aac; }
    uint64_t frame_ms() const { return aac() ? 128 : 64; }

    // Takes `count` frames from the ring the way the writer does;
    // `after_frame` runs once the frame of that index has been taken.
    std::vector<Frame> record(size_t count, const std::function<void(size_t)>& after_frame = nullptr) {
        // A slot still marked 1 from an earlier test would be taken for a new frame, so the ring
        // is emptied before the thread starts.
        for (long i = 0; i < AUDIO_BUF_COUNT; ++i) {
            audio_buf[i].buffer_status = 0;
        }
        // Taken before audio_start, so that expect_paced measures the whole time the thread had.
        started_ms_ = clock_now_ms();
        EXPECT_EQ(audio_start(aac() ? 1 : 0), 0);
        std::vector<Frame> frames;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // `i` moves on when a slot has been taken and otherwise stays, so the frames come out in
        // ring order and none is passed over.
        for (long i = 0; frames.size() < count && std::chrono::steady_clock::now() < give_up;) {
            bool taken = false;
            pthread_mutex_lock(&audio_mutex[i]);
            AcaptBuf& slot = audio_buf[i];
            if (slot.buffer_status == 1) {
                const uint32_t bytes = aac() ? slot.frame_size : AUDIO_G726_FRAME_BYTES;
                // The payload is copied while the mutex is held and before the status goes to 0,
                // because from then on the slot may be filled again.
                frames.push_back({slot.timeStamp, Bytes(slot.pAudioData, slot.pAudioData + bytes)});
                slot.buffer_status = 0;
                taken = true;
            }
            pthread_mutex_unlock(&audio_mutex[i]);
            if (!taken) {
                // An idle ring is polled, as the writer does.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            i = ring_next(i, AUDIO_BUF_COUNT);
            // Runs with the slot unlocked, so the callback may write files or start a player
            // without holding up the audio thread.
            if (after_frame) {
                after_frame(frames.size() - 1);
            }
        }
        EXPECT_EQ(frames.size(), count);
        return frames;
    }

    // AAC frames are handed over one by one, which keeps their borders; G.726 codes are a plain
    // stream and are joined first.
    std::vector<float> decode(const std::vector<Frame>& frames) {
        if (aac()) {
            sound_test::Frames raw;
            for (const Frame& f : frames) {
                raw.push_back(f.payload);
            }
            return sound_test::decode_aac_libavcodec(raw);
        }
        Bytes codes;
        for (const Frame& f : frames) {
            codes.insert(codes.end(), f.payload.begin(), f.payload.end());
        }
        return sound_test::decode_g726_ffmpeg(codes, root_);
    }

    // Frames never come ahead of the codec's pace and their times never go
    // back (a thread catching up with the microphone may stamp two alike).
    // A busy machine can only make frames late, so the pace is checked from
    // the thread's start, where it is scheduled from, not between frames.
    void expect_paced(const std::vector<Frame>& frames) {
        for (size_t i = 1; i < frames.size(); ++i) {
            EXPECT_GE(frames[i].stamp, frames[i - 1].stamp) << i;
        }
        // Needs at least one frame. For 48 G.726 frames the codec's time is 48 * 64 = 3072 ms, so
        // the last stamp must lie at least about 2611 ms after the start; 24 AAC frames give the
        // same limit.
        const double span = static_cast<double>(frames.back().stamp - started_ms_);
        EXPECT_GE(span, static_cast<double>(frames.size() * frame_ms()) * 0.85);
    }

    uint64_t started_ms_ = 0;

    // Covers `from` up to but not including `to`; an empty range would divide by zero, so `to`
    // must be the larger.
    double rms(const std::vector<float>& pcm, size_t from, size_t to) {
        double sum = 0;
        for (size_t i = from; i < to; ++i) {
            sum += pcm[i] * pcm[i];
        }
        return std::sqrt(sum / static_cast<double>(to - from));
    }
};

TEST_P(AudioThread, EncodesTheMicrophoneAtItsPace) {
    const std::vector<Frame> frames = record(aac() ? 24 : 48);
    expect_paced(frames);
    for (const Frame& f : frames) {
        ASSERT_GT(f.payload.size(), 0u);
        ASSERT_LE(f.payload.size(), aac() ? 512u : 256u);
    }
    const std::vector<float> pcm = decode(frames);
    ASSERT_GE(pcm.size(), frames.size() * frame_ms() * 8);
    EXPECT_GT(sound_test::tone_snr_db(pcm, 440, 2048, pcm.size()), 20.0);
    if (aac()) {
        sound_test::Frames raw;
        for (const Frame& f : frames) {
            raw.push_back(f.payload);
        }
        const std::vector<float> faad = sound_test::decode_aac_faad(raw);
        ASSERT_GT(faad.size(), 4096u);
        EXPECT_GT(sound_test::tone_snr_db(faad, 440, 2048, faad.size()), 20.0);
    }
}

TEST_P(AudioThread, RecordsSilenceWithAudioDisabled) {
    aud_enable = 0;
    const std::vector<Frame> frames = record(aac() ? 12 : 24);
    expect_paced(frames);
    const std::vector<float> pcm = decode(frames);
    ASSERT_FALSE(pcm.empty());
    EXPECT_TRUE(std::all_of(pcm.begin(), pcm.end(), [](float s) { return s == 0.0f; }));
    if (!aac()) {
        for (const Frame& f : frames) {
            EXPECT_TRUE(std::all_of(f.payload.begin(), f.payload.end(),
                                    [](uint8_t b) { return b == G726_SILENT_CODE_BYTE; }));
        }
    }
}

TEST_P(AudioThread, PromptIsLeftOutAtThePace) {
    const std::string prompt = root_ + "/root/normal_record.wav";
    sound_test::write_bytes(prompt, tone_wave(1000));
    std::thread player;
    const std::vector<Frame> frames = record(aac() ? 30 : 60, [&](size_t frame) {
        // Frame 4 of 128 ms and frame 8 of 64 ms both begin 512 ms into the recording, so the
        // microphone is heard first with either codec.
        if (frame == (aac() ? 4u : 8u)) {
            // play_wav needs a thread of its own: record has to go on taking frames while the
            // prompt plays.
            player = std::thread([&] { play_wav(prompt.c_str(), 1); });
        }
    });
    player.join();
    expect_paced(frames);
    const std::vector<float> pcm = decode(frames);
    const size_t samples_per_frame = frame_ms() * 8;
    ASSERT_GE(pcm.size(), frames.size() * samples_per_frame);
    // The prompt (1 s) and the device's closing (0.7 s) are silent in the
    // recording; the microphone is heard before and after.
    size_t longest = 0, run = 0;
    // `run` counts silent frames in a row and a heard frame resets it, so `longest` is the longest
    // unbroken gap. The expected 1.7 s are about 26 G.726 frames or 13 AAC frames, 1664 ms either
    // way, inside the limits of 1000 and 2500 ms. The first two frames are skipped as the codec's
    // start.
    for (size_t f = 2; f < frames.size(); ++f) {
        const bool silent = rms(pcm, f * samples_per_frame, (f + 1) * samples_per_frame) < 0.003;
        run = silent ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    EXPECT_GE(longest * frame_ms(), 1000u);
    EXPECT_LE(longest * frame_ms(), 2500u);
    EXPECT_GT(rms(pcm, 2 * samples_per_frame, 4 * samples_per_frame), 0.1);
    EXPECT_GT(rms(pcm, pcm.size() - 2 * samples_per_frame, pcm.size()), 0.1);
}

TEST_P(AudioThread, StalledMicrophoneGivesSilenceNotAStop) {
    // Stalls the microphone 512 ms in and leaves it so. record still has to get its full count,
    // with silence at the end.
    const std::vector<Frame> frames = record(aac() ? 16 : 32, [&](size_t frame) {
        if (frame == (aac() ? 4u : 8u)) {
            write_text(sim_path("microphone_stall"), "1");
        }
    });
    EXPECT_EQ(closeapp_flag, 0u);
    expect_paced(frames);
    const std::vector<float> pcm = decode(frames);
    const size_t samples_per_frame = frame_ms() * 8;
    EXPECT_GT(rms(pcm, samples_per_frame, 3 * samples_per_frame), 0.1);
    EXPECT_LT(rms(pcm, pcm.size() - 3 * samples_per_frame, pcm.size()), 0.003);
    // One line for the whole stall, not one for each failed read.
    EXPECT_EQ(count_of(day_logs(), "audio capture failed"), 1u);
}

TEST_P(AudioThread, MissingMicrophoneGivesSilenceNotAStop) {
    write_text(sim_path("microphone"), "no such source\n");
    const std::vector<Frame> frames = record(aac() ? 10 : 20);
    EXPECT_EQ(closeapp_flag, 0u);
    expect_paced(frames);
    const std::vector<float> pcm = decode(frames);
    ASSERT_FALSE(pcm.empty());
    EXPECT_LT(rms(pcm, 0, pcm.size()), 0.001);
    EXPECT_EQ(count_of(day_logs(), "capture_init failed"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, AudioThread, testing::Values(Codec::G726, Codec::Aac),
                         [](const testing::TestParamInfo<Codec>& info) {
                             return std::string(info.param == Codec::Aac ? "Aac" : "G726");
                         });

// ----------------------------------------------------------------- prompts

class Prompts : public SimSound {
protected:
    // The base SetUp comes first, because it sets root_ and makes the folder the prompts are
    // written to.
    void SetUp() override {
        SimSound::SetUp();
        for (const char* name : {"quorvane_start.wav", "exception_power_off.wav", "key_set_motion_on.wav",
                                 "exception_storage.wav"}) {
            sound_test::write_bytes(root_ + "/root/" + name, tone_wave(300));
        }
        mod_mode_flag = 0;
        button_flag = 1;
    }

    std::vector<std::string> playback_log() {
        std::ifstream in(sim_path("prompt_playback.log"));
        std::vector<std::string> events;
        std::string time, what, index;
        while (in >> time >> what >> index) {
            events.push_back(what + " " + index);
        }
        return events;
    }

    // Waits (with a guard) until the playback log holds `count` events.
    std::vector<std::string> wait_for_events(size_t count) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (playback_log().size() < count && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return playback_log();
    }

    // Waits (with a guard) until no prompt is being handled, so that none
    // plays into the next test.
    void wait_until_quiet() {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (Audio_flag != 0 && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Taking the mutex and giving it back waits for whoever still holds it after Audio_flag
        // has gone to 0.
        pthread_mutex_lock(&play_wav_flag_mutex);
        pthread_mutex_unlock(&play_wav_flag_mutex);
    }

    // A prompt still playing would use the clock and root that the base TearDown takes away, so
    // the wait comes first.
    void TearDown() override {
        wait_until_quiet();
        SimSound::TearDown();
    }
};

TEST_F(Prompts, PlayOneAtATime) {
    audio_play(AUDIO_START);
    audio_play(AUDIO_EXCEPTION_POWER_OFF);
    const std::vector<std::string> events = wait_for_events(4);
    ASSERT_EQ(events.size(), 4u);
    // Events are checked in pairs: "start 10" must be followed directly by "end 10", so a second
    // prompt starting in between fails. Which prompt comes first is not checked.
    for (size_t i = 0; i < 4; i += 2) {
        EXPECT_EQ(events[i].substr(0, 6), "start ");
        EXPECT_EQ(events[i + 1], "end " + events[i].substr(6));
    }
    EXPECT_NE(events[0], events[2]);
    EXPECT_EQ(button_flag, 2);
}

TEST_F(Prompts, DuplicatesAndSwitchedOffPromptsAreDropped) {
    // Long enough that the second request always finds the first playing.
    sound_test::write_bytes(root_ + "/root/key_set_motion_on.wav", tone_wave(2000));
    audio_play(AUDIO_KEY_SET_MOTION_ON);
    audio_play(AUDIO_KEY_SET_MOTION_ON);
    // Two events mean one playback. Waiting until quiet as well keeps the next requests from being
    // dropped merely because this prompt is still being handled.
    wait_for_events(2);
    wait_until_quiet();
    audio_play(AUDIO_EXCEPTION_STORAGE);
    audio_play(7);
    // Parking toggle with its prompt switched off: the mode changes silently.
    audio_play(AUDIO_TOGGLE_PARKING);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A silent toggle leaves no line in the playback log, so the two flags are polled instead.
    while ((mod_mode_flag != 1 || button_flag != 2) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(mod_mode_flag, 1);
    EXPECT_EQ(button_flag, 2);
    // With it on, the toggle back speaks.
    main_rk.rk_config.alert_record_mod_event = 1;
    button_flag = 1;
    audio_play(AUDIO_TOGGLE_PARKING);
    const std::vector<std::string> events = wait_for_events(4);
    // Four events in total show that the duplicate, the switched-off storage prompt, request 7 and
    // the first toggle left nothing in the log.
    EXPECT_EQ(events, (std::vector<std::string>{"start 10", "end 10", "start 13", "end 13"}));
    wait_until_quiet();
    EXPECT_EQ(mod_mode_flag, 0);
    EXPECT_EQ(button_flag, 2);
}

}  // namespace
