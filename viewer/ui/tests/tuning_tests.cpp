// Tests of the sensitivity-tuning dialog and the video window's motion
// view: opened from the settings editor, replaying recordings of simulated
// drives through the recorder's own shock judge and motion detector.

#include "offscreen_app.h"
#include "CBitmapSlider.h"
#include "CDetailDlg.h"
#include "CMyListCtrl.h"
#include "COvrWnd.h"
#include "CSetupDlg2.h"
#include "CTrackLookButton.h"
#include "CTransparentGraph2.h"
#include "CTransparentStatic.h"
#include "bytes_be.h"
#include "config_record.h"
#include "drive_speed.h"
#include "motion_detect.h"
#include "platform.h"

#include <QMouseEvent>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

class TuningEnvironment : public PlayingEnvironment {
public:
    TuningEnvironment() : PlayingEnvironment("tuning_tests") {}
    void SetUp() override
    {
        PlayingEnvironment::SetUp();
        nLANGUAGE = 2;
        nGPS = 0;
        theApp.LoadImages();
    }
};

TuningEnvironment* env = static_cast<TuningEnvironment*>(::testing::AddGlobalTestEnvironment(new TuningEnvironment));

std::string Slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// A knock of 77 counts on x while the car stands: the recorder's threshold
// is 76 at sensitivity 50 and 77 at 49.
constexpr int kKnockX = 77;

// A simulated drive whose card holds the given event sensitivity on x (y and
// z at 0, threshold 140); the card's root.
std::string KnockDrive(const std::string& name, int sensitivityX)
{
    const std::string board = env->root.path().toStdString() + "/" + name;
    if (fs::exists(board + "/mnt/mmc"))
        return board + "/mnt/mmc";
    RKConfig c{};
    c.Protected_Event = 20;
    c.Protected_Normal = 60;
    c.Protected_Parking = 20;
    c.video_bitrate = 1;
    c.mod_sensitivity = 40;
    c.g3_modsensitivity_x = c.g3_modsensitivity_y = c.g3_modsensitivity_z = 80;
    c.time_zone_index = 306;
    c.alert_sound_volume = 100;
    c.button_led = c.led_recording = 1;
    c.overwrite = 1;
    c.normal_recording_filesize = 5;
    c.g3_event_recording_filesize = 1;
    c.g3_sensitivity_x = sensitivityX;
    c.g3_sensitivity_y = c.g3_sensitivity_z = 0;
    c.recording_type = 0;
    uint8_t bytes[kRKConfigSize];
    rk_config_encode(c, bytes);
    fs::create_directories(board);
    std::ofstream(board + ".bin", std::ios::binary).write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    // A recorder built with a sanitizer drives slower, so that it keeps
    // every frame and the knock lands in the event recording with the
    // pictures after it.
    const std::string command = std::string(BIN_DIR) + "/simdrive --root '" + board + "' --seconds 40 " +
                                drive_scale_arg(6) + " --shock-at 25 --knock " + std::to_string(kKnockX) +
                                ",0,256 --config '" + board + ".bin' > '" + board + ".out' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << Slurp(board + ".out");
    return board + "/mnt/mmc";
}

// The card's QVR recordings of class cls (any class for 0), by name.
std::vector<std::string> Recordings(const std::string& card, char cls)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(card + "/Quorvane/Record"))
        if (entry.path().extension() == ".qvr" && (cls == 0 || entry.path().stem().string().back() == cls))
            found.push_back(entry.path().string());
    std::sort(found.begin(), found.end());
    return found;
}

// The card's longest recording: the moving test pattern for the motion view.
std::string LongestRecording(const std::string& card)
{
    std::string longest;
    for (const std::string& path : Recordings(card, 0))
        if (longest.empty() || fs::file_size(path) > fs::file_size(longest))
            longest = path;
    return longest;
}

// The recording whose G-sensor file holds the knock ("" for none), and the
// knock's time in it.
std::string RecordingWithKnock(const std::string& card, int* knockMs)
{
    for (char cls : {'E', 'N'})
        for (const std::string& path : Recordings(card, cls)) {
            const std::string g3 = Slurp(path.substr(0, path.size() - 3) + "3gf");
            const auto* bytes = reinterpret_cast<const uint8_t*>(g3.data());
            for (size_t at = 0; at + 10 <= g3.size(); at += 10)
                if (GetINT16(bytes + at + 4) == kKnockX) {
                    *knockMs = int(GetUINT32(bytes + at) - GetUINT32(bytes));
                    return path;
                }
        }
    return {};
}

