/*
 * Runs a V4L2 camera through memory-mapped buffers. A capture_info carries the state:
 * mv_capture_init opens the device, fixes the format and maps the buffers, mv_capture_start queues
 * them and starts the stream, and each mv_capture_get_image must be paired with
 * mv_capture_end_image to hand the buffer back. mv_capture_stop and mv_capture_uninit undo start
 * and init. Device access goes through the replaceable table behind sys, and every ioctl goes
 * through xioctl, which repeats interrupted calls. The sensor functions at the end write register
 * pairs over the same descriptor.
 */
#include "v4l_capture.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "clock.h"
#include "main_app.h"

namespace {

int real_stat(const char* path, struct stat* st) { return ::stat(path, st); }
// open and ioctl are variadic in the C library, so wrappers with fixed parameters are needed to
// match the pointer types in V4lSyscalls.
int real_open(const char* path, int flags) { return ::open(path, flags); }
int real_close(int fd) { return ::close(fd); }
int real_ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
void* real_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    return ::mmap(addr, length, prot, flags, fd, offset);
}
int real_munmap(void* addr, size_t length) { return ::munmap(addr, length); }
// poll rather than select: a descriptor above FD_SETSIZE cannot overflow.
int real_wait_readable(int fd, int timeout_ms) {
    pollfd entry{fd, POLLIN, 0};
    // poll also returns a positive count for an error condition on the descriptor, so "ready" does
    // not promise a frame; the dequeue that follows settles it.
    return ::poll(&entry, 1, timeout_ms);
}
void real_sleep_us(unsigned us) { ::usleep(us); }

const V4lSyscalls kRealSyscalls = {real_stat, real_open, real_close, real_ioctl, real_mmap, real_munmap,
                                   real_wait_readable, real_sleep_us};

// Shared by all captures in the process. Only the pointer is kept, so a table given to
// v4l_set_syscalls must outlive its use.
const V4lSyscalls* sys = &kRealSyscalls;
std::string device_path = "/dev/video";

constexpr int kCaptureTimeoutMs = 2000;
constexpr uint32_t kRequestedBuffers = 2;

}  // namespace

void capture_console(const char* format, ...) {
    time_t now = clock_time();
    tm local{};
    localtime_r(&now, &local);
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    size_t length = std::strlen(text);
    // vsnprintf cuts a message at 255 characters, which can drop its newline; testing the cut text
    // rather than the format still ends the line.
    bool ends_line = length > 0 && text[length - 1] == '\n';
    std::printf("[%.2d:%.2d:%.2d]%s%s", local.tm_hour, local.tm_min, local.tm_sec, text, ends_line ? "" : "\n");
    std::fflush(stdout);
}

