#include "files_support.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "board_paths.h"
#include "bytes_be.h"
#include "capture_rings.h"
#include "file_format.h"
#include "main_app.h"
#include "video_capture.h"

namespace fs = std::filesystem;

namespace files_test {

namespace {

constexpr uint32_t kVideoStepNum = 1000;  // frame k at start + k * 1000 / 30
constexpr uint32_t kVideoFps = 30;
constexpr uint64_t kAudioStepMs = 64;
constexpr uint64_t kSen3gStepMs = 100;
constexpr uint64_t kGpsStepMs = 1000;

struct Nal {
    size_t start;  // offset of the NAL header byte
    size_t end;
};

std::vector<Nal> split_nals(const std::vector<uint8_t>& d) {
    std::vector<Nal> nals;
    size_t i = 0;
    auto find_code = [&](size_t from) {
        for (size_t k = from; k + 3 <= d.size(); ++k) {
            if (d[k] == 0 && d[k + 1] == 0 && d[k + 2] == 1) {
                return k;
            }
        }
        return d.size();
    };
    i = find_code(0);
    while (i < d.size()) {
        size_t start = i + 3;
        size_t next = find_code(start);
        size_t end = next;
        while (end > start && next < d.size() && d[end - 1] == 0) {
            --end;
        }
        nals.push_back({start, end});
        i = next;
    }
    return nals;
}

bool starts_picture(const std::vector<uint8_t>& d, const Nal& n) {
    int type = d[n.start] & 0x1F;
    return (type == 1 || type == 5) && n.end > n.start + 1 && (d[n.start + 1] & 0x80) != 0;
}

}  // namespace

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string fixture(const std::string& name) { return std::string(TEST_DATA_DIR) + "/" + name; }

H264Fixture load_h264(const std::string& path) {
    const std::vector<uint8_t> d = read_file(path);
    if (d.empty()) {
        throw std::runtime_error("missing fixture " + path);
    }
    H264Fixture fx;
    const std::vector<Nal> nals = split_nals(d);
    size_t au_begin = nals.front().start;
    bool has_picture = false;
    bool idr = false;
    auto finish = [&](size_t end) {
        fx.frames.push_back({std::vector<uint8_t>(d.begin() + au_begin, d.begin() + end), idr});
    };
    size_t prev_end = 0;
    for (const Nal& n : nals) {
        int type = d[n.start] & 0x1F;
        bool new_unit = has_picture && (type == 6 || type == 7 || type == 8 || type == 9 || starts_picture(d, n));
        if (new_unit) {
            finish(prev_end);
            au_begin = n.start;
            has_picture = false;
            idr = false;
        }
        if (type == 7 && fx.sps.empty()) fx.sps.assign(d.begin() + n.start, d.begin() + n.end);
        if (type == 8 && fx.pps.empty()) fx.pps.assign(d.begin() + n.start, d.begin() + n.end);
        has_picture = has_picture || type == 1 || type == 5;
        idr = idr || type == 5;
        prev_end = n.end;
    }
    finish(prev_end);
    return fx;
}

std::vector<std::vector<uint8_t>> load_g726_frames(const std::string& path) {
    const std::vector<uint8_t> d = read_file(path);
    std::vector<std::vector<uint8_t>> frames;
    for (size_t off = 0; off + QVR_G726_PAYLOAD <= d.size(); off += QVR_G726_PAYLOAD) {
        frames.emplace_back(d.begin() + off, d.begin() + off + QVR_G726_PAYLOAD);
    }
    return frames;
}

RunResult run(const std::string& command) {
    RunResult r{-1, {}};
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        return r;
    }
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) {
        r.output.append(buf.data(), n);
    }
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

long QvrCheck::num(const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? -1 : std::stol(it->second);
}

QvrCheck qvrcheck(const std::string& file, const std::string& extra_args) {
    RunResult r = run(std::string(BIN_DIR) + "/qvrcheck '" + file + "' " + extra_args);
    QvrCheck c{r.status, {}, r.output};
    std::istringstream first_line(r.output.substr(0, r.output.find('\n')));
    std::string token;
    while (first_line >> token) {
        size_t eq = token.find('=');
        if (eq != std::string::npos) {
            c.fields[token.substr(0, eq)] = token.substr(eq + 1);
        }
    }
    return c;
}

long decoded_h264_frames(const std::string& h264) {
    RunResult r = run(std::string(FFMPEG_EXECUTABLE) + " -nostdin -hide_banner -v error -xerror -f h264 -i '" +
                      h264 + "' -f framemd5 -");
    if (r.status != 0 || r.output.find("rror") != std::string::npos) {
        return -1;
    }
    long frames = 0;
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        frames += !line.empty() && line[0] != '#';
    }
    return frames;
}