void Key(QWidget* widget, int key)
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    PumpMessages(0);
}

void SavePicture(QWidget& dlg, const char* name)
{
    QDir().mkpath(QString(BIN_DIR) + "/../test-output");
    EXPECT_TRUE(dlg.grab().save(QString(BIN_DIR) + "/../test-output/" + name));
}

// The main window on `card` (its list filled), then the tuning dialog of
// `mode` opened on it directly; body drives the dialog.
void RunTuning(const std::string& card, int mode, const int sensitivity[3], int motion,
               const std::function<void(CRavelkinDlg&, CDetailDlg&)>& body)
{
    desktop::SetRemovableDrivesForTest({card});
    RunMainWindow(
        [&](CRavelkinDlg& main) {
            ASSERT_TRUE(WaitUntil([&] { return !main.HasTimer(101) && !main.m_bDuraBusy; }));
            CDetailDlg dlg(&main);
            dlg.m_nTuneMode = mode;
            dlg.m_nMotionSens = motion;
            dlg.SetSensitivities(sensitivity);
            dlg.DoModal();
        },
        [&](CDialog& d) {
            auto& dlg = dynamic_cast<CDetailDlg&>(d);
            auto* main = static_cast<CRavelkinDlg*>(theApp.m_pMainWnd);
            dlg.show();
            EXPECT_TRUE(WaitUntil([&] { return !dlg.HasTimer(2); }));
            body(*main, dlg);
            return int(IDOK);
        });
    desktop::ClearRemovableDrivesForTest();
}

// Plays the list's row named like `path` in the dialog until its play
// position is past `untilMs`, the recording ended or `done` holds.
void PlayInDialog(CRavelkinDlg& main, CDetailDlg& dlg, const std::string& path, int untilMs,
                  const std::function<bool()>& done = [] { return false; })
{
    const QString name = QString::fromStdString(fs::path(path).filename().string());
    int row = -1;
    for (int r = 0; r < dlg.m_List->GetItemCount(); ++r)
        if (dlg.m_List->GetItemText(r, 2) == name)
            row = r;
    ASSERT_GE(row, 0) << path;
    ASSERT_TRUE(WaitUntil([&] { return main.m_bSeekEnable != 0; }));
    dlg.OnDblclkList1(row);
    EXPECT_EQ(main.m_pOvrWnd->parentWidget(), &dlg) << "the video window plays inside the dialog";
    ASSERT_TRUE(WaitUntil([&] { return main.m_pOvrWnd->PlayPosMs() > untilMs || main.m_bPlayEnd || done(); }));
}

// ---- Opened from the settings editor ---------------------------------------------------

