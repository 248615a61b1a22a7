#pragma once

#include <cstdint>
#include <linux/videodev2.h>
#include <sys/stat.h>
#include <sys/types.h>

// Camera capture over V4L2: planar 4:2:0 frames in memory-mapped buffers,
// and the camera sensor's registers written through VIDIOC_S_CTRL.

// Addresses of the Y, U and V planes of one buffer.
struct yuv_plane_addr {
    uint8_t* y;
    uint8_t* u;
    uint8_t* v;
};

// One capture buffer: physical addresses (for the hardware encoder) and the
// virtual addresses of its mapping.
struct image_addr {
    yuv_plane_addr pa;
    yuv_plane_addr va;
};

// Answer of the board driver's private buffer-address ioctl.
struct mv_buf_info {
    int32_t count;  // highest buffer index
    uint32_t pa[2];
};

// _IOR('v', BASE_VIDIOC_PRIVATE + 2, struct mv_buf_info)
inline constexpr unsigned long MVIOC_GET_BUF_INFO = 0x800C76C2;

struct capture_info {
    int32_t fd;  // -1 when closed
    int32_t width;
    int32_t height;
    image_addr* buffers;
    int32_t buffers_size;
    int32_t buffers_index;
    int32_t n_buffers;
    v4l2_buffer buf;  // the buffer last dequeued
    int32_t mapped;   // buffers mapped (buffers[0..mapped-1] hold mappings)
    int32_t board_driver;  // the board's driver answered its private ioctl
};

// The system calls the capture code makes, so another driver (a simulated
// camera, a test double) can stand behind them.
struct V4lSyscalls {
    int (*stat)(const char* path, struct stat* st);
    int (*open)(const char* path, int flags);
    int (*close)(int fd);
    int (*ioctl)(int fd, unsigned long request, void* arg);
    void* (*mmap)(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
    int (*munmap)(void* addr, size_t length);
    // Waits until fd is readable: >0 ready, 0 timeout, -1 error (errno).
    int (*wait_readable)(int fd, int timeout_ms);
    void (*sleep_us)(unsigned us);
};

// The real system calls (the default).
const V4lSyscalls& v4l_real_syscalls();
// Makes the capture functions use `calls` (nullptr: the real ones).
void v4l_set_syscalls(const V4lSyscalls* calls);
// Path of the capture device ("/dev/video" under the board root).
void v4l_set_device_path(const char* path);

// Register/value pairs of the camera sensor, and the control id that carries
// one pair to the board driver.
inline constexpr uint32_t sensor_control_id(uint8_t reg, uint8_t value) {
    return 0xFFu | uint32_t(reg) << 8 | uint32_t(value) << 16;
}

// Standard-output line with the "[hh:mm:ss]" local-time prefix (not
// day-logged); a message without its own line end gets one.
void capture_console(const char* format, ...) __attribute__((format(printf, 1, 2)));

int xioctl(int fd, unsigned long request, void* arg);
int mv_capture_init(capture_info* capture);
int mv_capture_start(capture_info* capture, int tv_type);
image_addr* mv_capture_get_image(capture_info* capture);
int mv_capture_end_image(capture_info* capture);
int mv_capture_stop(capture_info* capture);
int mv_capture_uninit(capture_info* capture);
// Writes the sensor's fixed registers and the brightness pairs.
int sensor_write_registers(int fd, int brightness);
