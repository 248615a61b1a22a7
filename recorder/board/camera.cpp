/*
 * Imitates a V4L2 camera in memory behind a table of functions shaped like the system calls.
 * Opening loads a script, S_FMT fixes the frame size, REQBUFS allocates the buffers that mmap
 * hands out, and after QBUF and STREAMON the wait and DQBUF calls deliver frames. No thread
 * produces pictures: the frame number follows from the clock, and the picture is drawn when it is
 * dequeued. One global driver holds the state, guarded by its mutex, which the entry points take
 * and the inner helpers expect to be held.
 */
#include "camera.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/mman.h>
#include <unistd.h>

#include "board_paths.h"
#include "clock.h"

namespace {

constexpr int kBandLines = 32;
constexpr size_t kMaxRawBytes = 256u << 20;

// State of the one camera. An fd of -1 means closed, frame_bytes stays 0 until a format is set,
// and queued[i] is true while buffer i belongs to the driver and not to the caller. next_frame is
// the lowest frame number that may still be delivered.
struct Driver {
    std::mutex mutex;
    bool script_set = false;
    CameraScript preset;
    CameraScript script;
    int fd = -1;
    int width = 0;
    int height = 0;
    uint32_t frame_bytes = 0;
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<bool> queued;
    bool streaming = false;
    uint64_t start_ms = 0;
    uint64_t next_frame = 0;
    std::vector<uint8_t> raw;
    std::vector<uint32_t> controls;
};

Driver driver;

// 25 frames a second give 40 ms. The fallback to 30 covers a script set through camera_set_script,
// which does not pass the parser's clamp.
double frame_interval_ms() { return 1000.0 / (driver.script.fps > 0 ? driver.script.fps : 30); }

double frame_time_s(uint64_t frame) { return double(frame) * frame_interval_ms() / 1000.0; }

bool in_no_feed(uint64_t frame) {
    double t = frame_time_s(frame);
    for (const CameraInterval& gap : driver.script.no_feed) {
        // The start belongs to the gap and the end does not: at 10 frames a second a gap from 1 to
        // 2 s drops frames 10 to 19.
        if (t >= gap.start_s && t < gap.end_s) return true;
    }
    return false;
}

// The first frame at or after `frame` that the camera delivers.
uint64_t next_deliverable(uint64_t frame) {
    // The guard bounds the search when a gap is practically endless. The result may then still lie
    // in the gap, and dequeue_buffer refuses it.
    for (int guard = 0; in_no_feed(frame) && guard < 1000000; ++guard) ++frame;
    return frame;
}

// The newest frame due at `now_ms`.
uint64_t frame_due(uint64_t now_ms) {
    if (now_ms < driver.start_ms) return 0;
    // At 40 ms a frame, 100 ms after the start gives floor(2.5) = 2. Frames a slow reader missed
    // are passed over.
    return uint64_t(std::floor(double(now_ms - driver.start_ms) / frame_interval_ms()));
}

void load_script() {
    // A script set by the program goes before the file. A file that cannot be read gives empty
    // text, which parses to the default script.
    if (driver.script_set) {
        driver.script = driver.preset;
        return;
    }
    std::ifstream in(sim_path("camera"));
    std::stringstream text;
    text << in.rdbuf();
    driver.script = camera_parse_script(text.str());
}

void load_raw_file() {
    driver.raw.clear();
    if (driver.script.raw_file.empty()) return;
    std::ifstream in(driver.script.raw_file, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.size() > kMaxRawBytes) data.resize(kMaxRawBytes);
    // Keeps whole frames only, so fill_frame can index by frame number: with 384-byte frames, 1000
    // bytes are cut to 768. This needs the frame size, so the file is loaded at REQBUFS and not at
    // open.
    data.resize(data.size() - data.size() % std::max<uint32_t>(driver.frame_bytes, 1));
    driver.raw = std::move(data);
}

void draw_boxes(uint8_t* frame, double t) {
    for (const CameraBox& box : driver.script.boxes) {
        if (t < box.start_s || t >= box.end_s) continue;
        // Boxes are clipped to the picture: x = -10 with w = 30 covers columns 0 to 19. Only the
        // brightness plane at the start of the frame is painted, so the colour planes stay as they
        // are.
        int x0 = std::clamp(box.x, 0, driver.width), x1 = std::clamp(box.x + box.w, 0, driver.width);
        int y0 = std::clamp(box.y, 0, driver.height), y1 = std::clamp(box.y + box.h, 0, driver.height);
        for (int y = y0; y < y1; ++y) std::memset(frame + size_t(y) * driver.width + x0, box.luma, size_t(x1 - x0));
    }
}

void fill_frame(uint8_t* frame, uint64_t frame_no) {
    size_t raw_frames = driver.frame_bytes ? driver.raw.size() / driver.frame_bytes : 0;
    if (raw_frames) {
        // The recording repeats: with 3 raw frames, frame 7 shows raw frame 1.
        std::memcpy(frame, &driver.raw[(frame_no % raw_frames) * driver.frame_bytes], driver.frame_bytes);
    } else {
        camera_fill_pattern(frame, driver.width, driver.height, frame_no, driver.script.still);
    }
    draw_boxes(frame, frame_time_s(frame_no));
}

// Reports an error as a system call does, with errno set and -1 returned.
int fail(int error) {
    errno = error;
    return -1;
}

int query_cap(v4l2_capability* cap) {
    *cap = v4l2_capability{};
    std::strncpy(reinterpret_cast<char*>(cap->driver), "simcam", sizeof cap->driver);
    cap->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    cap->device_caps = cap->capabilities;
    return 0;
}

// Adjusts the request instead of refusing it and writes the result back, so the caller must read
// the size from `fmt`. Dimensions are made even, as the half-size colour planes need: 641x480
// becomes 640x480 with 640 * 480 * 3 / 2 = 460800 bytes.
int set_format(v4l2_format* fmt) {
    if (fmt->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || driver.streaming) return fail(EINVAL);
    v4l2_pix_format& pix = fmt->fmt.pix;
    pix.width = std::clamp<uint32_t>(pix.width & ~1u, 16, 1920);
    pix.height = std::clamp<uint32_t>(pix.height & ~1u, 16, 1080);
    pix.pixelformat = V4L2_PIX_FMT_YUV420;
    pix.bytesperline = pix.width;
    pix.sizeimage = pix.width * pix.height * 3 / 2;
    driver.width = int(pix.width);
    driver.height = int(pix.height);
    driver.frame_bytes = pix.sizeimage;
    return 0;
}

int request_buffers(v4l2_requestbuffers* req) {
    if (req->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || req->memory != V4L2_MEMORY_MMAP || driver.streaming ||
        driver.frame_bytes == 0) {
        return fail(EINVAL);
    }
    // May grant fewer buffers than asked for, even none, so the caller has to read the count back.
    // With none, STREAMON fails.
    uint32_t count = std::min<uint32_t>(req->count, uint32_t(std::max(driver.script.buffers, 0)));
    driver.buffers.assign(count, std::vector<uint8_t>(driver.frame_bytes));
    driver.queued.assign(count, false);
    req->count = count;
    load_raw_file();
    return 0;
}

int query_buffer(v4l2_buffer* buf) {
    if (buf->index >= driver.buffers.size()) return fail(EINVAL);
    buf->length = driver.frame_bytes;
    // The offset is only a token for sim_mmap, which divides it by the frame size to find the
    // buffer again: with 460800-byte frames, buffer 2 gets 921600.
    buf->m.offset = buf->index * driver.frame_bytes;
    return 0;
}

int queue_buffer(const v4l2_buffer* buf) {
    // Queuing a buffer twice is refused, since the driver already owns it.
    if (buf->index >= driver.buffers.size() || driver.queued[buf->index]) return fail(EINVAL);
    driver.queued[buf->index] = true;
    return 0;
}

// Never blocks: EAGAIN means that the due frame was already delivered, lies in a gap or has no
// queued buffer.
int dequeue_buffer(v4l2_buffer* buf) {
    if (!driver.streaming) return fail(EINVAL);
    uint64_t due = frame_due(clock_mono_ms());
    if (due < driver.next_frame || in_no_feed(due)) return fail(EAGAIN);
    for (uint32_t i = 0; i < driver.buffers.size(); ++i) {
        if (!driver.queued[i]) continue;
        driver.queued[i] = false;
        fill_frame(driver.buffers[i].data(), due);
        // Older frames are given up here. If frame 4 was the last and 7 is due, 7 is delivered and
        // the sequence shows the jump.
        driver.next_frame = due + 1;
        buf->index = i;
        buf->bytesused = driver.frame_bytes;
        buf->length = driver.frame_bytes;
        buf->sequence = uint32_t(due);
        return 0;
    }
    return fail(EAGAIN);
}

// A standard driver takes the buffer type as the STREAMON argument.
int stream_on(const int* type) {
    if (!type || *type != V4L2_BUF_TYPE_VIDEO_CAPTURE || driver.buffers.empty()) return fail(EINVAL);
    driver.streaming = true;
    // All script times count from this moment, and frame 0 is due at once.
    driver.start_ms = clock_mono_ms();
    driver.next_frame = 0;
    return 0;
}

// Sensor register writes are kept for tests and logged for the harness.
int set_control(const v4l2_control* control) {
    // Only the control's id is recorded, not its value. The list outlives a close and is emptied
    // by the next open.
    driver.controls.push_back(control->id);
    char line[48];
    std::snprintf(line, sizeof line, "S_CTRL 0x%08x", control->id);
    sim_log("camera.log", line);
    return 0;
}

int sim_ioctl(int fd, unsigned long request, void* arg) {
    std::lock_guard lock(driver.mutex);
    // The second test is needed because a closed driver holds -1, which would match a caller
    // passing -1.
    if (fd != driver.fd || fd < 0) return fail(EBADF);
    switch (request) {
    case VIDIOC_QUERYCAP: return query_cap(static_cast<v4l2_capability*>(arg));
    case VIDIOC_CROPCAP: return fail(EINVAL);
    case VIDIOC_S_FMT: return set_format(static_cast<v4l2_format*>(arg));
    case VIDIOC_REQBUFS: return request_buffers(static_cast<v4l2_requestbuffers*>(arg));
    case VIDIOC_QUERYBUF: return query_buffer(static_cast<v4l2_buffer*>(arg));
    case VIDIOC_QBUF: return queue_buffer(static_cast<v4l2_buffer*>(arg));
    case VIDIOC_DQBUF: return dequeue_buffer(static_cast<v4l2_buffer*>(arg));
    case VIDIOC_STREAMON: return stream_on(static_cast<int*>(arg));
    case VIDIOC_STREAMOFF: driver.streaming = false; return 0;
    case VIDIOC_S_CTRL: return set_control(static_cast<v4l2_control*>(arg));
    // ENOTTY is the usual answer of a Linux device to a request it does not know.
    default: return fail(ENOTTY);
    }
}

int sim_stat(const char*, struct stat* st) {
    *st = {};
    // Presents a character device, as a real video node would be.
    st->st_mode = S_IFCHR | 0660;
    return 0;
}

int sim_open(const char*, int) {
    std::lock_guard lock(driver.mutex);
    // One user at a time; a second open fails until sim_close.
    if (driver.fd >= 0) return fail(EBUSY);
    // A real descriptor keeps the number unique in the process.
    driver.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (driver.fd < 0) return -1;
    load_script();
    driver.buffers.clear();
    driver.queued.clear();
    driver.streaming = false;
    driver.frame_bytes = 0;
    driver.controls.clear();
    return driver.fd;
}

int sim_close(int fd) {
    std::lock_guard lock(driver.mutex);
    if (fd != driver.fd || fd < 0) return fail(EBADF);
    ::close(fd);
    driver.fd = -1;
    driver.streaming = false;
    // Frees the memory behind the pointers sim_mmap returned, so they must not be used after the
    // close.
    driver.buffers.clear();
    driver.raw.clear();
    return 0;
}

void* sim_mmap(void*, size_t length, int, int, int fd, off_t offset) {
    std::lock_guard lock(driver.mutex);
    if (fd != driver.fd || driver.frame_bytes == 0 || offset % driver.frame_bytes != 0 ||
        length > driver.frame_bytes || size_t(offset / driver.frame_bytes) >= driver.buffers.size()) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    // Hands out the driver's own buffer instead of a mapping, which is why sim_munmap has nothing
    // to release.
    return driver.buffers[size_t(offset / driver.frame_bytes)].data();
}

int sim_munmap(void*, size_t) { return 0; }

// Readable once the next frame is due and a buffer is queued; waits on the
// recorder's clock.
int sim_wait_readable(int fd, int timeout_ms) {
    uint64_t now = clock_mono_ms();
    // Starts just past the deadline, so a stopped stream or an empty queue ends in the timeout
    // below.
    uint64_t ready_at = now + uint64_t(timeout_ms) + 1;
    {
        std::lock_guard lock(driver.mutex);
        if (fd != driver.fd || fd < 0) return fail(EBADF);
        bool any_queued = std::find(driver.queued.begin(), driver.queued.end(), true) != driver.queued.end();
        if (driver.streaming && any_queued) {
            uint64_t frame = next_deliverable(std::max(driver.next_frame, frame_due(now)));
            // Rounding up matches the floor in frame_due: at 30 frames a second frame 1 is ready
            // at 34 ms, as at 33 ms the due frame would still be 0. With 25 a second, start 1000,
            // now 1090 and next_frame 3, the result is 1120 and the wait 30 ms.
            ready_at = driver.start_ms + uint64_t(std::ceil(double(frame) * frame_interval_ms()));
        }
    }
    // The lock is already released, so other calls go through during the sleep. A buffer queued
    // meanwhile is noticed only by the next call.
    if (ready_at > now + uint64_t(timeout_ms)) {
        clock_sleep_ms(uint32_t(timeout_ms));
        return 0;
    }
    if (ready_at > now) clock_sleep_ms(uint32_t(ready_at - now));
    return 1;
}

void sim_sleep_us(unsigned us) { clock_sleep_us(us); }

// Filled by position, so the order must follow the members of V4lSyscalls.
const V4lSyscalls kCameraSyscalls = {sim_stat, sim_open, sim_close, sim_ioctl, sim_mmap, sim_munmap,
                                     sim_wait_readable, sim_sleep_us};

}  // namespace