TEST(TuningDialog, EditorButtonsOpenEachModeAndTakeBackWhatWasTuned)
{
    const std::string card = KnockDrive("drive-50", 50);
    desktop::SetRemovableDrivesForTest({card});
    RKConfig saved{};
    int tuned = 0;
    RunMainWindow(
        [&](CRavelkinDlg& main) {
            ASSERT_TRUE(WaitUntil([&] { return !main.HasTimer(101) && !main.m_bDuraBusy; }));
            Click(main.GetDlgItem(1023));
        },
        [&](CDialog& d) {
            if (auto* setup = dynamic_cast<CSetupDlg2*>(&d)) {
                setup->show();
                setup->m_config.g3_sensitivity_x = 51;
                setup->m_config.g3_sensitivity_y = 0;
                setup->m_config.g3_sensitivity_z = 100;
                setup->m_config.mod_sensitivity = 40;
                Click(setup->GetDlgItem(1082));
                for (int id : {1095, 1096, 1097})
                    EXPECT_TRUE(setup->GetDlgItem(id)->isVisible()) << id;
                Click(setup->GetDlgItem(1095));  // event G-sensor: dragged y, OK
                Click(setup->GetDlgItem(1097));  // motion: slider moved, Esc
                Click(setup->GetDlgItem(1096));  // parking G-sensor: Alt+F4 does nothing, Enter
                saved = setup->m_config;
                return int(IDCANCEL);
            }
            auto* tuning = dynamic_cast<CDetailDlg*>(&d);
            if (!tuning) {
                ADD_FAILURE() << "a message box on the way";
                return int(IDOK);
            }
            CDetailDlg& dlg = *tuning;
            dlg.show();
            EXPECT_TRUE(WaitUntil([&] { return !dlg.HasTimer(2); })) << "the dialog lists the main window's folder";
            EXPECT_NE(dlg.m_List->GetItemText(0, 2), kPlaceholderName);
            ++tuned;
            if (dlg.m_nTuneMode == 2) {
                EXPECT_EQ(std::vector<int>(dlg.m_nThreshold, dlg.m_nThreshold + 3), (std::vector<int>{25, 50, 0}));
                EXPECT_EQ(std::vector<int>(dlg.m_nBaseThreshold, dlg.m_nBaseThreshold + 3),
                          (std::vector<int>{25, 50, 0}));
                EXPECT_EQ(dlg.Item<CTransparentStatic>(1000)->GetWindowText(), "50");
                EXPECT_TRUE(dlg.GetDlgItem(1094)->isVisible());
                EXPECT_FALSE(dlg.GetDlgItem(1023)->isVisible());
                // The y bar dragged from its centre row (threshold 0) to its top row (50).
                dlg.OnMouseMove(Qt::LeftButton, QPoint(650, 523));
                EXPECT_EQ(dlg.m_nThreshold[1], 0);
                EXPECT_EQ(dlg.Item<CTransparentStatic>(1001)->GetWindowText(), "0");
                dlg.OnMouseMove(Qt::LeftButton, QPoint(650, 473));
                EXPECT_EQ(dlg.m_nThreshold[1], 50);
                EXPECT_EQ(dlg.Item<CTransparentStatic>(1001)->GetWindowText(), "100");
                dlg.OnMouseMove(Qt::LeftButton, QPoint(650, 508));  // 15 pixels: sensitivity 70
                EXPECT_EQ(dlg.m_nBarState[1], 2);
                dlg.OnMouseMove(Qt::NoButton, QPoint(10, 600));
                EXPECT_EQ(dlg.m_nBarState[1], 0);
                SavePicture(dlg, "tuning_event_en.png");
                Click(dlg.GetDlgItem(1044));
                return 0;
            }
            if (dlg.m_nTuneMode == 1) {
                EXPECT_TRUE(dlg.GetDlgItem(1023)->isVisible());
                EXPECT_FALSE(dlg.GetDlgItem(1094)->isVisible());
                EXPECT_EQ(dlg.Item<CTransparentStatic>(1105)->GetWindowText(), "Insensitive");
                Key(dlg.GetDlgItem(1023), Qt::Key_Home);
                EXPECT_EQ(dlg.Item<CTransparentStatic>(1105)->GetWindowText(), "Off");
                SavePicture(dlg, "tuning_motion_en.png");
                Key(&dlg, Qt::Key_Escape);
                return 0;
            }
            dlg.SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
            EXPECT_TRUE(dlg.isVisible()) << "the system close does nothing";
            Key(&dlg, Qt::Key_Return);
            return 0;
        });
    desktop::ClearRemovableDrivesForTest();
    EXPECT_EQ(tuned, 3);
    EXPECT_EQ(saved.g3_sensitivity_x, 51) << "an axis not dragged comes back as it was handed in";
    EXPECT_EQ(saved.g3_sensitivity_y, 70);
    EXPECT_EQ(saved.g3_sensitivity_z, 100);
    EXPECT_EQ(saved.mod_sensitivity, 40) << "Esc cancels";
}

// ---- The graphs over their bands ----------------------------------------------------------

// CIE 1976 colour difference: about 2 is just noticeable, above 40 the
// colours are plainly different.
double ColourDistance(const QColor& a, const QColor& b)
{
    auto lab = [](const QColor& c) {
        auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        const double r = linear(c.redF()), g = linear(c.greenF()), bl = linear(c.blueF());
        auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116; };
        const double x = f((0.4124 * r + 0.3576 * g + 0.1805 * bl) / 0.95047);
        const double y = f(0.2126 * r + 0.7152 * g + 0.0722 * bl);
        const double z = f((0.0193 * r + 0.1192 * g + 0.9505 * bl) / 1.08883);
        return std::array<double, 3>{116 * y - 16, 500 * (x - y), 200 * (y - z)};
    };
    const auto p = lab(a), q = lab(b);
    return std::hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2]);
}

