#pragma once

// A small H.264 clip made by ffmpeg (baseline, one slice per picture, no B
// frames): its parameter sets, its slices in order and ffmpeg's own hashes
// of its pictures, the reference a network source's pictures are held to.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine_client.h"

namespace h264_clip {

using Bytes = std::vector<uint8_t>;

struct Clip {
    Bytes sps, pps;
    std::vector<Bytes> slices;
    std::vector<std::string> hashes;  // ffmpeg's framemd5 of the decoded pictures
};

// NAL units of an Annex B stream, without their start codes.
inline std::vector<Bytes> NalUnits(const Bytes& data)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= data.size(); ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) starts.push_back(i + 3);
    std::vector<Bytes> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : data.size();
        while (end > starts[k] && data[end - 1] == 0) --end;
        units.emplace_back(data.begin() + long(starts[k]), data.begin() + long(end));
    }
    return units;
}

// frames pictures of ffmpeg's test pattern at width x height, 25 per
// second, an IDR picture every gop pictures. Empty when ffmpeg fails.
inline Clip MakeClip(int width, int height, int frames, int gop = 10)
{
    const auto path = std::filesystem::temp_directory_path() /
                      ("h264_clip_" + std::to_string(getpid()) + "_" + std::to_string(width) + "x" +
                       std::to_string(height) + ".h264");
    const std::string command = std::string(FFMPEG_EXECUTABLE) + " -v error -y -f lavfi -i testsrc=size=" +
                                std::to_string(width) + "x" + std::to_string(height) + ":rate=25 -frames:v " +
                                std::to_string(frames) + " -pix_fmt yuv420p -c:v libx264 -profile:v baseline -g " +
                                std::to_string(gop) + " -bf 0 -x264-params slices=1 -f h264 " + path.string();
    Clip clip;
    if (std::system(command.c_str()) != 0) return clip;
    int status = 0;
    clip.hashes = engine_test::FramemdHashes(engine_test::RunCommand(
        std::string(FFMPEG_EXECUTABLE) + " -v error -i " + path.string() + " -f framemd5 -", &status));
    std::ifstream in(path, std::ios::binary);
    const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    for (Bytes& nal : NalUnits(data)) {
        const int type = nal[0] & 0x1F;
        if (type == 7) clip.sps = nal;
        else if (type == 8) clip.pps = nal;
        else if (type == 1 || type == 5) clip.slices.push_back(std::move(nal));
    }
    return clip;
}

}  // namespace h264_clip