// Reads one setting a line; text after '#', empty lines and unknown keys are skipped. A box or
// nofeed line with a missing or unreadable number is dropped as a whole.
CameraScript camera_parse_script(const std::string& text) {
    CameraScript script;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string key;
        if (!(words >> key)) continue;
        if (key == "fps") {
            words >> script.fps;
        } else if (key == "still") {
            script.still = true;
        } else if (key == "raw") {
            // Takes the rest of the line, so the file name may contain spaces.
            std::getline(words >> std::ws, script.raw_file);
        } else if (key == "box") {
            CameraBox box{};
            // Read as an int because extraction into a uint8_t would take a single character. The
            // clamp turns 300 into 255.
            int luma = 0;
            if (words >> box.start_s >> box.end_s >> box.x >> box.y >> box.w >> box.h >> luma) {
                box.luma = uint8_t(std::clamp(luma, 0, 255));
                script.boxes.push_back(box);
            }
        } else if (key == "nofeed") {
            CameraInterval gap{};
            if (words >> gap.start_s >> gap.end_s) script.no_feed.push_back(gap);
        } else if (key == "trace") {
            script.trace = true;
        } else if (key == "buffers") {
            words >> script.buffers;
        }
    }
    // Also catches a bad value: "fps abc" stores 0, which becomes 1.
    script.fps = std::clamp(script.fps, 1, 60);
    return script;
}