long g726_decoded_samples(const std::string& g726) {
    const std::string pcm = g726 + ".s16";
    RunResult r = run(std::string(FFMPEG_EXECUTABLE) + " -nostdin -hide_banner -v error -y -f g726 -code_size 4 " +
                      "-sample_rate 8000 -i '" + g726 + "' -f s16le '" + pcm + "'");
    if (r.status != 0) {
        return -1;
    }
    return static_cast<long>(std::filesystem::file_size(pcm) / 2);
}

namespace {

std::string sen3g_fault(const std::vector<uint8_t>& g, bool need_content) {
    if (g.size() % SEN3G_RECORD_SIZE != 0) return ".3gf is not whole records";
    if (g.empty()) return need_content ? ".3gf is empty" : "";
    if (GetUINT32(g.data()) != 0) return ".3gf does not start at time 0";
    for (size_t off = SEN3G_RECORD_SIZE; off < g.size(); off += SEN3G_RECORD_SIZE) {
        if (GetUINT32(&g[off]) - GetUINT32(&g[off - SEN3G_RECORD_SIZE]) < 100) {
            return ".3gf records closer than 100 ms at " + std::to_string(off);
        }
    }
    return "";
}

std::string gps_fault(const std::string& text, bool need_content) {
    uint64_t previous = 0;
    size_t lines = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const bool stamped = line.size() >= 16 && line[0] == '[' && line[14] == ']' &&
                             line.find_first_not_of("0123456789", 1) == 14;
        if (!stamped || line.compare(15, 1, "$") != 0) return ".gps line is not a stamped sentence: " + line;
        const uint64_t stamp = std::stoull(line.substr(1, 13));
        if (stamp < previous) return ".gps stamps go back at: " + line;
        previous = stamp;
        ++lines;
    }
    return need_content && lines == 0 ? ".gps is empty" : "";
}

}  // namespace

std::string side_file_fault(const std::string& stem, bool need_content) {
    if (!std::filesystem::exists(stem + ".3gf") || !std::filesystem::exists(stem + ".gps")) {
        return "a side file is missing";
    }
    std::string fault = sen3g_fault(read_file(stem + ".3gf"), need_content);
    if (fault.empty()) {
        const std::vector<uint8_t> gps = read_file(stem + ".gps");
        fault = gps_fault(std::string(gps.begin(), gps.end()), need_content);
    }
    return fault;
}

std::string make_temp_dir(const std::string& tag) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/files_" + tag + "_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return buf.data();
}