namespace {

// Planar 4:2:0 layout: full-size Y, then U and V at a quarter of that each. For 640x480 Y takes
// 307200 bytes, so U starts at offset 307200 and V at 384000, and the frame ends at 460800, the
// value frame_bytes gives.
yuv_plane_addr plane_addresses(uint8_t* start, int width, int height) {
    size_t luma = size_t(width) * height;
    return {start, start + luma, start + luma + luma / 4};
}

size_t frame_bytes(const capture_info* capture) { return size_t(capture->width) * capture->height * 3 / 2; }

void release_buffers(capture_info* capture) {
    // Counts by mapped, not n_buffers: the board driver may lower n_buffers below the number of
    // mappings, and after a failed mmap only the first few entries hold one.
    for (int i = 0; i < capture->mapped; ++i) sys->munmap(capture->buffers[i].va.y, size_t(capture->buffers_size));
    std::free(capture->buffers);
    capture->buffers = nullptr;
    capture->mapped = 0;
    capture->n_buffers = 0;
}

// Undoes a partly finished mv_capture_init at whatever step it stopped. Setting fd to -1 makes the
// other capture calls refuse the structure afterwards.
int fail_init(capture_info* capture) {
    release_buffers(capture);
    if (capture->fd >= 0) sys->close(capture->fd);
    capture->fd = -1;
    return -1;
}

bool check_device(const char* dev) {
    struct stat st {};
    if (sys->stat(dev, &st) == -1) {
        capture_console("error: can't identify '%s'\n", dev);
        return false;
    }
    if (!S_ISCHR(st.st_mode)) {
        capture_console("error: %s is no device\n", dev);
        return false;
    }
    return true;
}

bool query_capabilities(int fd, const char* dev) {
    v4l2_capability cap{};
    if (xioctl(fd, VIDIOC_QUERYCAP, &cap) == -1) {
        capture_console("error: ioctl(VIDIOC_QUERYCAP) failed");
        return false;
    }
    if (!(cap.capabilities & V4L2_CAP_VIDEO_CAPTURE)) {
        capture_console("error: %s is no video capture device\n", dev);
        return false;
    }
    if (!(cap.capabilities & V4L2_CAP_STREAMING)) {
        capture_console("error: %s does not support streaming I/O\n", dev);
        return false;
    }
    return true;
}

void reset_crop(int fd) {
    v4l2_cropcap cropcap{};
    cropcap.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Cropping is optional in V4L2, so a driver without it is no error and the result of
    // VIDIOC_S_CROP is ignored too.
    if (xioctl(fd, VIDIOC_CROPCAP, &cropcap) == 0) {
        v4l2_crop crop{};
        crop.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        crop.c = cropcap.defrect;
        xioctl(fd, VIDIOC_S_CROP, &crop);
    }
}

// The plane pointers assume exactly the size and layout asked for, so a
// driver that answers with another format is refused.
bool set_format(capture_info* capture) {
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = uint32_t(capture->width);
    fmt.fmt.pix.height = uint32_t(capture->height);
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YUV420;
    fmt.fmt.pix.field = V4L2_FIELD_INTERLACED;
    if (xioctl(capture->fd, VIDIOC_S_FMT, &fmt) == -1) {
        capture_console("error: ioctl(VIDIOC_S_FMT) failed");
        return false;
    }
    const v4l2_pix_format& pix = fmt.fmt.pix;
    // VIDIOC_S_FMT may succeed and still change the values to what the hardware can do, so success
    // alone proves nothing. A line stride wider than the picture is refused as well, because
    // plane_addresses has no room for padding; a stride of 0 is taken as not reported.
    bool same = pix.width == uint32_t(capture->width) && pix.height == uint32_t(capture->height) &&
                pix.pixelformat == V4L2_PIX_FMT_YUV420 &&
                (pix.bytesperline == 0 || pix.bytesperline == pix.width) && pix.sizeimage >= frame_bytes(capture);
    if (!same) {
        capture_console("error: VIDIOC_S_FMT gave %ux%u format %08x size %u, not %dx%d YU12\n", pix.width, pix.height,
                pix.pixelformat, pix.sizeimage, capture->width, capture->height);
    }
    return same;
}

bool request_buffers(capture_info* capture, const char* dev, uint32_t* granted) {
    v4l2_requestbuffers req{};
    req.count = kRequestedBuffers;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(capture->fd, VIDIOC_REQBUFS, &req) == -1) {
        capture_console("error: ioctl(VIDIOC_REQBUFS) failed");
        return false;
    }
    // The driver may grant fewer or more buffers than asked for. Fewer than two is refused; a
    // larger number is accepted and all of them are mapped.
    if (req.count < kRequestedBuffers) {
        capture_console("error: Insufficient buffer memory on %s\n", dev);
        return false;
    }
    *granted = req.count;
    // Zeroed memory matters here: without the board driver the pa pointers are never filled in and
    // stay null.
    capture->buffers = static_cast<image_addr*>(std::calloc(req.count, sizeof(image_addr)));
    if (!capture->buffers) {
        capture_console("error: memory alloc error for capture buffer");
        return false;
    }
    return true;
}

bool map_buffers(capture_info* capture, uint32_t granted) {
    for (uint32_t i = 0; i < granted; ++i) {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        if (xioctl(capture->fd, VIDIOC_QUERYBUF, &buf) == -1) {
            capture_console("error: ioctl(VIDIOC_QUERYBUF) failed");
            return false;
        }
        // A shorter buffer would put the end of the V plane outside the mapping.
        if (buf.length < frame_bytes(capture)) {
            capture_console("error: capture buffer %u holds %u bytes, a frame needs %zu\n", i, buf.length,
                    frame_bytes(capture));
            return false;
        }
        capture->buffers_size = int32_t(buf.length);
        void* start = sys->mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, capture->fd, buf.m.offset);
        if (start == MAP_FAILED) {
            capture_console("error: mmap() for video capture buffer");
            return false;
        }
        capture->buffers[i].va = plane_addresses(static_cast<uint8_t*>(start), capture->width, capture->height);
        // Raised only after a successful mmap, so when buffer 1 fails mapped is 1 and
        // release_buffers unmaps buffer 0 alone.
        capture->mapped = int32_t(i + 1);
    }
    return true;
}