// Takes effect at the next open; a camera already open keeps the script it loaded.
void camera_set_script(const CameraScript& script) {
    std::lock_guard lock(driver.mutex);
    driver.preset = script;
    driver.script_set = true;
}

void camera_clear_script() {
    std::lock_guard lock(driver.mutex);
    driver.script_set = false;
}

bool camera_traces_ring() {
    std::lock_guard lock(driver.mutex);
    return driver.fd >= 0 && driver.script.trace;
}

const V4lSyscalls& camera_syscalls() { return kCameraSyscalls; }

std::vector<uint32_t> camera_control_log() {
    std::lock_guard lock(driver.mutex);
    return driver.controls;
}

// Draws waves that move two columns left each frame, or stand still. `frame` must hold width *
// height * 3 / 2 bytes.
void camera_fill_pattern(uint8_t* frame, int width, int height, uint64_t frame_no, bool still) {
    // The remainder keeps the shift below 200000, so it fits an int however long the run.
    int shift = still ? 0 : int(2 * (frame_no % 100000));
    int band_top = std::max(height - kBandLines, 0);
    std::vector<double> across(size_t(std::max(width, 0)));
    // The horizontal wave is the same in each row, so it is computed once for the whole frame.
    for (int c = 0; c < width; ++c) across[size_t(c)] = 100 + 40 * std::sin((c + shift) * 0.02);
    for (int r = 0; r < height; ++r) {
        uint8_t* row = frame + size_t(r) * width;
        if (r >= band_top) {
            // The lowest 32 lines stay at one flat value, untouched by the movement.
            std::memset(row, 60, size_t(width));
            continue;
        }
        double vertical = 30 * std::cos(r * 0.03);
        // The sum stays between 100 - 40 - 30 = 30 and 100 + 40 + 30 = 170, so it fits a byte.
        for (int c = 0; c < width; ++c) row[c] = uint8_t(across[size_t(c)] + vertical);
    }
    // 128 is neutral in both colour planes, so the picture is grey.
    std::memset(frame + size_t(width) * height, 128, size_t(width) * height / 2);
}
