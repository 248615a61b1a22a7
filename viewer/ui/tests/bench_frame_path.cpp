// Benchmark of the video window's frame path (run by hand, not a test):
// the time one 640 x 480 frame takes from the engine's display callback to
// a composed picture (conversion, zoom composition, texts), at 1.0x and
// zoomed, against the 33 ms a frame may take at 30 frames per second.

#include "COvrWnd.h"

#include <QApplication>

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

double MsPerFrame(COvrWnd& window, std::vector<uint8_t>& picture, int frames)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i)
        COvrWnd::DisplaySearchVideo(0, 640, 480, picture.data(), &window, 2, uint64_t(i) * 33);
    const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / frames;
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    PL_DISPLAY_PARAM param{};
    param.rcDest = {0, 0, 640, 480};
    param.rcZoom = param.rcDest;
    param.rcSource = param.rcDest;
    CWnd owner;
    COvrWnd window(&owner);
    window.Attach(&param, nullptr);
    window.resize(640, 480);
    window.CreateDDrawobject();
    window.m_bHasRecording = 1;
    std::vector<uint8_t> picture(640 * 480 * 3 / 2);
    for (size_t i = 0; i < picture.size(); ++i)
        picture[i] = uint8_t(i * 7);

    const int frames = 600;
    MsPerFrame(window, picture, 30);  // warm-up
    const double plain = MsPerFrame(window, picture, frames);
    param.rcZoom = {160, 120, 480, 360};  // 2.0x: scaled composition
    const double zoomed = MsPerFrame(window, picture, frames);
    window.m_bRotate180 = 1;
    const double rotated = MsPerFrame(window, picture, frames);
    std::printf("frame path, 640x480: %.2f ms at 1.0x, %.2f ms zoomed, %.2f ms zoomed and turned "
                "(budget 33.3 ms per frame at 30 fps)\n",
                plain, zoomed, rotated);
    return 0;
}