// The board's driver reports the buffers' physical addresses for its
// hardware encoder; other drivers do not know the request and every
// granted buffer is used without them.
void read_physical_addresses(capture_info* capture, uint32_t granted) {
    mv_buf_info info{};
    capture->n_buffers = int32_t(granted);
    capture->board_driver = 0;
    if (xioctl(capture->fd, MVIOC_GET_BUF_INFO, &info) < 0) {
        capture_console("ioctl(MVIOC_GET_BUF_INFO) not supported: no physical buffer addresses\n");
        return;
    }
    capture->board_driver = 1;
    int32_t count = std::max(info.count + 1, 0);
    // The driver reports the highest index, so 1 means two buffers. The result is held to the
    // buffers granted and to the two entries of info.pa; with 4 granted and a count of 1, two are
    // used while all 4 stay mapped.
    capture->n_buffers = std::min<int32_t>({count, int32_t(granted), 2});
    for (int i = 0; i < capture->n_buffers; ++i) {
        auto* start = reinterpret_cast<uint8_t*>(uintptr_t(info.pa[i]));
        capture->buffers[i].pa = plane_addresses(start, capture->width, capture->height);
    }
}

enum class Dequeued { Frame, NotYet, Failed };

// Takes the next filled buffer; NotYet while the driver has none (EAGAIN).
Dequeued dequeue_frame(capture_info* capture) {
    std::memset(&capture->buf, 0, sizeof capture->buf);
    capture->buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    capture->buf.memory = V4L2_MEMORY_MMAP;
    if (xioctl(capture->fd, VIDIOC_DQBUF, &capture->buf) == 0) {
        // The index comes from the driver and is used to address buffers[], so it is checked
        // before mv_capture_get_image relies on it.
        if (capture->buf.index < uint32_t(capture->n_buffers)) return Dequeued::Frame;
        capture_console("error: VIDIOC_DQBUF gave buffer %u of %d\n", capture->buf.index, capture->n_buffers);
        return Dequeued::Failed;
    }
    // errno still belongs to the ioctl here, as xioctl makes no further call after a failure other
    // than EINTR.
    if (errno != EAGAIN) {
        capture_console("errno: ioctl(VIDIOC_DQBUF)");
        return Dequeued::Failed;
    }
    return Dequeued::NotYet;
}

}  // namespace

const V4lSyscalls& v4l_real_syscalls() { return kRealSyscalls; }

void v4l_set_syscalls(const V4lSyscalls* calls) { sys = calls ? calls : &kRealSyscalls; }

// The path is copied into a string, so the caller's text may be a temporary. Only the next
// mv_capture_init sees the change.
void v4l_set_device_path(const char* path) { device_path = path ? path : "/dev/video"; }

int xioctl(int fd, unsigned long request, void* arg) {
    int result;
    do {
        result = sys->ioctl(fd, request, arg);
    } while (result == -1 && errno == EINTR);
    return result;
}

// Width and height must be set by the caller beforehand. The fields are reset before the first
// check, so after any failure fd is -1 and the structure owns nothing. An already open capture
// must go through mv_capture_uninit first, or its descriptor and mappings are lost.
int mv_capture_init(capture_info* capture) {
    const char* dev = device_path.c_str();
    capture->fd = -1;
    capture->buffers = nullptr;
    capture->n_buffers = 0;
    capture->mapped = 0;
    capture->board_driver = 0;
    if (capture->width <= 0 || capture->height <= 0 || !check_device(dev)) return -1;
    // O_NONBLOCK makes an empty queue answer EAGAIN; a blocking VIDIOC_DQBUF could hold
    // mv_capture_get_image past its deadline.
    capture->fd = sys->open(dev, O_RDWR | O_NONBLOCK);
    if (capture->fd < 0) {
        capture_console("error: file open failed '%s'\n", dev);
        capture->fd = -1;
        return -1;
    }
    uint32_t granted = 0;
    if (!query_capabilities(capture->fd, dev)) return fail_init(capture);
    reset_crop(capture->fd);
    if (!set_format(capture) || !request_buffers(capture, dev, &granted) || !map_buffers(capture, granted)) {
        return fail_init(capture);
    }
    read_physical_addresses(capture, granted);
    return 0;
}