// Curves of growing swing on all three axes over a tuned band (15 pixels)
// narrower than the handed-in one (40): each curve crosses both bands and
// the panel, its pen far in colour from each band, and the picture saved.
void ExpectEveryCurveStandsOutFromBothBands(CDetailDlg& dlg)
{
    for (int axis = 0; axis < 3; ++axis) {
        dlg.m_nBaseThreshold[axis] = 40;
        dlg.m_nThreshold[axis] = 15;
        dlg.m_pGraph[axis]->ResetData();
    }
    dlg.m_bResetHistory = 1;
    for (int i = 0; i < 125; ++i) {
        const double swing = 0.7 * i * std::sin(0.45 * i);
        dlg.ZProcess(int(swing), int(-0.8 * swing), 256 + int(0.9 * swing), 0);
    }
    const QImage picture = dlg.grab().toImage().convertToFormat(QImage::Format_RGB32);
    SavePicture(dlg, "tuning_curves_en.png");
    const QColor bands[] = {theApp.m_bmpDetailTunedBand.pixelColor(125, 50),
                            theApp.m_bmpDetailBaseBand.pixelColor(125, 50)};
    const int left[] = {70, 395, 720};
    for (int axis = 0; axis < 3; ++axis) {
        const QColor pen = ColorFromRef(dlg.m_pGraph[axis]->m_crPen);
        int overTuned = 0, overBase = 0;
        for (int y = 473; y < 574; ++y)
            for (int x = left[axis]; x < left[axis] + 250; ++x)
                if (picture.pixelColor(x, y) == pen) {
                    overTuned += std::abs(y - 523) < 15;
                    overBase += std::abs(y - 523) >= 15 && std::abs(y - 523) < 40;
                }
        EXPECT_GT(overTuned, 10) << "axis " << axis;
        EXPECT_GT(overBase, 10) << "axis " << axis;
        for (const QColor& band : bands)
            EXPECT_GT(ColourDistance(pen, band), 40) << "axis " << axis << " over " << band.name().toStdString();
    }
    EXPECT_GT(ColourDistance(bands[0], bands[1]), 40) << "the two bands tell apart";
}

// ---- The shock judge ---------------------------------------------------------------------

TEST(TuningDialog, SamplesAreJudgedWithTheRecordersThresholds)
{
    const std::string card = KnockDrive("drive-50", 50);
    const int sensitivity[3] = {50, 0, 0};  // thresholds 76, 140, 140
    RunTuning(card, 2, sensitivity, 0, [&](CRavelkinDlg& main, CDetailDlg& dlg) {
        struct Case {
            const char* what;
            int jump;
            int lit;
        };
        const Case cases[] = {{"77 counts over 76", 77, 1}, {"76 counts", 76, 0}, {"-77 counts", -77, 1}};
        for (const Case& c : cases) {
            dlg.m_bResetHistory = 1;
            dlg.m_nEventsShown = 0;
            dlg.ZProcess(10, 0, 256, 0);
            EXPECT_EQ(dlg.m_nMaxDiff[0], 0) << "the first sample compares with itself only";
            for (int i = 0; i < 5; ++i)
                dlg.ZProcess(10, 0, 256, 0);
            dlg.ZProcess(10 + c.jump, 0, 256, 0);
            EXPECT_EQ(dlg.m_nMaxDiff[0], c.jump) << c.what;
            EXPECT_EQ(dlg.m_nEventsShown, c.lit) << c.what;
            ASSERT_TRUE(WaitUntil([&] { return !dlg.m_bEventLamp; }));
        }
        // A second shock while the frame is lit is not counted again.
        dlg.m_nEventsShown = 0;
        dlg.ZProcess(300, 0, 256, 0);
        dlg.ZProcess(-300, 0, 256, 0);
        EXPECT_EQ(dlg.m_nEventsShown, 1);
        // The graph fills its 125 points from the left, then scrolls.
        const CTransparentGraph2& graph = *dlg.m_pGraph[0];
        dlg.m_pGraph[0]->ResetData();
        for (int i = 0; i < 125; ++i)
            dlg.ZProcess(0, 0, 256, 0);
        EXPECT_EQ(graph.m_bValid[124], 1);
        EXPECT_EQ(graph.m_nPoint[124], 50) << "no change is the centre line";
        dlg.ZProcess(150, 0, 256, 0);
        EXPECT_EQ(graph.m_nPoint[124], 0) << "+150 at the top, the curve moved one step";
        EXPECT_EQ(graph.m_nPoint[123], 50);
        ExpectEveryCurveStandsOutFromBothBands(dlg);

        // The class filters rebuild the list from the names of the last listing.
        auto classes = [&] {
            QString letters;
            for (int r = 0; r < dlg.m_List->GetItemCount(); ++r)
                letters += CRavelkinDlg::GetItem(2, dlg.m_List->GetItemText(r, 2), "_");
            return letters;
        };
        auto toggle = [&](int id) {
            Click(dlg.GetDlgItem(id));
            PumpMessages(0);
        };
        QString all;  // classes of the listed names, in name order
        for (const QString& name : dlg.m_arrListNames)
            all += CRavelkinDlg::GetItem(2, name, "_");
        ASSERT_TRUE(all.contains('E')) << "the knock's event recording";
        EXPECT_EQ(classes(), all);
        toggle(1017);
        EXPECT_EQ(classes(), QString(all).remove('E'));
        toggle(1016);
        EXPECT_EQ(dlg.m_List->GetItemText(0, 2).trimmed(), "_") << "nothing shown: the placeholder row";
        dlg.m_List->SetSelectionMark(0);
        toggle(1014);
        EXPECT_EQ(main.m_nURLHandle, 0) << "the placeholder names no recording to open";
        EXPECT_TRUE(main.m_bSeekEnable) << "nor keeps the main window busy";
        toggle(1016);
        toggle(1017);
        EXPECT_EQ(classes(), all);
        EXPECT_FALSE(dlg.m_List->GetItemText(0, 1).isEmpty()) << "headers are read at once";
    });
}

