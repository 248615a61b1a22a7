// Playback in the viewer, run in-process on the offscreen platform: the
// bitmap slider, the video window's frame path and clock, zoom and pan, and
// the main window driving the real engine on recordings in the recorder's
// container.

#include "offscreen_app.h"
#include "CBitmapSlider.h"
#include "COvrWnd.h"
#include "CRavelkinApp.h"
#include "CRavelkinDlg.h"
#include "CRegistry.h"
#include "CTrackLookButton.h"
#include "CMyListCtrl.h"
#include "CTransparentStatic.h"
#include "CWebBrowser2.h"
#include "QVRMME.h"
#include "UT_ColorConv.h"
#include "MapData.h"
#include "platform.h"
#include "drive_speed.h"
#include "engine_client.h"
#include "mp4_recording_fixture.h"
#include "qvr_fixture.h"
#include "window_link.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QElapsedTimer>

#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

auto* env = static_cast<PlayingEnvironment*>(::testing::AddGlobalTestEnvironment(new PlayingEnvironment("playback_tests")));

void Mouse(QWidget* w, QEvent::Type type, int x, Qt::MouseButton button = Qt::LeftButton)
{
    QMouseEvent e(type, QPointF(x, 5), w->mapToGlobal(QPointF(x, 5)), button,
                  type == QEvent::MouseButtonRelease ? Qt::NoButton : button, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

void Key(QWidget* w, int key)
{
    QKeyEvent e(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

// A 4:2:0 picture whose samples depend on their place.
std::vector<uint8_t> Picture(int width, int height)
{
    std::vector<uint8_t> p(size_t(width * height * 3 / 2));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            p[size_t(y * width + x)] = uint8_t((x * 3 + y) & 0xFF);
    for (size_t i = size_t(width * height); i < p.size(); ++i)
        p[i] = uint8_t(64 + (i * 7) % 128);
    return p;
}

QImage Converted(const std::vector<uint8_t>& picture, int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    std::vector<uint8_t> rgb(size_t(width * height * 4));
    const uint8_t* u = picture.data() + width * height;
    yuv2rgb_32(picture.data(), width, u, u + width * height / 4, width / 2, rgb.data(), width, height);
    for (int y = 0; y < height; ++y)
        std::memcpy(image.scanLine(y), rgb.data() + y * width * 4, size_t(width * 4));
    return image;
}

// Rows below the band the date and zoom texts are written in.
bool SameBelowTexts(const QImage& a, const QImage& b, int width, int height)
{
    for (int y = 30; y < height; ++y)
        if (std::memcmp(a.constScanLine(y), b.constScanLine(y), size_t(width * 4)) != 0)
            return false;
    return true;
}

uint64_t Ms(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return uint64_t(timegm(&t)) * 1000;
}

// ---- Bitmap slider -------------------------------------------------------------

TEST(BitmapSlider, GeometryDragAndKeysPostTheirMessages)
{
    Recorder parent({WM_BITMAPSLIDER_MOVING, WM_BITMAPSLIDER_MOVED});
    auto* slider = new CBitmapSlider(&parent, 1019);
    ASSERT_TRUE(slider->SetBitmapChannel(164, 281));
    ASSERT_TRUE(slider->SetBitmapThumb(217, 218));
    EXPECT_EQ(slider->size(), QSize(712, 12));
    slider->SetRange(0, 100, TRUE);

    // Pixel of the thumb's centre and position of a pixel: travel 700.
    const std::pair<int, int> positions[] = {{0, 6}, {50, 356}, {100, 706}, {33, 237}};
    for (const auto& [pos, pixel] : positions) {
        EXPECT_EQ(slider->Pos2Pixel(pos), pixel) << pos;
        EXPECT_EQ(slider->Pixel2Pos(pixel), pos) << pixel;
    }

    // A press away from the thumb moves its centre there at once; a drag
    // that changes nothing posts no move; the release always tells.
    Mouse(slider, QEvent::MouseButtonPress, 356);
    Mouse(slider, QEvent::MouseMove, 356);
    Mouse(slider, QEvent::MouseButtonRelease, 356);
    PumpMessages(0);
    EXPECT_EQ(parent.seen, (std::vector<Recorder::Message>{{WM_BITMAPSLIDER_MOVING, 1019, 50},
                                                           {WM_BITMAPSLIDER_MOVED, 1019, 50}}));
    parent.seen.clear();

    // Keys: Home, End, Page Down at the end, arrows; each tells the end of a move.
    slider->SetPos(90);
    for (int key : {Qt::Key_PageDown, Qt::Key_Home, Qt::Key_Right, Qt::Key_End, Qt::Key_Up})
        Key(slider, key);
    PumpMessages(0);
    std::vector<LPARAM> moved;
    for (const auto& m : parent.seen) {
        EXPECT_EQ(m.id, WM_BITMAPSLIDER_MOVED);
        moved.push_back(m.l);
    }
    EXPECT_EQ(moved, (std::vector<LPARAM>{100, 0, 1, 100, 99}));

    // A new range leaves the position until the next SetPos clamps it.
    slider->SetRange(0, 10);
    EXPECT_EQ(slider->GetPos(), 99);
    slider->SetPos(slider->GetPos());
    EXPECT_EQ(slider->GetPos(), 10);

    // No travel (an empty range, or a thumb as wide as the channel): the
    // lowest position and the left end, never a division by zero.
    slider->SetRange(5, 5);
    EXPECT_EQ(slider->Pixel2Pos(300), 5);
    EXPECT_EQ(slider->Pos2Pixel(5), 6);
    CBitmapSlider narrow(&parent, 1);
    ASSERT_TRUE(narrow.SetBitmapChannel(217, 0));
    ASSERT_TRUE(narrow.SetBitmapThumb(217, 0));
    EXPECT_EQ(narrow.Pixel2Pos(3), 0);
    EXPECT_FALSE(narrow.SetBitmapChannel(99999, 0));
    narrow.grab();  // draws without the missing picture
}

// ---- Video window ------------------------------------------------------------------

struct VideoWindow : ::testing::Test {
    VideoWindow() : frames({WM_OVR_FRAME}), window(&frames)
    {
        param.rcDest = {0, 0, 640, 480};
        param.rcZoom = param.rcDest;
        param.rcSource = param.rcDest;
        window.Attach(&param, &frames);
        window.resize(640, 480);
        window.CreateDDrawobject();
        window.m_bHasRecording = 1;
    }
    // Hands a frame over on a thread of its own, as the engine's renderer does.
    void Show(std::vector<uint8_t> picture, int width, int height, uint64_t time)
    {
        std::thread render(COvrWnd::DisplaySearchVideo, 0u, width, height, picture.data(), &window, 2, time);
        render.join();
        PumpMessages(0);
    }
    PL_DISPLAY_PARAM param{};
    Recorder frames;
    COvrWnd window;
};

TEST_F(VideoWindow, PictureIsTheConvertedFrameAndRotationTurnsIt)
{
    const auto picture = Picture(640, 480);
    Show(picture, 640, 480, 0);
    EXPECT_EQ(window.PresentedFrames(), 1u);
    const QImage expected = Converted(picture, 640, 480);
    EXPECT_TRUE(SameBelowTexts(window.Screen(), expected, 640, 480));

    window.m_bRotate180 = 1;
    Show(picture, 640, 480, 0);
    const QImage turned = window.Screen();
    for (const QPoint p : {QPoint(0, 479), QPoint(17, 300), QPoint(639, 40)})
        EXPECT_EQ(turned.pixel(p), expected.pixel(639 - p.x(), 479 - p.y())) << p.x() << "," << p.y();
    window.m_bRotate180 = 0;

    // The brightened picture adds 36 to every luma sample.
    param.brightBoost = 1;
    Show(picture, 640, 480, 0);
    auto bright = picture;
    Plus_Y(bright.data(), bright.data(), 640, 480);
    EXPECT_EQ(bright[0], uint8_t(std::min(picture[0] + 36, 255)));
    EXPECT_EQ(bright[size_t(640 + 83)], 255);  // 250 + 36
    EXPECT_TRUE(SameBelowTexts(window.Screen(), Converted(bright, 640, 480), 640, 480));
}

TEST_F(VideoWindow, ZoomedOutPictureSitsInTheKeyColour)
{
    param.rcSource = {160, 120, 480, 360};
    window.m_nZoomStep = 2;
    Show(Picture(640, 480), 640, 480, 0);
    const QImage screen = window.Screen();
    EXPECT_EQ(screen.pixel(100, 200), qRgb(5, 0, 5));
    EXPECT_EQ(screen.pixel(500, 400), qRgb(5, 0, 5));
    EXPECT_NE(screen.pixel(300, 240), qRgb(5, 0, 5));
}

TEST_F(VideoWindow, ClockFollowsAbsoluteAndRelativeFrameTimes)
{
    window.m_tStart = time_t(Ms(2010, 9, 21, 15, 30, 0) / 1000);
    window.m_nStartMs = 250;
    window.m_bAbsTime = 1;
    const uint64_t second1 = Ms(2010, 9, 21, 15, 30, 1);
    const auto picture = Picture(640, 480);
    Show(picture, 640, 480, second1 + 500);
    Show(picture, 640, 480, second1 + 900);
    Show(picture, 640, 480, second1 + 1000);
    EXPECT_EQ(window.PlayPosMs(), 1750);
    EXPECT_EQ(window.FrameTimeMs(), second1 + 1000);
    std::vector<WPARAM> marks;
    for (const auto& m : frames.seen)
        marks.push_back(m.w);
    EXPECT_EQ(marks, (std::vector<WPARAM>{1, 0, 1}));

    // Relative times: the position is the time, the clock the name's second plus it.
    window.m_bAbsTime = 0;
    Show(picture, 640, 480, 3'725'400);
    EXPECT_EQ(window.PlayPosMs(), 3'725'400);
    EXPECT_EQ(window.CurrentSecond(), time_t(Ms(2010, 9, 21, 16, 32, 5) / 1000));

    // Without a current recording the clock keeps its values, nothing is
    // posted and the frame is not shown.
    window.m_bHasRecording = 0;
    frames.seen.clear();
    Show(picture, 640, 480, 5000);
    EXPECT_EQ(window.PlayPosMs(), 3'725'400);
    EXPECT_TRUE(frames.seen.empty());
    EXPECT_EQ(window.PresentedFrames(), 4u);
}

bool AllKeyColour(const QImage& screen)
{
    for (int y = 0; y < screen.height(); ++y)
        for (int x = 0; x < screen.width(); ++x)
            if (screen.pixel(x, y) != qRgb(5, 0, 5))
                return false;
    return true;
}

TEST_F(VideoWindow, StoppingForgetsThePictureAndLateFramesStayUnseen)
{
    Show(Picture(640, 480), 640, 480, 0);
    ASSERT_FALSE(AllKeyColour(window.Screen()));
    window.SetHasRecording(false);
    EXPECT_TRUE(AllKeyColour(window.Screen()));
    Show(Picture(640, 480), 640, 480, 40);  // still on its way from the closing recording
    EXPECT_EQ(window.PresentedFrames(), 1u);
    EXPECT_TRUE(AllKeyColour(window.Screen()));
    window.SetHasRecording(true);
    Show(Picture(640, 480), 640, 480, 80);
    EXPECT_FALSE(AllKeyColour(window.Screen()));
}

TEST_F(VideoWindow, TextsAreThoseOfTheComposedFrameAndTheDateFollowsItsOption)
{
    window.m_tStart = time_t(Ms(2010, 9, 21, 15, 30, 0) / 1000);
    const auto picture = Picture(640, 480);
    const QImage plain = Converted(picture, 640, 480);
    const QRect stamp(0, 0, 200, 30), zoom(280, 0, 120, 30);
    auto same = [](const QImage& a, const QImage& b, const QRect& r) { return a.copy(r) == b.copy(r); };

    window.m_bShowDateTime = 0;
    Show(picture, 640, 480, 1000);
    const QImage composed = window.Screen();
    EXPECT_TRUE(same(composed, plain, stamp));
    EXPECT_FALSE(same(composed, plain, zoom));

    // A zoom step changed after the frame does not show until the next frame.
    window.m_nZoomStep = 11;
    window.update();
    PumpMessages(0);
    EXPECT_EQ(window.Screen(), composed);

    window.m_bShowDateTime = 1;
    Show(picture, 640, 480, 1000);
    EXPECT_FALSE(same(window.Screen(), plain, stamp));
}

TEST_F(VideoWindow, WideFramesAreScaledIntoTheWholeWindow)
{
    // 720 x 480: dark left half, bright right half.
    std::vector<uint8_t> picture(720 * 480 * 3 / 2, 128);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 720; ++x)
            picture[size_t(y * 720 + x)] = x < 360 ? 40 : 220;
    param.rcDest = param.rcZoom = param.rcSource = {0, 0, 720, 480};
    Show(picture, 720, 480, 0);
    Show(picture, 720, 480, 40);  // the frame surface already has its size
    EXPECT_EQ(window.PresentedFrames(), 2u);
    const QImage screen = window.Screen();
    ASSERT_EQ(screen.size(), QSize(640, 480));
    // The halves meet at 320; the right half reaches the window's last column.
    for (int y : {40, 240, 479}) {
        EXPECT_LT(qGray(screen.pixel(300, y)), 80) << y;
        EXPECT_GT(qGray(screen.pixel(340, y)), 180) << y;
        EXPECT_GT(qGray(screen.pixel(639, y)), 180) << y;
    }

    // Back to 640: drawn unscaled again.
    param.rcDest = param.rcZoom = param.rcSource = {0, 0, 640, 480};
    const auto normal = Picture(640, 480);
    Show(normal, 640, 480, 80);
    EXPECT_TRUE(SameBelowTexts(window.Screen(), Converted(normal, 640, 480), 640, 480));
}

TEST_F(VideoWindow, HalfSizeFramesRebuildTheSurfacesOnce)
{
    Show(Picture(320, 240), 320, 240, 0);
    EXPECT_EQ(window.PresentedFrames(), 0u);  // dropped while the surfaces are rebuilt
    Show(Picture(320, 240), 320, 240, 0);
    EXPECT_EQ(window.PresentedFrames(), 1u);
    Show(Picture(640, 480), 640, 480, 0);
    EXPECT_EQ(window.PresentedFrames(), 1u);
    Show(Picture(640, 480), 640, 480, 0);
    EXPECT_EQ(window.PresentedFrames(), 2u);
}

// ---- Main window without a recording: zoom, pan and the clock texts ----------------

struct MainWindow : ::testing::Test {
    MainWindow()
    {
        nLANGUAGE = 2;
        nGPS = 0;
        dlg.InitialBitmapButton2();
        dlg.m_DisplayParam.rcDest = {0, 0, 640, 480};
        dlg.m_DisplayParam.rcZoom = dlg.m_DisplayParam.rcDest;
        dlg.m_DisplayParam.rcSource = dlg.m_DisplayParam.rcDest;
        dlg.resize(1026, 770);
        dlg.show();
        dlg.m_pOvrWnd->show();
    }
    std::array<int, 4> Zoom() const
    {
        const PL_RECT& r = dlg.m_DisplayParam.rcZoom;
        return {r.left, r.top, r.right, r.bottom};
    }
    std::array<int, 4> Source() const
    {
        const PL_RECT& r = dlg.m_DisplayParam.rcSource;
        return {r.left, r.top, r.right, r.bottom};
    }
    CRavelkinDlg dlg;
};

TEST_F(MainWindow, WheelStepsMoveTheZoomRectangles)
{
    using R = std::array<int, 4>;
    struct Step {
        int in;
        int level;
        R zoom, source;
    };
    const R whole{0, 0, 640, 480};
    const Step steps[] = {
        {1, 8, {32, 24, 608, 456}, whole}, {1, 9, {64, 48, 576, 432}, whole}, {0, 8, {32, 24, 608, 456}, whole},
        {0, 7, whole, whole},              {0, 6, whole, {32, 24, 608, 456}},
    };
    for (const Step& s : steps) {
        dlg.vOverlayZoom(s.in);
        EXPECT_EQ(dlg.m_nZoomLevel, s.level);
        EXPECT_EQ(dlg.m_pOvrWnd->m_nZoomStep.load(), s.level);
        EXPECT_EQ(int(dlg.m_DisplayParam.zoomStep), s.level);
        EXPECT_EQ(Zoom(), s.zoom) << s.level;
        EXPECT_EQ(Source(), s.source) << s.level;
    }

    // Down to 0.5x: the whole frame in the centred quarter; no further.
    for (int i = 0; i < 5; ++i)
        dlg.vOverlayZoom(0);
    EXPECT_EQ(dlg.m_nZoomLevel, 2);
    EXPECT_EQ(Source(), (R{160, 120, 480, 360}));
    EXPECT_EQ(Zoom(), whole);

    // Up to 17: the last step shrinks by half the usual amount, and back.
    dlg.OnMButtonDown(0, QPoint(300, 300));
    for (int i = 0; i < 9; ++i)
        dlg.vOverlayZoom(1);
    EXPECT_EQ(Zoom(), (R{288, 216, 352, 264}));
    dlg.vOverlayZoom(1);
    EXPECT_EQ(Zoom(), (R{304, 228, 336, 252}));
    dlg.vOverlayZoom(1);
    EXPECT_EQ(dlg.m_nZoomLevel, 17);
    dlg.vOverlayZoom(0);
    EXPECT_EQ(Zoom(), (R{288, 216, 352, 264}));

    // A wheel turn over the zone zooms; outside it, or with the video window
    // hidden, nothing changes.
    dlg.OnMButtonDown(0, QPoint(300, 300));
    dlg.OnMouseWheel(0, 120, dlg.mapToGlobal(QPoint(20, 100)));
    EXPECT_EQ(dlg.m_nZoomLevel, 8);
    dlg.OnMouseWheel(0, 120, dlg.mapToGlobal(QPoint(740, 100)));
    EXPECT_EQ(dlg.m_nZoomLevel, 8);
    dlg.m_pOvrWnd->hide();
    dlg.OnMouseWheel(0, -120, dlg.mapToGlobal(QPoint(300, 300)));
    EXPECT_EQ(dlg.m_nZoomLevel, 8);
}

TEST_F(MainWindow, DragPansInsideTheFrameAndTheMiddleButtonResets)
{
    using R = std::array<int, 4>;
    dlg.vOverlayZoom(1);  // 1.2x: {32, 24, 608, 456}
    dlg.OnLButtonDown(0, QPoint(300, 300));
    EXPECT_TRUE(dlg.m_bPanning);
    dlg.OnMouseMove(0, QPoint(290, 295));  // picture follows the mouse: the zoom moves right and down
    EXPECT_EQ(Zoom(), (R{42, 29, 618, 461}));
    dlg.OnMouseMove(0, QPoint(268, 295));  // would end at right 640: outside, kept
    EXPECT_EQ(Zoom(), (R{42, 29, 618, 461}));
    dlg.OnMouseMove(0, QPoint(247, 295));  // from the kept place: right 639, the last inside
    EXPECT_EQ(Zoom(), (R{63, 29, 639, 461}));
    dlg.OnLButtonUp(0, QPoint(247, 295));
    EXPECT_FALSE(dlg.m_bPanning);
    dlg.OnMouseMove(0, QPoint(100, 100));
    EXPECT_EQ(Zoom(), (R{63, 29, 639, 461}));

    dlg.OnMButtonDown(0, QPoint(5, 5));  // outside the zone
    EXPECT_EQ(dlg.m_nZoomLevel, 8);
    dlg.OnMButtonDown(0, QPoint(400, 400));
    EXPECT_EQ(dlg.m_nZoomLevel, 7);
    EXPECT_EQ(Zoom(), (R{0, 0, 640, 480}));
    EXPECT_EQ(Source(), (R{0, 0, 640, 480}));
    dlg.OnLButtonDown(0, QPoint(300, 300));
    EXPECT_FALSE(dlg.m_bPanning);  // no panning at 1.0x
}

TEST_F(MainWindow, ClockTextsRunPastTheHour)
{
    EXPECT_EQ(CRavelkinDlg::FormatClock(3600), "60 : 00");
    EXPECT_EQ(CRavelkinDlg::FormatClock(59), "00 : 59");
    // A 65-minute recording: the tick moves the text and the slider past 50 minutes.
    dlg.m_nURLHandle = 1;
    dlg.m_strCurFile = "20100921_153000_N";
    dlg.Item<CBitmapSlider>(1019)->SetRange(0, 3900);
    {
        std::lock_guard lock(dlg.m_pOvrWnd->m_csDraw);
        dlg.m_pOvrWnd->m_nPlayPosMs = 3'100'400;
    }
    dlg.TimerWorking();
    EXPECT_EQ(dlg.Item<CTransparentStatic>(1011)->GetWindowText(), "51 : 40");
    EXPECT_EQ(dlg.Item<CBitmapSlider>(1019)->GetPos(), 3100);
    dlg.m_nURLHandle = 0;
}

TEST_F(MainWindow, RefusedOpensReleaseTheBusyGuard)
{
    // Without an engine every open is refused at once: a row's recording,
    // and the next recording the close acknowledgement opens for playing
    // and for a still picture.
    const char* const path = "/card/Quorvane/Record/20100921_153000_N.qvr";
    auto nextAfterClose = [&](int purpose) {
        dlg.m_nURLHandle = 3;
        dlg.m_strNextFile = path;
        dlg.m_nOpenPurpose = purpose;
        dlg.m_nPendingSec = 2;
        dlg.SendMessage(WM_USER + 53, 0, LPARAM(3 << 16));
    };
    const std::function<void()> opens[] = {[&] { dlg.PlayFile(path); }, [&] { nextAfterClose(0); },
                                           [&] { nextAfterClose(5); }};
    for (const auto& open : opens) {
        ASSERT_TRUE(dlg.SetButtonBlock(FALSE));
        open();
        EXPECT_TRUE(dlg.HasTimer(51));
        EXPECT_TRUE(WaitUntil([&] { return dlg.m_bSeekEnable == 1; }));
    }
}

// ---- Main window playing recordings through the engine -------------------------

// A card with 8-second recordings (the fixture's pictures twice, its sound
// once) of the given width; their start times are their names' times.
std::string MakeCard(const std::string& root, const std::vector<std::string>& names, uint16_t width = 640)
{
    fs::create_directories(root + "/Quorvane/Config");
    std::ofstream(root + "/Quorvane/Config/version.bin") << "3.010  3.010";
    fs::create_directories(root + "/Quorvane/Record");
    for (const std::string& name : names) {
        qvrfix::Options options;
        options.startTime = Ms(std::stoi(name.substr(0, 4)), std::stoi(name.substr(4, 2)), std::stoi(name.substr(6, 2)),
                               std::stoi(name.substr(9, 2)), std::stoi(name.substr(11, 2)), std::stoi(name.substr(13, 2)));
        options.width = width;
        qvrfix::H264Stream h =
            qvrfix::SplitAnnexB(qvrfix::ReadFile(qvrfix::DataDir() + "/h264_" + std::to_string(width) + "x480.h264"));
        const auto once = h.units;
        h.units.insert(h.units.end(), once.begin(), once.end());
        const auto sound = qvrfix::ReadFile(qvrfix::DataDir() + "/tone_8k.g726");
        qvrfix::WriteFile(root + "/Quorvane/Record/" + name, qvrfix::Build(h, qvrfix::Interleave(h, sound, true), options).file);
    }
    return root + "/Quorvane/Record";
}

void Click(CRavelkinDlg& dlg, int id)
{
    dlg.SendMessage(WM_COMMAND, MAKEWPARAM(unsigned(id), BN_CLICKED), 0);
}

void Slide(CRavelkinDlg& dlg, int id, int position)
{
    dlg.Item<CBitmapSlider>(id)->SetPos(position);
    dlg.SendMessage(WM_BITMAPSLIDER_MOVED, WPARAM(id), position);
}

// The application's settings as started in the tests' folder, with card as
// the removable drive it finds.
void StartOnCard(const std::string& card)
{
    desktop::SetRemovableDrivesForTest({card});
    QDir::setCurrent(env->root.path());
    theApp.DetectSettings();
    theApp.LoadImages();
}

TEST(Playback, ListRowPlaysStepsSeeksAndMovesOnToTheNextRecording)
{
    const std::vector<std::string> names = {"20100921_153000_N.qvr", "20100921_153020_N.qvr", "20100921_153040_E.qvr"};
    const std::string card = env->root.path().toStdString() + "/card";
    MakeCard(card, names);
    StartOnCard(card);
    const uint64_t start = Ms(2010, 9, 21, 15, 30, 0);

    RunMainWindow([&](CRavelkinDlg& dlg) {
        ASSERT_TRUE(WaitUntil([&] { return !dlg.HasTimer(101) && !dlg.m_bDuraBusy; }));
        ASSERT_EQ(dlg.m_List->GetItemCount(), 3);

        // Double-click the first row; a pause asked before the play is
        // acknowledged meets the busy guard and is dropped.
        // Half speed gives a slow machine time to pause inside the first recording.
        dlg.m_nSpeedPos = 10;
        dlg.m_List->SetSelectionMark(0);
        dlg.SendMessage(WM_NOTIFY, MAKEWPARAM(1018, NM_DBLCLK), 0);
        Click(dlg, 1005);
        ASSERT_TRUE(WaitUntil([&] { return dlg.m_pOvrWnd->PresentedFrames() > 5 && dlg.m_bSeekEnable; }));
        EXPECT_EQ(dlg.m_strCurFile, "20100921_153000_N");
        EXPECT_EQ(dlg.m_nCurStartTime, start);
        EXPECT_FALSE(dlg.m_bPaused);
        EXPECT_TRUE(WaitUntil([&] { return dlg.Item<CTransparentStatic>(1011)->GetWindowText() == "00 : 01"; }));
        EXPECT_EQ(dlg.Item<CTransparentStatic>(1035)->GetWindowText(), "x0.5");
        EXPECT_EQ(dlg.Item<CBitmapSlider>(1019)->GetRangeMax(), int(dlg.m_URLInfo.duration / 1000));

        // Pause: the window shows the frame the engine has on screen.
        Click(dlg, 1005);
        ASSERT_TRUE(WaitUntil([&] { return dlg.m_bPaused && dlg.m_bSeekEnable; }));
        std::vector<uint8_t> shown;
        const uint64_t pausedAt = ShownFrameTime(dlg, &shown);
        ASSERT_NE(pausedAt, 0u);
        EXPECT_TRUE(SameBelowTexts(dlg.m_pOvrWnd->Screen(), Converted(shown, 640, 480), 640, 480));

        // Next and previous frame move by one frame time.
        Click(dlg, 1013);
        ASSERT_TRUE(WaitUntil([&] { return ShownFrameTime(dlg) > pausedAt; }));
        const uint64_t stepped = ShownFrameTime(dlg);
        EXPECT_NEAR(double(stepped - pausedAt), 33.3, 1.0);
        ASSERT_TRUE(WaitUntil([&] { return dlg.m_bSeekEnable != 0; }));
        Click(dlg, 1014);
        ASSERT_TRUE(WaitUntil([&] { return ShownFrameTime(dlg) == pausedAt; }));
        ASSERT_TRUE(WaitUntil([&] { return dlg.m_bSeekEnable != 0; }));

        // The position slider seeks to the start time plus its seconds.
        Slide(dlg, 1019, 2);
        EXPECT_TRUE(dlg.m_bPlayEnd);
        Slide(dlg, 1019, 3);  // dropped while the seek is outstanding
        ASSERT_TRUE(WaitUntil([&] { return !dlg.m_bPlayEnd && dlg.m_bSeekEnable; }));
        EXPECT_TRUE(dlg.m_bSeekPaused);
        EXPECT_EQ(ShownFrameTime(dlg), start + 2000);

        // Speed positions and their texts.
        const std::pair<int, const char*> speeds[] = {{1, "x0.1"}, {20, "x1.0"}, {40, "x2.0"}};
        for (const auto& [position, text] : speeds) {
            Slide(dlg, 1032, position);
            EXPECT_EQ(dlg.Item<CTransparentStatic>(1035)->GetWindowText(), text);
        }

        // Volume 0 shows the muted button; sound back restores 100; mute
        // keeps the slider and the stored level.
        Slide(dlg, 1033, 0);
        EXPECT_EQ(dlg.m_SoundParam.level.load(), 0);
        EXPECT_TRUE(dlg.GetDlgItem(1030)->isVisible());
        Click(dlg, 1030);
        EXPECT_EQ(dlg.m_SoundParam.level.load(), 100);
        EXPECT_EQ(dlg.Item<CBitmapSlider>(1033)->GetPos(), 100);
        Click(dlg, 1029);
        EXPECT_EQ(dlg.m_SoundParam.level.load(), 0);
        EXPECT_EQ(dlg.Item<CBitmapSlider>(1033)->GetPos(), 100);
        Click(dlg, 1030);

        // Resume; at its end each recording gives way to the next row, and
        // the end of the last row stops playback.
        Click(dlg, 1005);
        EXPECT_TRUE(WaitUntil([&] { return dlg.m_strCurFile == "20100921_153020_N"; }));
        EXPECT_TRUE(WaitUntil([&] { return dlg.m_strCurFile == "20100921_153040_E"; }));
        EXPECT_TRUE(WaitUntil([&] { return dlg.m_nURLHandle == 0 && dlg.m_bSeekEnable; }));
        EXPECT_EQ(dlg.m_strCurFile, "");
        EXPECT_EQ(dlg.m_List->GetSelectionMark(), 2);
        EXPECT_TRUE(dlg.GetDlgItem(1015)->isVisible());
        EXPECT_EQ(dlg.Item<CTransparentStatic>(1011)->GetWindowText(), "00 : 00");
        EXPECT_TRUE(AllKeyColour(dlg.m_pOvrWnd->Screen()));

        // Stop during playback closes the recording.
        dlg.m_List->SetSelectionMark(0);
        dlg.m_bDblClkWait = 0;
        dlg.SendMessage(WM_NOTIFY, MAKEWPARAM(1018, NM_DBLCLK), 0);
        ASSERT_TRUE(WaitUntil([&] { return dlg.m_nURLHandle != 0 && dlg.m_bSeekEnable && !dlg.m_strCurFile.isEmpty(); }));
        Click(dlg, 1006);
        EXPECT_TRUE(AllKeyColour(dlg.m_pOvrWnd->Screen()));
        EXPECT_TRUE(WaitUntil([&] { return dlg.m_nURLHandle == 0; }));
        EXPECT_TRUE(AllKeyColour(dlg.m_pOvrWnd->Screen()));

        // Quit during playback: the close acknowledgement ends the dialog.
        dlg.m_bDblClkWait = 0;
        ASSERT_TRUE(WaitUntil([&] { return dlg.m_bSeekEnable != 0; }));
        const uint64_t presented = dlg.m_pOvrWnd->PresentedFrames();
        dlg.SendMessage(WM_NOTIFY, MAKEWPARAM(1018, NM_DBLCLK), 0);
        ASSERT_TRUE(WaitUntil([&] { return dlg.m_pOvrWnd->PresentedFrames() > presented + 5 && dlg.m_bSeekEnable; }));
        dlg.SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
        EXPECT_TRUE(dlg.IsModalRunning());
        EXPECT_TRUE(dlg.HasTimer(44));
        EXPECT_TRUE(WaitUntil([&] { return !dlg.IsModalRunning(); }, 5000));
        EXPECT_EQ(dlg.m_nURLHandle, 0);
    });
    desktop::ClearRemovableDrivesForTest();
}

// A start keeps the busy guard until well after the play acknowledgement,
// but the acknowledgement itself holds the event loop only for its own
// few steps: timed as the engine's message delivers it.
TEST(Playback, StartingARecordingLeavesTheWindowAnswering)
{
    const std::string card = env->root.path().toStdString() + "/card-answering";
    MakeCard(card, {"20100921_153000_N.qvr"});
    StartOnCard(card);

    RunMainWindow([&](CRavelkinDlg& dlg) {
        ASSERT_TRUE(WaitUntil([&] { return !dlg.HasTimer(101) && !dlg.m_bDuraBusy; }));
        qint64 stallMs = -1;
        dlg.OnMessage(WM_USER + 55, [&](WPARAM code, LPARAM param) {
            QElapsedTimer clock;
            clock.start();
            const LRESULT result = dlg.OnQMAckURLPlay(code, param);
            stallMs = clock.elapsed();
            return result;
        });
        dlg.m_List->SetSelectionMark(0);
        dlg.SendMessage(WM_NOTIFY, MAKEWPARAM(1018, NM_DBLCLK), 0);
        ASSERT_TRUE(WaitUntil([&] { return stallMs >= 0; }));
        EXPECT_LT(stallMs, 100) << "the play acknowledgement held the event loop";
        EXPECT_TRUE(dlg.GetDlgItem(1005)->isVisible());
        EXPECT_FALSE(dlg.m_bSeekEnable) << "the start holds the busy guard";
        ASSERT_TRUE(WaitUntil([&] { return dlg.m_bSeekEnable != 0; }));
        EXPECT_GT(dlg.m_pOvrWnd->PresentedFrames(), 0u);
        dlg.SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
        EXPECT_TRUE(WaitUntil([&] { return !dlg.IsModalRunning(); }, 6000));
    });
    desktop::ClearRemovableDrivesForTest();
}

// The card taken out while a recording plays: the next recording is not
// found, the list shows its placeholder and the position slider goes back
// to its start with the clock texts.
TEST(Playback, CardThatGoesAwayEmptiesTheListAndResetsThePosition)
{
    const std::string card = env->root.path().toStdString() + "/card-away";
    MakeCard(card, {"20100921_153000_N.qvr", "20100921_153020_N.qvr"});
    StartOnCard(card);

    RunMainWindow([&](CRavelkinDlg& dlg) {
        ASSERT_TRUE(WaitUntil([&] { return !dlg.HasTimer(101) && !dlg.m_bDuraBusy; }));
        dlg.m_List->SetSelectionMark(0);
        dlg.SendMessage(WM_NOTIFY, MAKEWPARAM(1018, NM_DBLCLK), 0);
        ASSERT_TRUE(WaitUntil([&] { return dlg.Item<CBitmapSlider>(1019)->GetPos() >= 2 && dlg.m_bSeekEnable; }));
        fs::remove_all(card + "/Quorvane");
        Click(dlg, 1008);
        ASSERT_TRUE(WaitUntil([&] { return dlg.m_nURLHandle == 0 && dlg.m_bSeekEnable; }));
        EXPECT_EQ(dlg.m_List->GetItemCount(), 1);
        EXPECT_EQ(dlg.m_List->GetItemText(0, 2), kPlaceholderName);
        EXPECT_EQ(dlg.Item<CBitmapSlider>(1019)->GetPos(), 0);
        EXPECT_FALSE(dlg.GetDlgItem(1019)->IsWindowEnabled());
        EXPECT_EQ(dlg.Item<CTransparentStatic>(1011)->GetWindowText(), "00 : 00");
        dlg.SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
        EXPECT_TRUE(WaitUntil([&] { return !dlg.IsModalRunning(); }, 6000));
    });
    desktop::ClearRemovableDrivesForTest();
}

TEST(Playback, ByDayViewWhilePlayingListsThatDayAndStaleAcknowledgementsChangeNothing)
{
    const std::string card = env->root.path().toStdString() + "/card-days";
    MakeCard(card, {"20100921_153000_N.qvr", "20100921_153020_N.qvr", "20100922_080000_N.qvr"});
    StartOnCard(card);

    RunMainWindow([&](CRavelkinDlg& dlg) {
        ASSERT_TRUE(WaitUntil([&] { return !dlg.HasTimer(101) && !dlg.m_bDuraBusy; }));
        ASSERT_EQ(dlg.m_List->GetItemCount(), 3);
        dlg.m_List->SetSelectionMark(1);
        dlg.SendMessage(WM_NOTIFY, MAKEWPARAM(1018, NM_DBLCLK), 1);
        ASSERT_TRUE(WaitUntil([&] { return dlg.m_pOvrWnd->PresentedFrames() > 5 && dlg.m_bSeekEnable; }));

        // Acknowledgements naming another URL: a close and a seek answered
        // after their URL had gone.
        const uint16_t open = dlg.m_nURLHandle;
        const QString duration = dlg.Item<CTransparentStatic>(1010)->GetWindowText();
        const LPARAM other = LPARAM(uint32_t(uint16_t(open + 1)) << 16);
        for (UINT ack : {WM_USER + 53, WM_USER + 68, WM_USER + 67})
            dlg.SendMessage(ack, 0, other);
        EXPECT_EQ(dlg.m_nURLHandle, open);
        EXPECT_TRUE(dlg.HasTimer(dlg.m_nPlayTimer));
        EXPECT_EQ(dlg.Item<CTransparentStatic>(1010)->GetWindowText(), duration);
        EXPECT_FALSE(dlg.m_bSeekPaused);
        EXPECT_EQ(dlg.m_strCurFile, "20100921_153020_N");

        // The by-day view asked for while playing stops, then lists the
        // playing recording's day only.
        Click(dlg, 1045);
        ASSERT_TRUE(WaitUntil([&] { return dlg.m_nURLHandle == 0 && dlg.m_List->GetItemCount() == 2; }));
        EXPECT_EQ(dlg.m_List->GetItemText(0, 2), "20100921_153000_N.qvr");
        EXPECT_EQ(dlg.m_List->GetItemText(1, 2), "20100921_153020_N.qvr");
        EXPECT_TRUE(dlg.Item<CTrackLookButton>(1045)->GetCheckBut());
        EXPECT_TRUE(AllKeyColour(dlg.m_pOvrWnd->Screen()));
    });
    desktop::ClearRemovableDrivesForTest();
}

TEST(Playback, WideRecordingPlaysScaledIntoTheWindowWithoutTheDateWhenItIsOff)
{
    const std::string card = env->root.path().toStdString() + "/card-wide";
    MakeCard(card, {"20100923_120000_N.qvr"}, 720);
    CRegistry(HKEY_CURRENT_USER).SaveKey(kSettingsKey, "RDATETIME", QString("0"));
    StartOnCard(card);

    RunMainWindow([&](CRavelkinDlg& dlg) {
        EXPECT_EQ(dlg.m_pOvrWnd->m_bShowDateTime.load(), 0);
        EXPECT_FALSE(dlg.Item<CTrackLookButton>(1057)->GetCheckBut());
        ASSERT_TRUE(WaitUntil([&] { return !dlg.HasTimer(101) && !dlg.m_bDuraBusy; }));
        dlg.m_List->SetSelectionMark(0);
        dlg.SendMessage(WM_NOTIFY, MAKEWPARAM(1018, NM_DBLCLK), 0);
        ASSERT_TRUE(WaitUntil([&] { return dlg.m_pOvrWnd->PresentedFrames() > 10 && dlg.m_bSeekEnable; }));
        EXPECT_EQ(dlg.m_nVideoWidth, 720);
        EXPECT_NE(dlg.m_nURLHandle, 0);
        EXPECT_EQ(dlg.m_pOvrWnd->geometry(), QRect(53, 82, 640, 480));
        const QImage screen = dlg.m_pOvrWnd->Screen();
        int keyed = 0;
        for (int y = 0; y < 480; y += 8)
            for (int x : {0, 320, 639})
                keyed += screen.pixel(x, y) == qRgb(5, 0, 5);
        EXPECT_EQ(keyed, 0);
        QDir().mkpath(QString(BIN_DIR) + "/../test-output");
        dlg.grab().save(QString(BIN_DIR) + "/../test-output/playing_720x480.png");
        Click(dlg, 1006);
        EXPECT_TRUE(WaitUntil([&] { return dlg.m_nURLHandle == 0; }));
    });
    desktop::ClearRemovableDrivesForTest();
}

// MP4 recordings as other programs write them (moov at the end), each
// with the maker's start time appended: the list times them, a row plays
// with sound, steps, seeks by the slider and gives way to the next row.
TEST(Playback, Mp4RowsAreTimedAndPlayLikeQvrRows)
{
    const std::string card = env->root.path().toStdString() + "/card-mp4";
    fs::create_directories(card + "/Quorvane/Config");
    std::ofstream(card + "/Quorvane/Config/version.bin") << "3.010  3.010";
    fs::create_directories(card + "/Quorvane/Record");
    const std::vector<std::pair<std::string, uint64_t>> rows = {
        {"20100921_153000_N.mp4", Ms(2010, 9, 21, 15, 30, 0)}, {"20100921_153020_N.mp4", Ms(2010, 9, 21, 15, 30, 20)}};
    for (const auto& [name, startTime] : rows) {
        qvrfix::Bytes file = qvrfix::ReadFile(qvrfix::DataDir() + "/av_moov_end.mp4");
        qvrfix::Bytes sttm;
        qvrfix::Put64(sttm, startTime);
        qvrfix::Bytes free;
        qvrfix::PutChunk(free, "sttm", sttm);
        qvrfix::PutChunk(file, "free", free);
        qvrfix::WriteFile(card + "/Quorvane/Record/" + name, file);
    }
    desktop::SetRemovableDrivesForTest({card});
    QDir::setCurrent(env->root.path());
    theApp.DetectSettings();
    theApp.LoadImages();
    const uint64_t start = rows[0].second;

    RunMainWindow([&](CRavelkinDlg& dlg) {
        ASSERT_TRUE(WaitUntil([&] { return !dlg.HasTimer(101) && !dlg.m_bDuraBusy; }));
        ASSERT_EQ(dlg.m_List->GetItemCount(), 2);
        for (int row = 0; row < 2; ++row) {
            EXPECT_EQ(dlg.m_List->GetItemText(row, 3), "4");
            EXPECT_EQ(dlg.m_List->GetItemText(row, 4).toULongLong(), rows[size_t(row)].second);
        }

        dlg.m_nSpeedPos = 20;  // sound plays at x1.0 only
        dlg.m_List->SetSelectionMark(0);
        dlg.SendMessage(WM_NOTIFY, MAKEWPARAM(1018, NM_DBLCLK), 0);
        ASSERT_TRUE(WaitUntil([&] { return dlg.m_pOvrWnd->PresentedFrames() > 5 && dlg.m_bSeekEnable; }));
        EXPECT_EQ(dlg.m_strCurFile, "20100921_153000_N");
        ASSERT_EQ(dlg.m_URLInfo.streamCount, 2);
        QVRMME_STREAM_INFO sound{};
        for (int i = 0; i < 2; ++i)
            if (dlg.m_URLInfo.pStream[i]->type == QM_STREAM_AUDIO) sound.streamId = dlg.m_URLInfo.pStream[i]->streamId;
        // The sound renderer has handed out blocks from the recording's start on.
        EXPECT_TRUE(WaitUntil([&] {
            return QVRMME_GetStreamInfo(static_cast<QVRMME_CTX*>(dlg.m_hMME), dlg.m_nURLHandle, &sound) == 0 &&
                   sound.timestamp > start + 200;
        }));

        Click(dlg, 1005);
        ASSERT_TRUE(WaitUntil([&] { return dlg.m_bPaused && dlg.m_bSeekEnable; }));
        const uint64_t pausedAt = ShownFrameTime(dlg);
        ASSERT_NE(pausedAt, 0u);
        Click(dlg, 1013);
        ASSERT_TRUE(WaitUntil([&] { return ShownFrameTime(dlg) > pausedAt; }));
        EXPECT_NEAR(double(ShownFrameTime(dlg) - pausedAt), 33.3, 1.0);
        ASSERT_TRUE(WaitUntil([&] { return dlg.m_bSeekEnable != 0; }));

        Slide(dlg, 1019, 2);
        ASSERT_TRUE(WaitUntil([&] { return !dlg.m_bPlayEnd && dlg.m_bSeekEnable; }));
        EXPECT_EQ(ShownFrameTime(dlg), start + 2000);

        Click(dlg, 1005);
        EXPECT_TRUE(WaitUntil([&] { return dlg.m_strCurFile == "20100921_153020_N"; }));
        EXPECT_TRUE(WaitUntil([&] { return dlg.m_nURLHandle == 0 && dlg.m_bSeekEnable; }));
    });
    desktop::ClearRemovableDrivesForTest();
}

// The card of a 40-second drive the recorder made on the simulated board,
// in MP4 (its factory setting) or QVR.
std::string DriveCard(const std::string& root, bool qvr)
{
    int status = 0;
    const std::string output = engine_test::RunCommand(std::string(BIN_DIR) + "/simdrive --root '" + root +
                                                           "' --seconds 40 " + drive_scale_arg(10) +
                                                           (qvr ? " --qvr" : "") + " 2>&1",
                                                       &status);
    EXPECT_EQ(status, 0) << output;
    return root + "/mnt/mmc";
}

uint32_t EngineState(CRavelkinDlg& dlg)
{
    uint32_t state = 0;
    QVRMME_GetURLState(static_cast<QVRMME_CTX*>(dlg.m_hMME), dlg.m_nURLHandle, &state);
    return state;
}

// A seek by the position slider while playing plays on, whenever the
// engine's renderers move from buffering to playing: the pause button
// shows and pauses, next frame steps, play plays again. A seek while
// paused shows the picture there and stays paused. On the recorder's own
// recordings of both containers.
TEST(Playback, SeeksWhilePlayingPlayOnAndPauseStepAndPlayWorkAfterThem)
{
    for (const bool qvr : {false, true}) {
        SCOPED_TRACE(qvr ? "QVR" : "MP4");
        const std::string card = DriveCard(env->root.path().toStdString() + (qvr ? "/drive-qvr" : "/drive-mp4"), qvr);
        StartOnCard(card);
        RunMainWindow([&](CRavelkinDlg& dlg) {
            ASSERT_TRUE(WaitUntil([&] { return !dlg.HasTimer(101) && !dlg.m_bDuraBusy; }));
            ASSERT_GE(dlg.m_List->GetItemCount(), 1);
            // The drive may be cut in two at a minute's turn: the longer part plays.
            int longest = 0;
            for (int row = 1; row < dlg.m_List->GetItemCount(); ++row)
                if (dlg.m_List->GetItemText(row, 3).toInt() > dlg.m_List->GetItemText(longest, 3).toInt())
                    longest = row;
            dlg.m_nSpeedPos = 20;
            dlg.m_List->SetSelectionMark(longest);
            dlg.SendMessage(WM_NOTIFY, MAKEWPARAM(1018, NM_DBLCLK), 0);
            ASSERT_TRUE(WaitUntil([&] { return dlg.m_pOvrWnd->PresentedFrames() > 5 && dlg.m_bSeekEnable; }));
            ASSERT_GE(dlg.Item<CBitmapSlider>(1019)->GetRangeMax(), 12);
            for (int i = 0; i < 20; ++i) {
                SCOPED_TRACE(i);
                Slide(dlg, 1019, 1 + i % 6);
                ASSERT_TRUE(WaitUntil([&] { return !dlg.m_bPlayEnd && dlg.m_bSeekEnable; }));
                EXPECT_FALSE(dlg.m_bSeekPaused);
                EXPECT_FALSE(dlg.m_bPaused);
                EXPECT_TRUE(dlg.GetDlgItem(1005)->isVisible());
                EXPECT_FALSE(dlg.GetDlgItem(1015)->isVisible());
                EXPECT_TRUE(dlg.HasTimer(dlg.m_nPlayTimer));

                // The engine refuses a pause while it buffers.
                ASSERT_TRUE(WaitUntil([&] { return EngineState(dlg) == QM_URL_STATE_PLAYING; }));
                Click(dlg, 1005);
                ASSERT_TRUE(WaitUntil([&] { return dlg.m_bPaused && dlg.m_bSeekEnable; }));
                EXPECT_EQ(EngineState(dlg), QM_URL_STATE_PAUSED);
                EXPECT_TRUE(dlg.GetDlgItem(1015)->isVisible());
                const uint64_t pausedAt = ShownFrameTime(dlg);
                Click(dlg, 1013);
                ASSERT_TRUE(WaitUntil([&] { return ShownFrameTime(dlg) > pausedAt; }));
                ASSERT_TRUE(WaitUntil([&] { return dlg.HasTimer(4); }));  // the step's acknowledgement

                const uint64_t presented = dlg.m_pOvrWnd->PresentedFrames();
                Click(dlg, 1005);
                ASSERT_TRUE(WaitUntil([&] { return !dlg.m_bPaused && dlg.m_bSeekEnable; }));
                ASSERT_TRUE(WaitUntil([&] { return dlg.m_pOvrWnd->PresentedFrames() > presented + 3; }));
            }

            Click(dlg, 1005);
            ASSERT_TRUE(WaitUntil([&] { return dlg.m_bPaused && dlg.m_bSeekEnable; }));
            Slide(dlg, 1019, 4);
            ASSERT_TRUE(WaitUntil([&] { return !dlg.m_bPlayEnd && dlg.m_bSeekEnable; }));
            EXPECT_TRUE(dlg.m_bSeekPaused);
            EXPECT_TRUE(dlg.GetDlgItem(1015)->isVisible());
            EXPECT_EQ(EngineState(dlg), QM_URL_STATE_PAUSED);
            Click(dlg, 1006);
            EXPECT_TRUE(WaitUntil([&] { return dlg.m_nURLHandle == 0 && dlg.m_bSeekEnable; }));
        });
    }
    desktop::ClearRemovableDrivesForTest();
}

// 10-second MP4 recordings (x264's defaults, AAC sound) whose times break:
// both streams jump an hour at 5 s, or step 5 s ahead at 3 s and at 7 s.
// The window shows the play's length, its slider reaches its end as the play
// does, and a release of the slider anywhere from 10 % to 99 % plays on from
// there.
TEST(Playback, Mp4RowsWhoseTimesBreakShowAndSeekThePlaysLength)
{
    const std::string root = env->root.path().toStdString() + "/breaks";
    fs::create_directories(root);
    const std::string source = root + "/source.mp4";
    const std::string ffmpeg = std::string(FFMPEG_EXECUTABLE) + " -v error -y ";
    ASSERT_EQ(std::system((ffmpeg + "-f lavfi -i testsrc2=size=640x480:rate=25:duration=10 -f lavfi -i "
                           "sine=frequency=440:sample_rate=44100:duration=10 -c:v libx264 -x264-params "
                           "keyint=25:min-keyint=25:scenecut=0 -c:a aac -shortest " + source).c_str()),
              0);
    // From picture n (decode order) or second s of sound on, times shifted by the expression.
    const auto pictures = [](int n, const std::string& shift) {
        const std::string add = "if(gte(N\\," + std::to_string(n) + ")\\," + shift + "\\,0)";
        return "setts=pts=PTS+" + add + ":dts=DTS+" + add;
    };
    const auto sound = [](int s, const std::string& shift) {
        return "setts=ts=TS+if(gte(TS*TB\\," + std::to_string(s) + ")\\," + shift + "\\,0)";
    };
    const struct {
        std::string card, name, video, audio;
    } rows[] = {
        {"jump", "20100921_153000_N.mp4", pictures(125, "3600/TB"), sound(5, "3600/TB")},
        {"steps", "20100921_153000_N.mp4", pictures(75, "5/TB") + "," + pictures(175, "5/TB"),
         sound(3, "5/TB") + "," + sound(7, "5/TB")},
    };
    const uint64_t start = Ms(2010, 9, 21, 15, 30, 0);  // the names' time
    for (const auto& row : rows) {
        SCOPED_TRACE(row.card);
        // A card of its own: the row's end stops the play.
        const std::string card = root + "/" + row.card;
        fs::create_directories(card + "/Quorvane/Config");
        std::ofstream(card + "/Quorvane/Config/version.bin") << "3.010  3.010";
        fs::create_directories(card + "/Quorvane/Record");
        const std::string path = card + "/Quorvane/Record/" + row.name;
        ASSERT_EQ(std::system((ffmpeg + "-i " + source + " -c copy -bsf:v '" + row.video + "' -bsf:a '" + row.audio +
                               "' " + path).c_str()),
                  0);
        qvrfix::Bytes file = qvrfix::ReadFile(path);
        qvrfix::Bytes sttm;
        qvrfix::Put64(sttm, start);
        qvrfix::Bytes free;
        qvrfix::PutChunk(free, "sttm", sttm);
        qvrfix::PutChunk(file, "free", free);
        qvrfix::WriteFile(path, file);
        StartOnCard(card);

        RunMainWindow([&](CRavelkinDlg& dlg) {
            ASSERT_TRUE(WaitUntil([&] { return !dlg.HasTimer(101) && !dlg.m_bDuraBusy; }));
            ASSERT_EQ(dlg.m_List->GetItemCount(), 1);
            dlg.m_nSpeedPos = 20;
            auto* slider = dlg.Item<CBitmapSlider>(1019);
            dlg.m_List->SetSelectionMark(0);
            dlg.SendMessage(WM_NOTIFY, MAKEWPARAM(1018, NM_DBLCLK), 0);
            ASSERT_TRUE(WaitUntil([&] { return dlg.m_pOvrWnd->PresentedFrames() > 5 && dlg.m_bSeekEnable; }));
            EXPECT_EQ(slider->GetRangeMax(), 10);
            EXPECT_EQ(dlg.Item<CTransparentStatic>(1010)->GetWindowText(), "00 : 10");
            for (const int position : {1, 5, 9}) {
                SCOPED_TRACE(position);
                const uint64_t presented = dlg.m_pOvrWnd->PresentedFrames();
                Slide(dlg, 1019, position);
                ASSERT_TRUE(WaitUntil([&] { return !dlg.m_bPlayEnd && dlg.m_bSeekEnable; }));
                const uint64_t target = start + uint64_t(position) * 1000;
                EXPECT_TRUE(WaitUntil([&] {
                    return ShownFrameTime(dlg) >= target && dlg.m_pOvrWnd->PresentedFrames() > presented + 3;
                }));
                EXPECT_LT(ShownFrameTime(dlg), target + 1000);
            }
            QDir().mkpath(QString(BIN_DIR) + "/../test-output");
            dlg.grab().save(QString(BIN_DIR) + "/../test-output/breaks_" + QString::fromStdString(row.card) +
                            "_after_seek.png");
            // Played on from 9 s, the slider reaches its end as the play
            // does; the end of the only row then stops the play.
            int reached = 0;
            EXPECT_TRUE(WaitUntil([&] {
                reached = std::max(reached, slider->GetPos());
                return dlg.m_nURLHandle == 0;
            }));
            EXPECT_EQ(reached, 9);
        });
    }
    fs::remove(source);
    desktop::ClearRemovableDrivesForTest();
}

TEST(Viewershot, StartedElsewhereSavesThePlayingWindowOrSaysItCouldNot)
{
    const std::string root = env->root.path().toStdString() + "/shot";
    const std::string card = root + "/card";
    MakeCard(card, {"20100921_153000_N.qvr"});
    QProcessEnvironment environment = ProgramEnvironment(root, card);
    environment.insert("QVRMME_AUDIO", "null");
    // Under the race detector the program gets the suppressions of this one.
    std::ofstream(root + "/tsan.supp") << __tsan_default_suppressions();
    environment.insert("TSAN_OPTIONS", environment.value("TSAN_OPTIONS") + " suppressions=" +
                                           QString::fromStdString(root + "/tsan.supp"));
    struct Case {
        std::string picture;
        bool saved;
        const char* said;
    };
    const Case cases[] = {{"viewer.png", true, "20100921_153000_N playing"},
                          {root + "/missing/viewer.png", false, "could not be saved"}};
    for (const Case& c : cases) {
        QProcess shot;
        shot.setProcessChannelMode(QProcess::MergedChannels);
        shot.setProcessEnvironment(environment);
        shot.setWorkingDirectory(QString::fromStdString(root));  // not the program's folder
        shot.start(QString(BIN_DIR) + "/viewershot", {QString::fromStdString(c.picture), "1"});
        ASSERT_TRUE(shot.waitForFinished(400000));  // guard only
        const QString said = QString::fromLocal8Bit(shot.readAll());
        EXPECT_EQ(shot.exitCode() == 0, c.saved) << said.toStdString();
        EXPECT_TRUE(said.contains(c.said)) << said.toStdString();
        EXPECT_EQ(said.contains("picture in"), c.saved) << said.toStdString();
    }
    const QImage picture(QString::fromStdString(root + "/viewer.png"));
    EXPECT_EQ(picture.size(), QSize(1026, 770));
}

// A recording a power loss left unfinished fails to open with "invalid
// data"; the viewer repairs it in place and then plays it.
void ExpectRepairedOnOpenThenPlayed(const std::string& cardName, const std::string& fileName,
                                    const std::vector<uint8_t>& damaged)
{
    const std::string card = env->root.path().toStdString() + "/" + cardName;
    fs::create_directories(card + "/Quorvane/Config");
    std::ofstream(card + "/Quorvane/Config/version.bin") << "3.010  3.010";
    const std::string path = card + "/Quorvane/Record/" + fileName;
    fs::create_directories(card + "/Quorvane/Record");
    qvrfix::WriteFile(path, damaged);
    StartOnCard(card);

    RunMainWindow([&](CRavelkinDlg& dlg) {
        ASSERT_TRUE(WaitUntil([&] { return !dlg.HasTimer(101) && !dlg.m_bDuraBusy; }));
        dlg.m_List->SetSelectionMark(0);
        dlg.SendMessage(WM_NOTIFY, MAKEWPARAM(1018, NM_DBLCLK), 0);
        ASSERT_TRUE(WaitUntil([&] { return dlg.m_pOvrWnd->PresentedFrames() > 5; }));
        EXPECT_EQ(dlg.m_strLastRepair.toStdString(), path);
        EXPECT_EQ(dlg.m_strCurFile.toStdString(), fileName.substr(0, fileName.size() - 4));
        EXPECT_GT(fs::file_size(path), damaged.size());  // the index or moov was added in place
        dlg.SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
        EXPECT_TRUE(WaitUntil([&] { return !dlg.IsModalRunning(); }, 5000));
    });
    desktop::ClearRemovableDrivesForTest();
}

TEST(Playback, DamagedRecordingIsRepairedInPlaceAndThenPlays)
{
    qvrfix::Options unfinished;
    unfinished.finished = false;  // cut by a power loss: no index, no duration
    unfinished.startTime = Ms(2010, 9, 21, 16, 0, 0);
    ExpectRepairedOnOpenThenPlayed("card-damaged", "20100921_160000_N.qvr", qvrfix::MakeRecording(unfinished).file);
}

TEST(Playback, DamagedMP4RecordingIsRepairedInPlaceAndThenPlays)
{
    const mp4rec::Layout l =
        mp4rec::MakeLayout(mp4rec::LoadMedia(std::string(TEST_DATA_DIR) + "/av_moov_end.mp4"), {mp4rec::Kind::Recorder});
    ExpectRepairedOnOpenThenPlayed("card-damaged-mp4", "20100921_161000_N.mp4",
                                   mp4rec::PowerLossAt(l, l.sampleEnds[100] + 9));
}

}  // namespace

// A free port of the loopback address.
quint16 FreeLoopbackPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Runs script in the map page of another program, through the debugging
// endpoint its web engine opens on the loopback port (a bare WebSocket
// client: the page list over HTTP, then one masked text frame).
bool EvaluateInOtherProgram(quint16 port, const QString& script)
{
    auto exchange = [port](const QByteArray& request, const QByteArray& until) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, port);
        QByteArray reply;
        if (socket->waitForConnected(2000)) {
            socket->write(request);
            while (!reply.contains(until) && socket->waitForReadyRead(2000))
                reply += socket->readAll();
        }
        return std::make_pair(reply, std::move(socket));
    };
    QByteArray pages;
    for (int attempt = 0; attempt < 20 && !pages.contains("webSocketDebuggerUrl"); ++attempt) {
        pages = exchange("GET /json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "} ]").first;
        pages = pages.mid(pages.indexOf("\r\n\r\n") + 4);
        if (!pages.contains("webSocketDebuggerUrl"))
            PumpMessages(200);
    }
    const QJsonArray list = QJsonDocument::fromJson(pages).array();
    if (list.isEmpty())
        return false;
    const QUrl socketUrl(list[0].toObject()["webSocketDebuggerUrl"].toString());
    auto [answer, socket] = exchange("GET " + socketUrl.path().toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                                     "\r\n\r\n");
    if (!answer.startsWith("HTTP/1.1 101"))
        return false;
    const QByteArray payload =
        QJsonDocument(QJsonObject{{"id", 1},
                                  {"method", "Runtime.evaluate"},
                                  {"params", QJsonObject{{"expression", script}}}})
            .toJson(QJsonDocument::Compact);
    QByteArray frame("\x81", 1);
    if (payload.size() < 126) {
        frame += char(0x80 | payload.size());
    } else {
        frame += char(0x80 | 126);
        frame += char(payload.size() >> 8);
        frame += char(payload.size() & 0xFF);
    }
    frame += QByteArray(4, '\0');  // a zero mask leaves the payload as it is
    frame += payload;
    socket->write(frame);
    QByteArray reply;
    while (!reply.contains("\"id\":1") && socket->waitForReadyRead(5000))
        reply += socket->readAll();
    return reply.contains("\"id\":1");
}