std::vector<std::string> list_files(const std::string& dir, const std::string& suffix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            out.push_back(e.path().string());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

RingFeeder::RingFeeder(const H264Fixture& video, const std::vector<std::vector<uint8_t>>& audio, uint64_t start_ms)
    : video_(video), audio_(audio), start_(start_ms), video_blocks_(VIDEO_BUF_COUNT), audio_blocks_(AUDIO_BUF_COUNT) {
    size_t biggest = 0;
    for (const AccessUnit& au : video.frames) {
        biggest = std::max(biggest, au.bytes.size());
    }
    for (long i = 0; i < VIDEO_BUF_COUNT; ++i) {
        video_blocks_[i].resize(biggest);
        video_buf[i].pVideoData = video_blocks_[i].data();
    }
    for (long i = 0; i < AUDIO_BUF_COUNT; ++i) {
        audio_blocks_[i].resize(QVR_G726_PAYLOAD);
        audio_buf[i].pAudioData = audio_blocks_[i].data();
    }
}

RingFeeder::~RingFeeder() {
    for (long i = 0; i < VIDEO_BUF_COUNT; ++i) video_buf[i].pVideoData = nullptr;
    for (long i = 0; i < AUDIO_BUF_COUNT; ++i) audio_buf[i].pAudioData = nullptr;
}

uint64_t RingFeeder::video_time(long frame) const {
    return start_ + static_cast<uint64_t>(frame) * kVideoStepNum / kVideoFps;
}

uint64_t RingFeeder::next_time() const {
    return std::min({video_time(video_count_), start_ + audio_count_ * kAudioStepMs,
                     start_ + sen3g_count_ * kSen3gStepMs + 7, start_ + gps_count_ * kGpsStepMs + 13});
}

bool RingFeeder::produce_next() {
    const uint64_t t = next_time();
    last_was_video_ = false;
    if (t == video_time(video_count_)) {
        last_was_video_ = true;
        return produce_video();
    }
    if (t == start_ + audio_count_ * kAudioStepMs) return produce_audio();
    if (t == start_ + sen3g_count_ * kSen3gStepMs + 7) return produce_3g();
    return produce_gps();
}

bool RingFeeder::produce_video() {
    const long used = static_cast<long>(main_rk.maxVidFrameBufCnt);
    const long i = video_pos_;
    pthread_mutex_lock(&video_mutex[i]);
    if (video_buf[i].buffer_status != 0) {
        pthread_mutex_unlock(&video_mutex[i]);
        return false;
    }
    const AccessUnit& au = video_.frames[video_count_ % video_.frames.size()];
    memcpy(video_buf[i].pVideoData, au.bytes.data(), au.bytes.size());
    video_buf[i].frame_size = static_cast<uint32_t>(au.bytes.size());
    video_buf[i].timeStamp = video_time(video_count_);
    video_buf[i].buffer_status = capture_slot_status();
    pthread_mutex_unlock(&video_mutex[i]);
    currVideoBufIdx = i;
    video_pos_ = ring_next(i, used);
    ++video_count_;
    return true;
}

bool RingFeeder::produce_audio() {
    const long i = audio_pos_;
    pthread_mutex_lock(&audio_mutex[i]);
    if (audio_buf[i].buffer_status != 0) {
        pthread_mutex_unlock(&audio_mutex[i]);
        return false;
    }
    memcpy(audio_buf[i].pAudioData, audio_[audio_count_ % audio_.size()].data(), QVR_G726_PAYLOAD);
    audio_buf[i].timeStamp = start_ + audio_count_ * kAudioStepMs;
    audio_buf[i].buffer_status = capture_slot_status();
    pthread_mutex_unlock(&audio_mutex[i]);
    currAudioBufIdx = i;
    audio_pos_ = ring_next(i, AUDIO_BUF_COUNT);
    ++audio_count_;
    return true;
}

// G-sensor and GPS producers drop a sample whose slot is still busy.
bool RingFeeder::produce_3g() {
    const long i = sen3g_pos_;
    pthread_mutex_lock(&sen_3g_mutex[i]);
    if (sen_3g_buf[i].buffer_status == 0) {
        int16_t axis[3] = {static_cast<int16_t>(sen3g_count_ % 50), -20, 1000};
        for (int k = 0; k < 3; ++k) SetUINT16(sen_3g_buf[i].axisData + 2 * k, static_cast<uint16_t>(axis[k]));
        sen_3g_buf[i].timeStamp = start_ + sen3g_count_ * kSen3gStepMs + 7;
        sen_3g_buf[i].buffer_status = 1;
        curr3GBufIdx = i;
        sen3g_pos_ = ring_next(i, SEN3G_BUF_COUNT);
    }
    pthread_mutex_unlock(&sen_3g_mutex[i]);
    ++sen3g_count_;
    return true;
}

bool RingFeeder::produce_gps() {
    const long i = gps_pos_;
    pthread_mutex_lock(&gps_mutex[i]);
    if (gps_buf[i].buffer_status == 0) {
        const uint64_t t = start_ + gps_count_ * kGpsStepMs + 13;
        char text[GPS_TEXT_SIZE];
        int n = snprintf(text, sizeof text,
                         "[%llu]$GPRMC,120000.000,A,3733.0000,N,12658.0000,E,10.0,0.0,010124,,,A*00\n\n"
                         "[%llu]$GPGGA,120000.000,3733.0000,N,12658.0000,E,1,08,1.0,10.0,M,0.0,M,,*00\n\n",
                         static_cast<unsigned long long>(t), static_cast<unsigned long long>(t));
        memset(gps_buf[i].axisData, 0, GPS_TEXT_SIZE);
        memcpy(gps_buf[i].axisData, text, static_cast<size_t>(n));
        gps_buf[i].size = static_cast<uint32_t>(n);
        gps_buf[i].timeStamp = t;
        gps_buf[i].buffer_status = 1;
        gps_pos_ = ring_next(i, GPS_BUF_COUNT);
        gpsBufIdx = gps_pos_;
        currGPSBufIdx = gps_pos_;
    }
    pthread_mutex_unlock(&gps_mutex[i]);
    ++gps_count_;
    return true;
}

void reset_recorder_state(const std::string& board_root, uint32_t video_slots) {
    set_board_root(board_root);
    fs::create_directories(card_root() + "/Record");
    fs::create_directories(card_root() + "/System");
    for (auto& s : video_buf) s = VcaptBuf{};
    for (auto& s : audio_buf) s = AcaptBuf{};
    for (auto& s : sen_3g_buf) s = Sen3GBuf{};
    for (auto& s : gps_buf) s = GPSBuf{};
    currVideoBufIdx = currAudioBufIdx = curr3GBufIdx = gpsBufIdx = currGPSBufIdx = 0;
    captureV_stop_flag = captureA_stop_flag = 0;
    bootingskip_t = 0;
    closeapp_flag = 0;
    power_status_flag = 0;
    mod_mode_flag = 0;
    mod_status_flag = 0;
    sen_3g_event_flag = 0;
    recording_type = REC_NONE;
    main_rk.maxVidFrameBufCnt = video_slots;
    rk_ff = RKFileFormat{};
}

}  // namespace files_test