TEST(TuningDialog, TheKnockTheRecorderRaisesIsMarkedAndASensitivityJustAboveItIsNot)
{
    // The recorder itself: sensitivity 50 raises the knock as an event, 49 does not.
    const std::string raised = KnockDrive("drive-50", 50);
    const std::string quiet = KnockDrive("drive-49", 49);
    EXPECT_FALSE(Recordings(raised, 'E').empty()) << "threshold 76 under the knock of 77";
    EXPECT_TRUE(Recordings(quiet, 'E').empty()) << "threshold 77 is not exceeded by 77";
    int knockMs = 0;
    const std::string recording = RecordingWithKnock(raised, &knockMs);
    ASSERT_FALSE(recording.empty()) << "the knock is in a G-sensor file";

    // The dialog replays that recording's G-sensor data with both.
    for (int sensitivityX : {50, 49}) {
        const int sensitivity[3] = {sensitivityX, 0, 0};
        RunTuning(raised, 2, sensitivity, 0, [&](CRavelkinDlg& main, CDetailDlg& dlg) {
            PlayInDialog(main, dlg, recording, knockMs + 2500, [&] { return dlg.m_bEventLamp != 0; });
            EXPECT_EQ(dlg.m_nEventsShown > 0, sensitivityX == 50) << "sensitivity " << sensitivityX;
            if (sensitivityX == 50)
                SavePicture(dlg, "tuning_knock_en.png");  // with the orange-red frame
        });
    }
}

// ---- The motion view -------------------------------------------------------------------

struct Frame {
    std::vector<uint8_t> planes;  // planar 4:2:0
    uint64_t time;
};

// The first `count` pictures of a QVR recording as ffmpeg decodes its video
// stream, 30 per second.
std::vector<Frame> DecodedFrames(const std::string& path, int count, int width, int height)
{
    const std::string h264 = env->root.path().toStdString() + "/frames.h264";
    const std::string raw = env->root.path().toStdString() + "/frames.yuv";
    const std::string extract = std::string(BIN_DIR) + "/qvrcheck '" + path + "' --extract-h264 '" + h264 + "'";
    EXPECT_NE(std::system(extract.c_str()), -1);
    const std::string command = std::string(FFMPEG_EXECUTABLE) + " -v error -y -i '" + h264 + "' -frames:v " +
                                std::to_string(count) + " -f rawvideo -pix_fmt yuv420p '" + raw + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    const std::string bytes = Slurp(raw);
    const size_t size = size_t(width) * height * 3 / 2;
    std::vector<Frame> frames;
    for (size_t at = 0; at + size <= bytes.size(); at += size)
        frames.push_back({std::vector<uint8_t>(bytes.begin() + long(at), bytes.begin() + long(at + size)),
                          uint64_t(frames.size()) * 33});
    return frames;
}

