#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "v4l_capture.h"

// The simulated board's camera: a V4L2 capture driver in user space that the
// capture code reaches through its system-call table. It delivers planar
// 4:2:0 frames at the camera's nominal rate, paced by the recorder's clock
// (so a scaled clock runs it faster), into the buffers the capture code maps.
//
// Script file "<root>/sim/camera" (read when the device is opened; one
// setting per line, '#' starts a comment; times are virtual seconds since
// streaming started):
//   fps N                      nominal frame rate (default 30)
//   still                      the test pattern does not move
//   raw PATH                   loop raw I420 frames of the configured size
//   box START END X Y W H LUMA a rectangle of flat luma while START <= t < END
//   nofeed START END           no frame is delivered while START <= t < END
//   buffers N                  buffers the driver grants (default 2)
//   trace                      the recorder traces what reaches its video
//                              ring: "sim/video_ring.log" (one line per slot:
//                              slot, time ms, size, first payload byte) and
//                              "sim/video_ring.h264" (the stream, Annex B)
// Without a script the camera shows the moving pattern at 30 frames/s.
//
// The test pattern is a soft gradient with a flat band over the lowest 32
// lines, where the recorder draws its stamp.

struct CameraBox {
    double start_s;
    double end_s;
    int x, y, w, h;
    uint8_t luma;
};

struct CameraInterval {
    double start_s;
    double end_s;
};

struct CameraScript {
    int fps = 30;
    bool still = false;
    std::string raw_file;
    std::vector<CameraBox> boxes;
    std::vector<CameraInterval> no_feed;
    int buffers = 2;
    bool trace = false;
};

// Parses a script text; unknown lines are ignored.
CameraScript camera_parse_script(const std::string& text);
// Uses `script` instead of the script file from the next open on.
void camera_set_script(const CameraScript& script);
// Back to reading the script file at open.
void camera_clear_script();

// The script of the open camera asks for the video-ring trace.
bool camera_traces_ring();

// The driver's system-call table for the capture code.
const V4lSyscalls& camera_syscalls();

// Sensor control ids the driver received through VIDIOC_S_CTRL, oldest first.
std::vector<uint32_t> camera_control_log();

// Fills an I420 frame of the test pattern (frame `frame_no`).
void camera_fill_pattern(uint8_t* frame, int width, int height, uint64_t frame_no, bool still);