// The viewer and the map program as two processes: the viewer starts the map
// program hidden, announces the rows around the selected one, shows and
// places it with the map button, plays what the map program picks and ends
// it when the viewer ends, the map program keeping the place it was given.
TEST(MapLink, TheViewerDrivesTheMapProgramAndPlaysItsPicks)
{
    const std::vector<std::string> names = {"20100921_153000_N.qvr", "20100921_153020_N.qvr", "20100921_153040_E.qvr"};
    const std::string card = env->root.path().toStdString() + "/mapcard";
    MakeCard(card, names);
    StartOnCard(card);
    qputenv("XDG_DATA_HOME", (env->root.path() + "/data").toUtf8());
    qputenv("DESKTOP_ONLINE", "1");
    nGPS = 1;
    theApp.LoadImages();
    theApp.m_strCurrentDir = BIN_DIR;  // the map program and its page sit there
    // The map program's web engine (not this one's, started before) opens its
    // debugging endpoint on the loopback address, where the test makes a pick
    // in its page as a click would.
    {
        CWebBrowser2 ours;
        ours.Navigate("about:blank");
        ASSERT_TRUE(WaitUntil([&] { return ours.IsLoaded(); }));
    }
    const quint16 debugPort = FreeLoopbackPort();
    qputenv("QTWEBENGINE_REMOTE_DEBUGGING", QByteArray("127.0.0.1:") + QByteArray::number(debugPort));
    auto load = [](const char* section, const char* key) { return mapdata::Load(section, key).toStdString(); };

    RunMainWindow([&](CRavelkinDlg& dlg) {
        EXPECT_TRUE(dlg.m_bOnline);
        ASSERT_TRUE(WaitUntil([] { return desktop::FindWindowByTitle(mapdata::kMapTitle); }));
        ASSERT_TRUE(WaitUntil([&] { return !dlg.HasTimer(101) && !dlg.m_bDuraBusy; }));
        ASSERT_EQ(dlg.m_List->GetItemCount(), 3);

        dlg.m_List->SetSelectionMark(1);
        dlg.SendMessage(WM_NOTIFY, MAKEWPARAM(1018, NM_CLICK), 0);
        EXPECT_EQ(load("FileList_S", "0"), names[1]);
        EXPECT_EQ(load("FileList_S", "1"), names[2]);
        EXPECT_EQ(load("FileList_S", "2"), "");
        EXPECT_EQ(load("FileList_S", "B1"), names[0]);
        EXPECT_EQ(load("FileList_S", "B2"), "");
        EXPECT_EQ(mapdata::Load("CFolder_S", "S1"), dlg.m_strFolder);

        // The map tab opens the map pane, whose page takes the car's pin.
        ASSERT_NE(dlg.m_Browser, nullptr);
        Click(dlg, 1054);
        ASSERT_TRUE(WaitUntil([&] { return dlg.m_Browser->IsLoaded(); }));
        EXPECT_EQ(dlg.m_Browser->geometry(), QRect(746, 264, 270, 370));
        dlg.ShowCarOnMap("37.468723", "127.026130", "058", {"37", "28", "7.4040 N", "127", "01", "34.0680 E"});
        EXPECT_EQ(load("CarPos_S", "Tx6"), "34.0680 E");
        EXPECT_EQ(load("CarPos_S", "Speed"), "058");
        EXPECT_TRUE(WaitUntil([&] {
            return dlg.m_Browser->Evaluate("JSON.parse(__mapState()).pin.join(',')").toString() == "37.468723,127.02613";
        }));
        // The pane has been drawn once its plain map background shows.
        EXPECT_TRUE(WaitUntil([&] { return dlg.m_Browser->grab().toImage().pixelColor(10, 300) != QColor(Qt::white); }));
        QDir().mkpath(BIN_DIR "/../test-output");
        dlg.grab().save(BIN_DIR "/../test-output/viewer_map_pane.png");
        Click(dlg, 1053);
        EXPECT_EQ(dlg.m_Browser->size(), QSize(0, 0));

        // The map button shows the map program where the viewer places it.
        dlg.move(20, 30);
        Click(dlg, 1056);

        // The map program's own pick of the second track's marker: the
        // third recording from its start (a pick while the viewer is busy
        // is dropped, so it waits for the guard).
        ASSERT_TRUE(WaitUntil([&] { return dlg.m_bSeekEnable != 0; }));
        ASSERT_TRUE(EvaluateInOtherProgram(debugPort, "__simulateMarker(2)"));
        ASSERT_TRUE(WaitUntil([&] { return dlg.m_strCurFile == "20100921_153040_E" && dlg.m_bSeekEnable; }));
        EXPECT_EQ(load("Data1", "s1"), "0");
        EXPECT_EQ(load("CurrentFile", "s1"), names[2]);
        ASSERT_TRUE(WaitUntil([&] { return ShownFrameTime(dlg) >= Ms(2010, 9, 21, 15, 30, 40); }));
        EXPECT_EQ(dlg.m_List->GetSelectionMark(), 2);
        EXPECT_EQ(load("FileList_S", "0"), names[2]);  // the open announced the moved selection

        dlg.SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
        EXPECT_TRUE(WaitUntil([&] { return !dlg.IsModalRunning(); }));
    });
    EXPECT_TRUE(WaitUntil([] { return !desktop::FindWindowByTitle(mapdata::kMapTitle); }));
    EXPECT_TRUE(WaitUntil([&] { return load("DBWINDOWPOS", "CX") == "640"; }));
    EXPECT_EQ(load("DBWINDOWPOS", "X"), std::to_string(20));
    EXPECT_EQ(load("DBWINDOWPOS", "Y"), std::to_string(30));
    nGPS = 0;
    qputenv("DESKTOP_ONLINE", "0");
    qunsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
    desktop::ClearRemovableDrivesForTest();
}