TEST(MotionView, MarksTheBlocksTheRecordersDetectorMarksOnTheSameFrames)
{
    const std::string card = KnockDrive("drive-50", 50);
    const std::string recording = LongestRecording(card);
    ASSERT_FALSE(recording.empty());
    const std::vector<Frame> frames = DecodedFrames(recording, 300, 640, 480);
    ASSERT_GE(frames.size(), 90u);
    constexpr int kSensitivity = 100;

    // The recorder's detector on the frames, tested as the recorder tests:
    // at most every 100 ms.
    std::vector<std::pair<size_t, QRect>> expected;
    mod_rk_fill(640, 480, kSensitivity);
    MotionDetectInit();
    uint64_t last = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (i > 0 && frames[i].time <= last + 100)
            continue;
        last = frames[i].time;
        if (MotionDetectFrame(frames[i].planes.data()))
            expected.push_back({i, QRect(QPoint(startPoint.left, startPoint.top),
                                         QPoint(startPoint.right - 1, startPoint.bottom - 1))});
    }
    ASSERT_FALSE(expected.empty()) << "the moving test pattern shows motion";

    // The video window in the tuning dialog's motion mode, on copies of the
    // same frames (the window may change a frame in place).
    Recorder notify({WM_OVR_MOTION, WM_OVR_FRAME});
    COvrWnd window;
    PL_DISPLAY_PARAM param{};
    window.Attach(&param, &notify);
    window.resize(320, 240);
    window.CreateDDrawobject(0);
    window.SetHasRecording(true);
    window.m_bDetailView = 1;
    window.MotionDetectInit(kSensitivity);
    std::vector<std::pair<size_t, QRect>> marked;
    int outlined = -1;  // blue pixels on the top edge of the first block shown
    for (size_t i = 0; i < frames.size(); ++i) {
        std::vector<uint8_t> copy = frames[i].planes;
        window.DisplaySearchVideo2(0, 640, 480, copy.data(), 2, frames[i].time);
        PumpMessages(0);
        if (outlined < 0 && window.m_nMoDResult) {
            // Drawn in half size, turned with the picture only when it is.
            const QRect block = window.m_rcMotionBlock;
            const QImage shown = window.Screen();
            outlined = 0;
            for (int x = block.left() / 2; x <= block.right() / 2; ++x)
                for (int y = block.top() / 2 - 1; y <= block.top() / 2 + 1; ++y)
                    outlined += shown.valid(x, y) && QColor(shown.pixel(x, y)) == QColor(43, 147, 250);
        }
        for (const Recorder::Message& m : notify.seen)
            if (m.id == WM_OVR_MOTION)
                marked.push_back({i, QRect(QPoint(int(LOWORD(m.w)), int(HIWORD(m.w))),
                                           QPoint(int(LOWORD(m.l)) - 1, int(HIWORD(m.l)) - 1))});
        notify.seen.clear();
    }
    EXPECT_EQ(marked, expected);

    EXPECT_GT(outlined, 0) << "the block is outlined on the picture";
}

TEST(MotionView, PlayingInTheDialogsMotionModeLightsTheBlueFrame)
{
    const std::string card = KnockDrive("drive-50", 50);
    const std::string recording = LongestRecording(card);
    ASSERT_FALSE(recording.empty());
    const int unused[3] = {50, 50, 50};
    for (int motion : {60, 0}) {
        RunTuning(card, 1, unused, motion, [&](CRavelkinDlg& main, CDetailDlg& dlg) {
            PlayInDialog(main, dlg, recording, 3000, [&] { return dlg.m_bMotionLamp != 0; });
            EXPECT_EQ(dlg.m_nMotionsShown > 0, motion != 0) << "motion sensitivity " << motion;
            if (motion != 0) {
                EXPECT_EQ(dlg.m_rcMotionBlock.size(), QSize(16, 32));
                SavePicture(dlg, "tuning_motion_playing_en.png");  // with the blue frame
            }
        });
    }
}

}  // namespace