// The board's driver reads the video-out mode through the STREAMON argument;
// a standard driver expects the buffer type there.
int mv_capture_start(capture_info* capture, int tv_type) {
    if (capture->fd < 0) return -1;
    // The driver can only fill buffers that are queued, so all usable ones are handed over before
    // the stream starts.
    for (int i = 0; i < capture->n_buffers; ++i) {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = uint32_t(i);
        if (xioctl(capture->fd, VIDIOC_QBUF, &buf) == -1) return -1;
    }
    int buffer_type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    int* argument = capture->board_driver ? &tv_type : &buffer_type;
    return xioctl(capture->fd, VIDIOC_STREAMON, argument) == -1 ? -1 : 0;
}

// The capture time-out bounds the whole wait for a frame, not each wait for
// readiness: a driver that keeps reporting a frame ready and then has none
// to give, or a wait that keeps being interrupted, ends like a silent camera.
image_addr* mv_capture_get_image(capture_info* capture) {
    if (capture->fd < 0 || !capture->buffers) return nullptr;
    const uint64_t deadline = clock_mono_ms() + kCaptureTimeoutMs;
    for (uint64_t now = clock_mono_ms(); now < deadline; now = clock_mono_ms()) {
        // The loop condition guarantees a remainder above 0 and at most 2000 ms, so the cast
        // cannot give poll a negative, endless time-out.
        int ready = sys->wait_readable(capture->fd, int(deadline - now));
        if (ready == -1) {
            if (errno == EINTR) continue;
            capture_console("error: Capture select() failure");
            return nullptr;
        }
        if (ready == 0) break;
        switch (dequeue_frame(capture)) {
        case Dequeued::Frame: return &capture->buffers[capture->buf.index];
        case Dequeued::Failed: return nullptr;
        // Leaves the switch only; the loop then pauses briefly and waits again for what is left of
        // the time.
        case Dequeued::NotYet: break;
        }
        sys->sleep_us(1);
        capture_console("mv_capture_get_image : wait\n");
    }
    capture_console("error: Capture timeout");
    return nullptr;
}

// Requeues the buffer described in capture->buf, which the next dequeue overwrites, so this has to
// come before another mv_capture_get_image. The image pointers must not be used afterwards, since
// the driver may fill the buffer again.
int mv_capture_end_image(capture_info* capture) {
    if (capture->fd < 0) return -1;
    return xioctl(capture->fd, VIDIOC_QBUF, &capture->buf);
}

// VIDIOC_STREAMOFF also takes all buffers off the driver's queues; a restart needs
// mv_capture_start to queue them again.
int mv_capture_stop(capture_info* capture) {
    if (capture->fd < 0) return -1;
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    return xioctl(capture->fd, VIDIOC_STREAMOFF, &type) == -1 ? -1 : 0;
}

// Returns -1 on a closed capture, so a second call does no harm. Every image_addr obtained earlier
// is invalid after this.
int mv_capture_uninit(capture_info* capture) {
    if (capture->fd < 0) return -1;
    release_buffers(capture);
    int result = sys->close(capture->fd);
    capture->fd = -1;
    return result == -1 ? -1 : 0;
}

int sensor_write_registers(int fd, int brightness) {
    static const uint8_t kFixed[5][2] = {{0x26, 0x41}, {0x24, 0x60}, {0x25, 0xF0}, {0x30, 0x60}, {0x31, 0x50}};
    static const uint8_t kBrightness[5][2] = {{0x12, 0x20}, {0x20, 0x20}, {0x2A, 0x2A}, {0x30, 0x30}, {0x34, 0x34}};
    uint32_t ids[7];
    // The pair travels in the control id and control.value stays 0: {0x26, 0x41} becomes 0x4126FF,
    // with the register in bits 8 to 15 and the value in bits 16 to 23.
    for (int i = 0; i < 5; ++i) ids[i] = sensor_control_id(kFixed[i][0], kFixed[i][1]);
    bool known = brightness >= 0 && brightness <= 4;
    // A brightness outside 0 to 4 repeats the last fixed pair in both places, so seven writes are
    // made either way and the brightness pairs are left out.
    ids[5] = known ? sensor_control_id(0x9B, kBrightness[brightness][0]) : ids[4];
    ids[6] = known ? sensor_control_id(0x9C, kBrightness[brightness][1]) : ids[4];
    for (uint32_t id : ids) {
        v4l2_control control{};
        control.id = id;
        // The first failure ends the sequence; pairs written before it stay in effect.
        if (xioctl(fd, VIDIOC_S_CTRL, &control) == -1) {
            std::perror(" ioctl(VIDIOC_S_CTRL) failed\n");
            return -1;
        }
    }
    return 0;
}

int sensor_init(MainRK* main_rk) { return sensor_write_registers(main_rk->capture.fd, main_rk->rk_config.brightness); }
