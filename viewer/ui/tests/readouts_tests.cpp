// The main window's readouts and outputs, in-process on the offscreen
// platform: the side files read with their bounds, the G-sensor graph and
// the GPS readout, the snapshot files, and a recording of a simulated drive
// with a knock played, shown, saved, printed and exported by the viewer in
// its English GPS edition.

#include "offscreen_app.h"
#include "CBitmapSlider.h"
#include "CInfoDlg.h"
#include "CMyListCtrl.h"
#include "COvrWnd.h"
#include "CRavelkinApp.h"
#include "CRavelkinDlg.h"
#include "CRegistry.h"
#include "CSnapShotDlg.h"
#include "CTrackLookButton.h"
#include "CTransparentGraph.h"
#include "CTransparentStatic.h"
#include "CWebPage.h"
#include "MapData.h"
#include "QVRMME.h"
#include "SnapshotFile.h"
#include "UT_ColorConv.h"
#include "bytes_be.h"
#include "drive_speed.h"
#include "nmea_text.h"
#include "recording_page.h"
#include "test_locales.h"
#include "track_drives.h"
#include "platform.h"
#include "window_link.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPrintDialog>
#include <QPrinter>
#include <QPrinterInfo>
#include <QPushButton>
#include <QTimer>
#include <QScreen>
#include <QSettings>
#include <QWindow>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

const char* const kZone = "Atlantic/Reykjavik";  // local time is UTC, no daylight saving

std::string RunCommand(const std::string& command, int* status)
{
    std::string output;
    if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, n);
        *status = pclose(pipe);
    } else {
        *status = -1;
    }
    return output;
}

std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The viewer's English GPS edition in a program folder of its own, and one
// simulated drive of 90 s with a knock at 50 s, driven at 50 km/h (its
// clock ten times faster than real time, less in a sanitizer build, so
// that the recorder keeps up).
class ReadoutsEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        setenv("TZ", kZone, 1);
        tzset();
        qputenv("QVRMME_AUDIO", "null");
        static char name[] = "readouts_tests";
        app = MakeOffscreenApp(root, name);
        program = root.path() + "/program";
        QDir().mkpath(program + "/Data");
        // English and Korean texts (the locale chooses English), and the
        // map pages an online viewer opens.
        for (const char* texts : {"/strInfo_e.dat", "/strInfo.dat"})
            QFile::copy(QString(BIN_DIR) + texts, program + texts);
        for (const QString& page : QDir(QString(BIN_DIR) + "/Data").entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot))
            QFile::link(QString(BIN_DIR) + "/Data/" + page, program + "/Data/" + page);
        QImage(4, 4, QImage::Format_RGB32).save(program + "/Data/car_location2.png");
        QDir::setCurrent(program);
        nLANGUAGE = 2;
        theApp.DetectSettings();
        theApp.LoadImages();
    }

    // The drive is made when a test first needs it.
    const std::string& Card()
    {
        if (!card.empty())
            return card;
        const std::string board = root.path().toStdString() + "/drive";
        int status = 0;
        const std::string output =
            RunCommand(std::string("TZ=") + kZone + " " + BIN_DIR + "/simdrive --root '" + board +
                    "' --seconds 90 " + drive_scale_arg(10) + " --qvr --shock-at 50 --speed-kmh 50 --tz " + kZone,
                &status);
        EXPECT_EQ(status, 0) << output;
        card = board + "/mnt/mmc";
        return card;
    }

    QTemporaryDir root;
    QApplication* app = nullptr;
    QString program;
    std::string card;
};

auto* env = static_cast<ReadoutsEnvironment*>(::testing::AddGlobalTestEnvironment(new ReadoutsEnvironment));

std::string Stamp(uint64_t ms)
{
    char text[20];
    std::snprintf(text, sizeof text, "[%013llu]", static_cast<unsigned long long>(ms));
    return text;
}

// Which readout images the window's background shows: the three digit
// entries, the lamp entry (10 off, 11 on) and the unit entry (12 km/h,
// 13 mph); -1 where none matches.
struct Readout {
    int digits[3];
    int lamp;
    int unit;
    bool operator==(const Readout&) const = default;
};

int ShownImage(const CRavelkinDlg& dlg, QPoint at, std::initializer_list<int> entries)
{
    for (int entry : entries) {
        const QImage image = dlg.m_bmpGps[size_t(entry)].toImage().convertToFormat(QImage::Format_RGB32);
        if (dlg.m_dcBack.copy(QRect(at, image.size())).toImage().convertToFormat(QImage::Format_RGB32) == image)
            return entry;
    }
    return -1;
}

Readout ShownReadout(const CRavelkinDlg& dlg)
{
    Readout r{};
    for (int i = 0; i < 3; ++i)
        r.digits[i] = ShownImage(dlg, QPoint(803 + 20 * i, 203), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    r.lamp = ShownImage(dlg, QPoint(757, 210), {10, 11});
    r.unit = ShownImage(dlg, QPoint(862, 205), {12, 13});
    return r;
}

Readout Digits(int speed, bool fix, bool kmh)
{
    return Readout{{speed / 100, speed / 10 % 10, speed % 10}, fix ? 11 : 10, kmh ? 12 : 13};
}

QString LabelText(const CRavelkinDlg& dlg, int id)
{
    return dlg.Item<CTransparentStatic>(id)->GetWindowText();
}

// A main window laid out in the GPS edition without starting it.
struct LaidOutWindow {
    LaidOutWindow()
    {
        dlg.InitialBitmapButton4();
        dlg.m_dcBack = QPixmap(1024, 768);
        dlg.m_dcBack.fill(Qt::black);
    }
    CRavelkinDlg dlg;
};

// ---- Side files ---------------------------------------------------------------------

TEST(SideFiles, GSensorRecordsAreReadWholeAndBesideTheRecordingOnly)
{
    const QString folder = env->root.path() + "/sidefiles/Record";
    QDir().mkpath(folder);
    std::vector<uint8_t> records;
    const int16_t values[][3] = {{1, -2, 3}, {-250, 400, 0}, {32767, -32768, 7}};
    for (int i = 0; i < 3; ++i) {
        uint8_t r[10];
        SetUINT32(r, uint32_t(500 + 100 * i));
        for (int axis = 0; axis < 3; ++axis)
            SetUINT16(r + 4 + 2 * axis, uint16_t(values[i][axis]));
        records.insert(records.end(), r, r + 10);
    }
    records.insert(records.end(), 7, 0xEE);  // a record cut short
    std::ofstream(folder.toStdString() + "/20100921_153000_N.3gf", std::ios::binary)
        .write(reinterpret_cast<const char*>(records.data()), std::streamsize(records.size()));

    LaidOutWindow w;
    w.dlg.m_bAbsTime = 0;
    w.dlg.Get3G(folder + "/20100921_153000_N.QVR");  // the extension's case does not matter
    EXPECT_EQ(w.dlg.m_arr3GData, QStringList({"0_1_-2_3_", "100_-250_400_0_", "200_32767_-32768_7_"}));
    w.dlg.m_bAbsTime = 1;
    w.dlg.Get3G(folder + "/20100921_153000_N.qvr");
    EXPECT_EQ(w.dlg.m_arr3GData.front(), "500_1_-2_3_");
    // Only the recording's own extension is replaced.
    w.dlg.Get3G(env->root.path() + "/sidefiles.qvr/Record/20100921_153000_N.mp4");
    EXPECT_TRUE(w.dlg.m_arr3GData.isEmpty());
    w.dlg.Get3G(folder + "/20100921_153000_N.txt");
    EXPECT_TRUE(w.dlg.m_arr3GData.isEmpty());
}

TEST(SideFiles, GpsLinesCountOnlyWithTheirStampAndChecksum)
{
    const std::string path = env->root.path().toStdString() + "/gpslines.gps";
    const std::string gga = Nmea("GPGGA,120000.000,3733.1234,N,12658.5678,E,1,08,0.9,38.0,M,17.0,M,,");
    const std::string rmc = Nmea("GPRMC,120000.000,A,3733.1234,N,12658.5678,E,31.500,90.0,210910,,,A");
    std::string broken = gga;
    broken[20] = '9';  // the checksum no longer matches
    std::ofstream(path) << Stamp(1000) << rmc << "\n"
                        << Stamp(1000) << gga << "\r\n"
                        << Stamp(2000) << "\n"
                        << Stamp(2000) << broken << "\n"
                        << gga << "\n"
                        << "[12345]" << gga << "\n"
                        << Stamp(3000) << Nmea("GPGSV,3,1,12,01,40,083,46") << "\n"
                        << Stamp(3000) << Nmea("GPGSA,A,3,01,02,03,,,,,,,,,,1.8,0.9,1.5") << "\n"
                        << Stamp(3000) << Nmea("GPGLL,3733.1234,N,12658.5678,E,120000,A") << "\n"
                        << Stamp(4000) << Nmea("GPGGA," + std::string(400, '1')) << "\n"
                        << Stamp(5000) << gga;  // the last line without its end
    LaidOutWindow w;
    w.dlg.GetGPS(QString::fromStdString(path.substr(0, path.size() - 4) + ".mp4"));
    ASSERT_EQ(w.dlg.m_gps.rmc.size(), 1u);
    ASSERT_EQ(w.dlg.m_gps.gga.size(), 2u);
    EXPECT_EQ(w.dlg.m_gps.gga[0].stamp, 1000u);
    EXPECT_EQ(w.dlg.m_gps.gga[1].stamp, 5000u);
    EXPECT_EQ(w.dlg.m_gps.gga.front().sentence, gga);
    // The side file is found whatever the case of its name.
    std::filesystem::rename(path, path.substr(0, path.size() - 4) + ".GPS");
    w.dlg.GetGPS(QString::fromStdString(path.substr(0, path.size() - 4) + ".qvr"));
    EXPECT_EQ(w.dlg.m_gps.gga.size(), 2u);
}

// ---- GPS readout --------------------------------------------------------------------

TEST(GpsReadout, DigitsLampUnitAndPositionFollowTheSamples)
{
    struct Case {
        const char* what;
        std::string gga, knots;  // knots empty: no RMC sample in that second
        Readout shown;
    };
    const auto gga = [](const char* fix, const char* satellites, const char* hdop) {
        return std::string("GPGGA,120000.000,3733.1234,N,12658.5678,E,") + fix + "," + satellites + "," + hdop +
               ",38.0,M,17.0,M,,";
    };
    const Case cases[] = {
        {"31.5 knots", gga("1", "08", "0.9"), "31.500", Digits(58, true, true)},
        {"dilution 3.5: no fix, the last speed stays", gga("1", "08", "3.5"), "10.000", Digits(58, false, true)},
        {"dilution 3.0 is shown", gga("2", "08", "3.0"), "10.000", Digits(18, true, true)},
        {"two satellites", gga("1", "02", "0.9"), "20.000", Digits(18, false, true)},
        {"no RMC: the last speed used", gga("1", "08", "0.9"), "", Digits(37, true, true)},
        {"negative speed", gga("1", "08", "0.9"), "-5.000", Digits(0, true, true)},
        {"absurd speed", gga("1", "08", "0.9"), "99999", Digits(999, true, true)},
    };
    // One sample a second from 2010-09-21 12:00:00; the RMC before each GGA.
    const time_t start = 1285070400;
    std::ostringstream file;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const uint64_t ms = (uint64_t(start) + i) * 1000;
        if (!cases[i].knots.empty())
            file << Stamp(ms) << Nmea("GPRMC,120000.000,A,3733.1234,N,12658.5678,E," + cases[i].knots + ",90.0,210910,,,A")
                 << "\n";
        file << Stamp(ms + 10) << Nmea(cases[i].gga) << "\n";
    }
    // A GGA sample counts only while as many RMC samples are held.
    file << Stamp((uint64_t(start) + 100) * 1000) << Nmea("GPRMC,120000.000,V,,,,,0.000,0.0,210910,,,N") << "\n";
    const std::string path = env->root.path().toStdString() + "/readout.gps";
    std::ofstream(path) << file.str();

    LaidOutWindow w;
    w.dlg.m_bAbsTime = 0;
    w.dlg.m_pOvrWnd->m_tStart = start;
    w.dlg.GetGPS(QString::fromStdString(path.substr(0, path.size() - 4) + ".qvr"));
    // The "no RMC" case takes the speed last used, the two-satellite
    // sample's 20 knots (37 km/h).
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        w.dlg.CallGPSFunction2(int(i) * 1000 + 500);
        EXPECT_EQ(ShownReadout(w.dlg), cases[i].shown);
    }
    EXPECT_EQ(LabelText(w.dlg, 1097), "37");
    EXPECT_EQ(LabelText(w.dlg, 1098), "33");
    EXPECT_EQ(LabelText(w.dlg, 1099), "7.4040 N");
    EXPECT_EQ(LabelText(w.dlg, 1100), "126");
    EXPECT_EQ(LabelText(w.dlg, 1101), "58");
    EXPECT_EQ(LabelText(w.dlg, 1102), "34.0680 E");

    // The same second twice draws once; the unit switch shows mph at once
    // and the digits in mph from the next sample: 58 km/h = 36 mph.
    w.dlg.m_dcBack.fill(Qt::black);
    w.dlg.CallGPSFunction2(int(std::size(cases) - 1) * 1000 + 900);
    EXPECT_EQ(ShownReadout(w.dlg).lamp, -1);
    w.dlg.OnChangeSpeed();
    EXPECT_EQ(ShownReadout(w.dlg).unit, 13);
    EXPECT_EQ(w.dlg.m_bKmh, 0);
    w.dlg.CallGPSFunction2(500);
    EXPECT_EQ(ShownReadout(w.dlg), Digits(36, true, false));
    w.dlg.OnChangeSpeed();
    EXPECT_EQ(w.dlg.m_bKmh, 1);
}

TEST(GpsReadout, AbsoluteTimesShowTheSamplesOfEachFrameAndTheLampGoesOffAfterTwoSeconds)
{
    const uint64_t t0 = 1285070400000;
    std::ostringstream file;
    for (uint64_t at : {t0 + 100, t0 + 1100}) {
        file << Stamp(at) << Nmea("GPRMC,120000.000,A,3733.1234,N,12658.5678,E,31.500,90.0,210910,,,A") << "\n";
        file << Stamp(at + 5) << Nmea("GPGGA,120000.000,3733.1234,N,12658.5678,E,1,08,0.9,38.0,M,17.0,M,,") << "\n";
    }
    const std::string path = env->root.path().toStdString() + "/absolute.gps";
    std::ofstream(path) << file.str();
    LaidOutWindow w;
    w.dlg.m_bAbsTime = 1;
    w.dlg.GetGPS(QString::fromStdString(path.substr(0, path.size() - 4) + ".qvr"));
    auto frameAt = [&](uint64_t ms) {
        {
            std::lock_guard lock(w.dlg.m_pOvrWnd->m_csDraw);
            w.dlg.m_pOvrWnd->m_nFrameTimeMs = ms;
        }
        w.dlg.FindGPS();
    };
    frameAt(t0 + 600);
    EXPECT_EQ(w.dlg.m_nLastGgaShown, t0 + 105);
    EXPECT_EQ(ShownReadout(w.dlg), Digits(58, true, true));
    frameAt(t0 + 1600);
    EXPECT_EQ(w.dlg.m_nLastGgaShown, t0 + 1105);
    frameAt(t0 + 3000);  // 1.9 s after the last sample: still lit
    EXPECT_EQ(ShownReadout(w.dlg), Digits(58, true, true));
    frameAt(t0 + 3200);
    EXPECT_EQ(ShownReadout(w.dlg), Digits(58, false, true));
    EXPECT_EQ(w.dlg.m_nLastGgaShown, 0u);
    EXPECT_EQ(LabelText(w.dlg, 1100), "126");
}

// Online, every sample with a fix moves the map pane's pin, is written to
// "CarPos_S" and announced to the map program; a sample without one, or an
// offline viewer, leaves all three alone.
TEST(GpsReadout, OnlineSamplesWithAFixGoToTheMap)
{
    RecordingPage page;
    const QString data = env->root.path() + "/gpsdata";
    qputenv("XDG_DATA_HOME", data.toUtf8());
    int announced = 0;
    desktop::WindowEndpoint map(mapdata::kMapTitle);
    map.On(mapdata::kSndCarPos, 2, [&](const std::vector<long>&) { ++announced; });
    ASSERT_TRUE(map.Listen());

    const time_t start = 1285070400;
    const std::string rmc = Nmea("GPRMC,120000.000,A,3728.1234,N,12701.5678,E,31.500,90.0,210910,,,A");
    // A recording in the north-east, without a fix in its third second, and
    // one in the south-west.
    const std::string northEast = env->root.path().toStdString() + "/online.gps";
    std::ofstream(northEast) << Stamp(start * 1000ull) << rmc << "\n"
                             << Stamp(start * 1000ull + 5)
                             << Nmea("GPGGA,120000.000,3728.1234,N,12701.5678,E,1,08,0.9,38.0,M,17.0,M,,") << "\n"
                             << Stamp(start * 1000ull + 2000) << rmc << "\n"
                             << Stamp(start * 1000ull + 2005)
                             << Nmea("GPGGA,120002.000,3728.1234,N,12701.5678,E,0,08,0.9,38.0,M,17.0,M,,") << "\n";
    const std::string southWest = env->root.path().toStdString() + "/online_sw.gps";
    std::ofstream(southWest) << Stamp(start * 1000ull + 1000) << rmc << "\n"
                             << Stamp(start * 1000ull + 1005)
                             << Nmea("GPGGA,120001.000,3728.1234,S,12701.5678,W,1,08,0.9,38.0,M,17.0,M,,") << "\n";
    LaidOutWindow w;
    auto open = [&](const std::string& gps) {
        w.dlg.GetGPS(QString::fromStdString(gps.substr(0, gps.size() - 4) + ".qvr"));
    };
    w.dlg.m_bAbsTime = 0;
    w.dlg.m_pOvrWnd->m_tStart = start;
    w.dlg.m_WebPage.SetDocument(&page);
    open(northEast);
    auto load = [](const char* key) { return mapdata::Load("CarPos_S", key).toStdString(); };

    w.dlg.m_bOnline = 1;
    w.dlg.CallGPSFunction2(500);
    EXPECT_EQ(page.calls, QStringList({"setpin(37.468723,127.026130)"}));
    const std::pair<const char*, const char*> written[] = {
        {"S1", "37.468723"}, {"S2", "127.026130"}, {"Speed", "058"}, {"Tx1", "37"}, {"Tx2", "28"},
        {"Tx3", "7.4040 N"}, {"Tx4", "127"},       {"Tx5", "01"},     {"Tx6", "34.0680 E"}};
    for (const auto& [key, value] : written)
        EXPECT_EQ(load(key), value) << key;
    ASSERT_TRUE(WaitUntil([&] { return announced == 1; }));

    open(southWest);
    w.dlg.CallGPSFunction2(1500);  // south and west are negative
    EXPECT_EQ(page.calls.last(), "setpin(-37.468723,-127.026130)");
    EXPECT_EQ(load("Tx6"), "34.0680 W");
    ASSERT_TRUE(WaitUntil([&] { return announced == 2; }));

    open(northEast);
    w.dlg.CallGPSFunction2(2500);  // no fix: the map keeps the last position
    w.dlg.m_bOnline = 0;
    w.dlg.CallGPSFunction2(500);
    PumpMessages(50);
    EXPECT_EQ(page.calls.size(), 2);
    EXPECT_EQ(load("S1"), "-37.468723");
    EXPECT_EQ(announced, 2);
    EXPECT_EQ(LabelText(w.dlg, 1102), "34.0680 E");  // the readout itself still follows

    // The map button tells the map window it shows the file list and, the
    // car having a position, the car: a map program started anew knows
    // neither.
    int listsTold = 0;
    map.On(mapdata::kSndSelectPos, 2, [&](const std::vector<long>&) { ++listsTold; });
    map.On(desktop::kShowCommand, 1, [](const std::vector<long>&) {});
    map.On(desktop::kRestoreCommand, 0, [](const std::vector<long>&) {});
    map.On(desktop::kPlaceCommand, 4, [](const std::vector<long>&) {});
    w.dlg.m_bOnline = 1;
    w.dlg.OnButtonTarvo();
    ASSERT_TRUE(WaitUntil([&] { return listsTold == 1 && announced == 3; }));
    qunsetenv("XDG_DATA_HOME");
}

// The drives every window is checked with, played with absolute times, one
// frame after each GGA line: the fixes the track keeps (the same the map
// window draws) show as positions and, online, go to the map, across 180
// degrees, the equator and the zero meridian and after long gaps alike; bad
// fixes and samples without a fix show the no-fix readout and leave the map
// alone. The readout is the same in every locale (online in C only: the
// exchange file's texts in every locale are checked on their own).
TEST(GpsReadout, TheDrivesShowTheFixesOfTheirTrackInEveryLocale)
{
    qputenv("XDG_DATA_HOME", (env->root.path() + "/drivedata").toUtf8());
    const std::string path = env->root.path().toStdString() + "/drive.gps";
    std::vector<QStringList> shownInC;
    for (const char* locale : kTestLocales) {
        const LocaleScope scope(locale);
        if (!scope.ok())
            continue;
        const bool online = shownInC.empty();
        std::vector<QStringList> shown;
        for (const TrackDrive& drive : TrackDrives()) {
            SCOPED_TRACE(std::string(locale) + ": " + drive.what);
            std::ofstream(path) << drive.File();
            LaidOutWindow w;
            RecordingPage page;
            w.dlg.m_bAbsTime = 1;
            w.dlg.m_bOnline = online;
            w.dlg.m_WebPage.SetDocument(&page);
            w.dlg.GetGPS(QString::fromStdString(path.substr(0, path.size() - 4) + ".qvr"));
            shown.emplace_back();
            for (size_t i = 0; i < drive.lines.size(); ++i) {
                {
                    std::lock_guard lock(w.dlg.m_pOvrWnd->m_csDraw);
                    w.dlg.m_pOvrWnd->m_nFrameTimeMs = drive.lines[i].stamp + 1;
                }
                const qsizetype calls = page.calls.size();
                w.dlg.FindGPS();
                const bool kept = std::binary_search(drive.kept.begin(), drive.kept.end(), i);
                const int lamp = ShownImage(w.dlg, QPoint(757, 210), {10, 11});
                EXPECT_EQ(lamp, kept ? 11 : 10) << i;
                QStringList texts{QString::number(lamp)};
                for (int id = 1097; id <= 1102; ++id)
                    texts << LabelText(w.dlg, id);
                shown.back() << texts.join(" ");
                if (!online)
                    continue;
                const QString pin = QString::fromStdString("setpin(" + drive.lines[i].lat + "," + drive.lines[i].lon + ")");
                EXPECT_EQ(page.calls.mid(calls), kept ? QStringList{pin} : QStringList{}) << i;
                if (kept) {
                    EXPECT_EQ(mapdata::Load("CarPos_S", "S2").toStdString(), drive.lines[i].lon) << i;
                }
            }
        }
        if (online)
            shownInC = shown;
        else
            EXPECT_EQ(shown, shownInC);
    }
    qunsetenv("XDG_DATA_HOME");
}

// Online, the readout shows the unit stored last, also when the map
// window's unit button stored it.
TEST(GpsReadout, OnlineTheReadoutFollowsTheStoredUnit)
{
    LaidOutWindow w;
    w.dlg.m_bOnline = 1;
    int second = 0;
    for (bool kmh : {false, true, false}) {
        SaveSpeedUnit(kmh);
        w.dlg.CallGPSFunction2(1000 * second++);  // no samples: the no-fix readout
        EXPECT_EQ(ShownReadout(w.dlg).unit, kmh ? 12 : 13);
    }
    QSettings(QSettings::IniFormat, QSettings::UserScope, "DORQA", "RK").remove("CONFIG/NSPEED");
}

// Online, the main window starts with the zero readout in the unit the user
// chose last; with no choice stored it shows km/h, like the offline viewer,
// which always starts in km/h.
TEST(GpsReadout, OnlineStartDrawsTheZeroReadoutInTheStoredUnit)
{
    QSettings(QSettings::IniFormat, QSettings::UserScope, "DORQA", "RK").remove("CONFIG/NSPEED");
    struct Start {
        bool online;
        bool kmh;
        const char* picture;
    };
    const Start starts[] = {{true, true, "start_readout_kmh.png"}, {true, false, "start_readout_mph.png"},
                            {false, true, nullptr}};
    for (const Start& start : starts) {
        SCOPED_TRACE(start.online ? (start.kmh ? "online, first start" : "online, after the unit button") : "offline");
        qputenv("DESKTOP_ONLINE", start.online ? "1" : "0");
        RunMainWindow([&](CRavelkinDlg& dlg) {
            EXPECT_EQ(bool(dlg.m_bOnline), start.online);
            EXPECT_EQ(bool(dlg.m_bKmh), start.kmh);
            if (start.picture) {
                EXPECT_EQ(ShownReadout(dlg), Digits(0, false, start.kmh));
                EXPECT_EQ(LabelText(dlg, 1099), "0N");
                PumpMessages(50);
                const QImage screen =
                    dlg.windowHandle()->screen()->grabWindow(dlg.winId()).toImage().copy(736, 170, 290, 80);
                QDir().mkpath(QString(BIN_DIR) + "/../test-output");
                EXPECT_TRUE(screen.save(QString(BIN_DIR) + "/../test-output/" + start.picture));
            }
            if (start.kmh && start.online)
                Click(dlg.GetDlgItem(1055));
            dlg.SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
            EXPECT_TRUE(WaitUntil([&] { return !dlg.IsModalRunning(); }, 6000));
        });
    }
    qputenv("DESKTOP_ONLINE", "0");
}

// ---- G-sensor graph -----------------------------------------------------------------

TEST(GSensorGraph, PointsScrollAndFollowThePlayPosition)
{
    const std::pair<int, int> rows[] = {{0, 45}, {250, 7}, {-250, 84}, {100, 30}};
    for (const auto& [value, y] : rows)
        EXPECT_EQ(CTransparentGraph::PointY(value), y) << value;

    LaidOutWindow w;
    CTransparentGraph& graph = *w.dlg.m_Graph;
    graph.AddSample(400, -1000, 0);  // beyond the range: at the edges
    EXPECT_EQ(graph.m_nX[0], 7);
    EXPECT_EQ(graph.m_nY[0], 84);
    EXPECT_EQ(graph.m_nZ[0], 45);
    graph.ResetData();
    for (int i = 0; i < 114; ++i)
        graph.AddSample(i % 2 ? 250 : 0, 0, 0);
    EXPECT_EQ(graph.m_nX[113], 7);
    EXPECT_EQ(graph.m_nX[0], 45);
    graph.AddSample(-250, 0, 0);  // the 115th scrolls every point one place
    EXPECT_EQ(graph.m_nX[0], 7);
    EXPECT_EQ(graph.m_nX[113], 84);
    graph.ResetData();
    EXPECT_EQ(graph.m_bValid[0], 0);

    // One sample each 100 ms for 20 s; a jump of 10 s draws only the
    // samples of the last 1.8 s before the new position.
    w.dlg.m_arr3GData.clear();
    for (int t = 0; t < 20000; t += 100)
        w.dlg.m_arr3GData.append(QString("%1_%2_0_0_").arg(t).arg(t / 100));
    auto showAt = [&](int pos) {
        std::lock_guard lock(w.dlg.m_pOvrWnd->m_csDraw);
        w.dlg.m_pOvrWnd->m_nPlayPosMs = pos;
    };
    w.dlg.m_nLast3gMs = 0;
    showAt(1000);
    w.dlg.Find3gf();
    EXPECT_EQ(std::count(graph.m_bValid, graph.m_bValid + 114, 1), 10);
    graph.ResetData();
    showAt(11000);
    w.dlg.Find3gf();
    EXPECT_EQ(std::count(graph.m_bValid, graph.m_bValid + 114, 1), 18);
    EXPECT_EQ(w.dlg.m_strLast3G, "10900_109_0_0_");
    showAt(5000);  // backwards: nothing until the next frame
    w.dlg.Find3gf();
    EXPECT_EQ(std::count(graph.m_bValid, graph.m_bValid + 114, 1), 18);
}

// ---- Snapshot files -----------------------------------------------------------------

QImage Pattern(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB888);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixelColor(x, y, QColor(x % 256, y % 256, (x * y) % 256));
    return image;
}

// Runs body with files limited to `bytes`; a write beyond fails (EFBIG).
template <class F>
auto WithFileSizeLimit(rlim_t bytes, F body)
{
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit limited = old;
    limited.rlim_cur = bytes;
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &limited);
    auto result = body();
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    return result;
}

TEST(SnapshotFiles, BmpRowsArePaddedAndJpegDecodes)
{
    const std::string folder = env->root.path().toStdString() + "/snapshots";
    fs::create_directories(folder);
    for (int width : {640, 322}) {
        SCOPED_TRACE(width);
        const QImage picture = Pattern(width, 500);
        const QString bmp = QString::fromStdString(folder + "/p.bmp");
        ASSERT_EQ(WriteBmpFile(bmp, picture), SnapshotResult::Ok);
        const std::vector<uint8_t> bytes = ReadBytes(bmp.toStdString());
        const size_t stride = (size_t(width) * 3 + 3) & ~size_t(3);
        ASSERT_EQ(bytes.size(), 54 + stride * 500);
        EXPECT_EQ(GetUINT32LE(&bytes[2]), bytes.size());
        EXPECT_EQ(GetUINT32LE(&bytes[18]), uint32_t(width));
        EXPECT_EQ(GetUINT32LE(&bytes[22]), 500u);
        EXPECT_EQ(GetUINT32LE(&bytes[34]), stride * 500);
        // The last row of the file is the picture's top row, blue first.
        const uint8_t* top = &bytes[54 + stride * 499];
        const QColor c = picture.pixelColor(width - 1, 0);
        EXPECT_EQ(top[(width - 1) * 3], c.blue());
        EXPECT_EQ(top[(width - 1) * 3 + 2], c.red());
        EXPECT_EQ(QImage(bmp).convertToFormat(QImage::Format_RGB888), picture);

        const QString jpeg = QString::fromStdString(folder + "/p.jpg");
        ASSERT_EQ(WriteJpegFile(jpeg, picture), SnapshotResult::Ok);
        const QImage decoded(jpeg, "JPG");
        EXPECT_EQ(decoded.size(), picture.size());
    }
    EXPECT_EQ(fs::file_size(folder + "/p.bmp"), 54u + 968u * 500);  // 322 x 3 = 966, padded to 968

    // Failures leave no file behind.
    const QImage picture = Pattern(640, 500);
    EXPECT_EQ(WriteBmpFile(QString::fromStdString(folder + "/missing/p.bmp"), picture), SnapshotResult::CannotCreate);
    EXPECT_EQ(WriteJpegFile(QString::fromStdString(folder + "/missing/p.jpg"), picture), SnapshotResult::CannotCreate);
    for (const char* name : {"/full.bmp", "/full.jpg"}) {
        const QString path = QString::fromStdString(folder + name);
        const SnapshotResult result = WithFileSizeLimit(20000, [&] {
            return path.endsWith("bmp") ? WriteBmpFile(path, picture) : WriteJpegFile(path, picture);
        });
        EXPECT_EQ(result, SnapshotResult::DataFailed) << name;
        EXPECT_FALSE(fs::exists(folder + name)) << name;
    }
    // A device chosen as the target fails and stays (a node of our own
    // standing for /dev/full, where the machine allows making one).
    const std::string device = folder + "/full";
    if (mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 7)) == 0) {
        EXPECT_EQ(WriteBmpFile(QString::fromStdString(device), picture), SnapshotResult::DataFailed);
        EXPECT_TRUE(fs::is_character_file(device));
    }
}

// ---- The viewer on a simulated drive ---------------------------------------------------

void Click(CRavelkinDlg& dlg, int id)
{
    dlg.SendMessage(WM_COMMAND, MAKEWPARAM(unsigned(id), BN_CLICKED), 0);
}

int RowOf(CRavelkinDlg& dlg, const QString& suffix)
{
    for (int row = 0; row < dlg.m_List->GetItemCount(); ++row)
        if (dlg.m_List->GetItemText(row, 2).endsWith(suffix))
            return row;
    return -1;
}

// Waits for the listing, then marks the first row whose name ends in suffix.
int MarkRow(CRavelkinDlg& dlg, const QString& suffix)
{
    EXPECT_TRUE(WaitUntil([&] { return !dlg.HasTimer(101) && !dlg.m_bDuraBusy; }));
    const int row = RowOf(dlg, suffix);
    dlg.m_List->SetSelectionMark(row);
    return row;
}

struct G3Record {
    int64_t t;
    int x, y, z;
};

std::vector<G3Record> ReadG3(const std::string& path)
{
    const std::vector<uint8_t> bytes = ReadBytes(path);
    std::vector<G3Record> records;
    for (size_t at = 0; at + 10 <= bytes.size(); at += 10)
        records.push_back({GetUINT32(&bytes[at]), GetINT16(&bytes[at + 4]), GetINT16(&bytes[at + 6]),
                           GetINT16(&bytes[at + 8])});
    return records;
}

bool SamePoint(const CTransparentGraph& graph, int i, const G3Record& r)
{
    return graph.m_nX[i] == CTransparentGraph::PointY(std::clamp(r.x, -250, 250)) &&
           graph.m_nY[i] == CTransparentGraph::PointY(std::clamp(r.y, -250, 250)) &&
           graph.m_nZ[i] == CTransparentGraph::PointY(std::clamp(r.z, -250, 250));
}

// The graph's points are records stamped before the last frame's position,
// in file order, the newest of them last (a machine too slow for every
// frame leaves out what fell before a jump); returns how many it holds.
int ExpectGraphFollowsTheRecords(const CRavelkinDlg& dlg, const std::vector<G3Record>& records)
{
    const CTransparentGraph& graph = *dlg.m_Graph;
    const int points = int(std::count(graph.m_bValid, graph.m_bValid + 114, 1));
    std::vector<G3Record> before;
    std::copy_if(records.begin(), records.end(), std::back_inserter(before),
                 [&](const G3Record& r) { return r.t < dlg.m_nLast3gMs; });
    if (points == 0 || before.empty())
        return points;
    EXPECT_TRUE(SamePoint(graph, points - 1, before.back()));
    size_t r = before.size();
    for (int i = points - 1; i >= 0; --i) {
        while (r > 0 && !SamePoint(graph, i, before[r - 1]))
            --r;
        if (r == 0) {
            ADD_FAILURE() << "point " << i << " of " << points << " is no record before " << dlg.m_nLast3gMs << " ms";
            break;
        }
        --r;
    }
    return points;
}

struct GgaSample {
    uint64_t stamp;
    QStringList fields;
};

// The GGA samples of a ".gps" file and the RMC speed of the drive.
std::vector<GgaSample> ReadGga(const std::string& path, double* knots)
{
    std::ifstream in(path);
    std::vector<GgaSample> samples;
    for (std::string line; std::getline(in, line);) {
        if (line.size() < 22)
            continue;
        const QStringList fields = QString::fromStdString(line.substr(15)).split(',');
        if (line.compare(15, 6, "$GPGGA") == 0)
            samples.push_back({std::stoull(line.substr(1, 13)), fields});
        else if (line.compare(15, 6, "$GPRMC") == 0 && fields.size() > 7 && fields[7].toDouble() > 0)
            *knots = fields[7].toDouble();
    }
    return samples;
}

// The frame the engine has on screen.
std::vector<uint8_t> EngineFrame(CRavelkinDlg& dlg)
{
    std::vector<uint8_t> frame(640 * 480 * 3 / 2);
    uint64_t time = 0;
    EXPECT_EQ(QVRMME_URLCaptureVideoFrame(static_cast<QVRMME_CTX*>(dlg.m_hMME), dlg.m_nURLHandle,
                                          dlg.m_URLInfo.pStream[0]->streamId, frame.data(), uint32_t(frame.size()),
                                          &time),
              0u);
    return frame;
}

// The 24-bit bottom-up rows yuv2rgb_24 makes of a frame, as a BMP holds them.
std::vector<uint8_t> BmpRowsOf(const std::vector<uint8_t>& frame, bool rotated)
{
    std::vector<uint8_t> bgr(640 * 480 * 3);
    const uint8_t* u = frame.data() + 640 * 480;
    yuv2rgb_24(frame.data(), 640, u, u + 640 * 480 / 4, 320, bgr.data(), 640, 480);
    std::vector<uint8_t> rows(bgr.size());
    for (int r = 0; r < 480; ++r)
        for (int x = 0; x < 640; ++x) {
            // BMP row r is picture row 479 - r; turned, pixel (x, y) is (639 - x, 479 - y).
            const int y = 479 - r, sx = rotated ? 639 - x : x, sy = rotated ? 479 - y : y;
            std::memcpy(&rows[size_t(r * 640 + x) * 3], &bgr[size_t(sy * 640 + sx) * 3], 3);
        }
    return rows;
}

QImage ScreenPictureOf(const std::vector<uint8_t>& frame)
{
    QImage image(640, 480, QImage::Format_RGB32);
    std::vector<uint8_t> rgb(640 * 480 * 4);
    const uint8_t* u = frame.data() + 640 * 480;
    yuv2rgb_32(frame.data(), 640, u, u + 640 * 480 / 4, 320, rgb.data(), 640, 480);
    for (int y = 0; y < 480; ++y)
        std::memcpy(image.scanLine(y), rgb.data() + y * 640 * 4, 640 * 4);
    return image;
}

// Rows below the video window's texts.
bool SameBelowTexts(const QImage& a, const QImage& b)
{
    return a.copy(0, 30, 640, 450) == b.copy(0, 30, 640, 450);
}

// Clicks an option button once the still picture asked for last is shown.
void Toggle(CRavelkinDlg& dlg, int id)
{
    ASSERT_TRUE(WaitUntil([&] { return !dlg.m_bCurFrameBusy; }));
    Click(dlg, id);
}

bool WaitPaused(CRavelkinDlg& dlg)
{
    return WaitUntil([&] { return (dlg.m_bPaused || dlg.m_bSeekPaused) && dlg.m_bSeekEnable; });
}

double MeanDifference(const QImage& a, const QImage& b)
{
    double sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
            sum += std::abs(p.red() - q.red()) + std::abs(p.green() - q.green()) + std::abs(p.blue() - q.blue());
        }
    return sum / (3.0 * a.width() * a.height());
}

// Answers the next print dialog as a user without a printer would: the PDF
// file among the printers (the one chosen already when no printer is
// installed), its name typed, Print pressed. The page's printable and
// whole rectangles (points) are read back as the dialog leaves them.
void AnswerPrintDialogWithPdf(const QString& pdf, QRectF* printable, QRectF* paper)
{
    auto* poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, [=] {
        auto* dialog = qobject_cast<QPrintDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        poll->stop();
        poll->deleteLater();
        auto* printers = dialog->findChild<QComboBox*>("printers");
        auto* file = dialog->findChild<QLineEdit*>("filename");
        auto* buttons = dialog->findChild<QDialogButtonBox*>();
        if (!printers || !file || !buttons) {
            ADD_FAILURE() << "the print dialog lacks its printer list, file name or buttons";
            dialog->reject();
            return;
        }
        const int pdfEntry = printers->findText("PDF", Qt::MatchContains);
        EXPECT_GE(pdfEntry, 0) << "a PDF file is offered";
        if (QPrinterInfo::availablePrinters().isEmpty()) {
            EXPECT_EQ(printers->currentIndex(), pdfEntry) << "without a printer the PDF file is the choice";
        }
        printers->setCurrentIndex(pdfEntry);
        // The name the print job goes by, and on X11 the file it offers.
        EXPECT_EQ(dialog->printer()->docName(), "QuorvaneImage");
        file->setText(pdf);
        buttons->button(QDialogButtonBox::Ok)->click();
        *printable = dialog->printer()->pageRect(QPrinter::Point);
        *paper = dialog->printer()->paperRect(QPrinter::Point);
    });
    poll->start(20);
}

TEST(ViewerOnADrive, GraphAndGpsFollowTheKnockingDriveThroughPlayAndSeek)
{
    const std::string& card = env->Card();
    desktop::SetRemovableDrivesForTest({card});
    std::vector<G3Record> g3;
    std::vector<GgaSample> gga;
    double knots = 0;
    int64_t knockAt = -1;

    RunMainWindow([&](CRavelkinDlg& dlg) {
        ASSERT_TRUE(WaitUntil([&] { return !dlg.HasTimer(101) && !dlg.m_bDuraBusy; }));
        // The recording whose G-sensor file holds the knock (the event
        // recording; a slow machine may leave it at the end of the one before).
        int row = -1;
        std::string names;
        for (int r = dlg.m_List->GetItemCount() - 1; r >= 0 && knockAt < 0; --r) {
            const QString name = dlg.m_List->GetItemText(r, 2);
            names += name.toStdString() + " ";
            row = r;
            g3 = ReadG3(dlg.GetFullPath(name).chopped(4).toStdString() + ".3gf");
            for (const G3Record& record : g3)
                if (record.x == 1200 && record.y == -900 && knockAt < 0)
                    knockAt = record.t;
        }
        ASSERT_GE(knockAt, 0) << names;
        const std::string stem = dlg.GetFullPath(dlg.m_List->GetItemText(row, 2)).chopped(4).toStdString();
        gga = ReadGga(stem + ".gps", &knots);
        ASSERT_FALSE(gga.empty());
        const int kmh = int(knots * 1.852);

        dlg.m_List->SetSelectionMark(row);
        dlg.SendMessage(WM_NOTIFY, MAKEWPARAM(1018, NM_DBLCLK), row);
        ASSERT_TRUE(WaitUntil([&] { return dlg.m_pOvrWnd->PlayPosMs() > knockAt + 1500 && dlg.m_bSeekEnable; }));
        QDir().mkpath(QString(BIN_DIR) + "/../test-output");
        EXPECT_TRUE(dlg.grab().save(QString(BIN_DIR) + "/../test-output/readouts_playing_en.png"));
        Click(dlg, 1005);
        ASSERT_TRUE(WaitPaused(dlg));

        // The graph follows the frames shown.
        EXPECT_GE(ExpectGraphFollowsTheRecords(dlg, g3), 3);

        // Frames every 33 ms from 1 s before the knock to 1 s after: the
        // graph holds exactly the records of that time, the knock a spike
        // at the top (x) and the bottom (y).
        const CTransparentGraph& graph = *dlg.m_Graph;
        dlg.m_Graph->ResetData();
        const int from = int(knockAt) - 1000, to = int(knockAt) + 1000;
        dlg.m_nLast3gMs = from;
        int pos = from;
        for (; pos < to; pos += 33) {
            {
                std::lock_guard lock(dlg.m_pOvrWnd->m_csDraw);
                dlg.m_pOvrWnd->m_nPlayPosMs = pos;
            }
            dlg.Find3gf();
        }
        std::vector<G3Record> shown;
        std::copy_if(g3.begin(), g3.end(), std::back_inserter(shown),
                     [&](const G3Record& r) { return r.t >= from && r.t < pos - 33; });
        ASSERT_EQ(std::count(graph.m_bValid, graph.m_bValid + 114, 1), long(shown.size()));
        int spike = -1;
        for (size_t i = 0; i < shown.size(); ++i) {
            EXPECT_TRUE(SamePoint(graph, int(i), shown[i])) << i;
            if (shown[i].t == knockAt)
                spike = int(i);
        }
        ASSERT_GE(spike, 0);
        EXPECT_EQ(graph.m_nX[spike], 7);
        EXPECT_EQ(graph.m_nY[spike], 84);
        // On screen the y curve drops to the bottom edge there (the z curve
        // of gravity runs along the top, over the x spike).
        const QImage picture = dlg.m_Graph->grab().toImage();
        EXPECT_EQ(picture.pixelColor(2 * spike, 84), graph.m_crY);
        EXPECT_NE(picture.pixelColor(2 * spike, 45), graph.m_crY);

        // The readout: the drive's speed with its fix, in km/h; the
        // position of the last GGA sample before the frame.
        EXPECT_EQ(ShownReadout(dlg), Digits(kmh, true, true));
        const uint64_t shownAt = dlg.m_nLastGgaShown;
        const auto sample = std::find_if(gga.begin(), gga.end(), [&](const GgaSample& s) { return s.stamp == shownAt; });
        ASSERT_NE(sample, gga.end());
        EXPECT_EQ(LabelText(dlg, 1100), sample->fields[4].chopped(7));
        EXPECT_EQ(LabelText(dlg, 1101), sample->fields[4].right(7).left(2));

        // mph from the next sample on.
        Click(dlg, 1055);
        EXPECT_EQ(ShownReadout(dlg).unit, 13);
        Click(dlg, 1005);
        ASSERT_TRUE(WaitUntil([&] { return dlg.m_nLastGgaShown > shownAt + 1000 && dlg.m_bSeekEnable; }));
        EXPECT_EQ(ShownReadout(dlg), Digits(int(kmh * 0.621371), true, false));
        Click(dlg, 1055);

        // A seek back to second 1 while playing: the readout shows the
        // samples before the new frames and the graph starts again there.
        const QString lonBefore = LabelText(dlg, 1102);
        dlg.Item<CBitmapSlider>(1019)->SetPos(1);
        dlg.SendMessage(WM_BITMAPSLIDER_MOVED, 1019, 1);
        ASSERT_TRUE(WaitUntil([&] { return !dlg.m_bPlayEnd && dlg.m_bSeekEnable; }));
        ASSERT_TRUE(WaitUntil([&] { return dlg.m_nLastGgaShown != 0 && dlg.m_nLastGgaShown < shownAt; }));
        Click(dlg, 1005);
        ASSERT_TRUE(WaitPaused(dlg));
        ASSERT_TRUE(WaitUntil([&] { return !dlg.HasTimer(CRavelkinDlg::kTimerGps); }));
        EXPECT_NE(LabelText(dlg, 1102), lonBefore);
        const uint64_t frameTime = dlg.m_pOvrWnd->FrameTimeMs();
        const auto before = std::find_if(gga.rbegin(), gga.rend(), [&](const GgaSample& s) { return s.stamp < frameTime; });
        ASSERT_NE(before, gga.rend());
        EXPECT_EQ(dlg.m_nLastGgaShown, before->stamp);
        ExpectGraphFollowsTheRecords(dlg, g3);
        if (dlg.m_nLast3gMs < knockAt) {
            EXPECT_EQ(std::count(graph.m_nX, graph.m_nX + 114, 7), 0);  // the knock lies ahead
        }

        dlg.SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
        EXPECT_TRUE(WaitUntil([&] { return !dlg.IsModalRunning(); }, 6000));
    });
    desktop::ClearRemovableDrivesForTest();
}

// What the window shows on the screen, as its last repaints left it (not
// a fresh rendering of the whole window).
QImage OnScreen(CRavelkinDlg& dlg)
{
    PumpMessages(50);
    return dlg.windowHandle()->screen()->grabWindow(dlg.winId()).toImage().convertToFormat(QImage::Format_RGB32);
}

// The GPS box of both languages, offline and online, while the drive's
// first recording plays: on the screen the lamp, the three digits and the
// unit are whole, and every pixel of the box's caption stands as the skin
// drew it, covered by no readout image or text.
TEST(ViewerOnADrive, GpsBoxCaptionLampDigitsAndUnitAreAllReadableWhilePlaying)
{
    const std::string& card = env->Card();
    desktop::SetRemovableDrivesForTest({card});
    qputenv("XDG_DATA_HOME", (env->root.path() + "/gpsbox-data").toUtf8());
    struct Edition {
        int language;
        bool online;
        const char* picture;
    };
    const Edition editions[] = {{2, false, "gps_box_en_offline.png"}, {2, true, "gps_box_en_online.png"},
                                {1, false, "gps_box_ko_offline.png"}, {1, true, "gps_box_ko_online.png"}};
    for (const Edition& edition : editions) {
        SCOPED_TRACE(edition.picture);
        nLANGUAGE = edition.language;
        theApp.LoadImages();
        qputenv("DESKTOP_ONLINE", edition.online ? "1" : "0");
        RunMainWindow([&](CRavelkinDlg& dlg) {
            EXPECT_EQ(bool(dlg.m_bOnline), edition.online);
            const int row = MarkRow(dlg, "_N.qvr");
            double knots = 0;
            ReadGga(dlg.GetFullPath(dlg.m_List->GetItemText(row, 2)).chopped(4).toStdString() + ".gps", &knots);
            dlg.SendMessage(WM_NOTIFY, MAKEWPARAM(1018, NM_DBLCLK), row);
            ASSERT_TRUE(WaitUntil([&] { return dlg.m_nLastGgaShown != 0 && dlg.m_bSeekEnable; }));
            EXPECT_EQ(ShownReadout(dlg), Digits(int(knots * 1.852), true, true));
            const QImage screen = OnScreen(dlg);
            QDir().mkpath(QString(BIN_DIR) + "/../test-output");
            EXPECT_TRUE(screen.copy(736, 70, 290, 180).save(QString(BIN_DIR) + "/../test-output/" + edition.picture));

            const QImage back = dlg.m_dcBack.toImage().convertToFormat(QImage::Format_RGB32);
            const QRect images[] = {{757, 210, 28, 23}, {803, 203, 18, 30}, {823, 203, 18, 30}, {843, 203, 18, 30},
                                    {862, 205, 21, 12}};
            for (const QRect& image : images)
                EXPECT_TRUE(screen.copy(image) == back.copy(image)) << "readout image at " << image.x();

            // The caption's pixels: the bright ones of the face between the
            // G-sensor graph and the list tabs.
            const QImage face = theApp.m_bmpMainBack.convertToFormat(QImage::Format_RGB32);
            int caption = 0, covered = 0;
            for (int y = 172; y < 241; ++y)
                for (int x = 744; x < 1018; ++x)
                    if (qGray(face.pixel(x, y)) > 90) {
                        ++caption;
                        covered += screen.pixel(x, y) != face.pixel(x, y);
                    }
            EXPECT_GT(caption, 30);
            EXPECT_EQ(covered, 0);

            dlg.SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
            EXPECT_TRUE(WaitUntil([&] { return !dlg.IsModalRunning(); }, 6000));
        });
    }
    nLANGUAGE = 2;
    theApp.LoadImages();
    qputenv("DESKTOP_ONLINE", "0");
    qunsetenv("XDG_DATA_HOME");
    desktop::ClearRemovableDrivesForTest();
}

TEST(ViewerOnADrive, StillPictureIsSavedPrintedAndTurnedAndOptionsPersist)
{
    const std::string& card = env->Card();
    desktop::SetRemovableDrivesForTest({card});
    const std::string out = env->root.path().toStdString() + "/out";
    fs::create_directories(out);
    QString answer;
    SetSaveFileDialogHook([&](const QString&, const QString&, QString* chosen) {
        *chosen = answer;
        return true;
    });
    int skinnedMessages = 0;
    auto nested = [&](CDialog&) {
        ++skinnedMessages;
        return IDOK;
    };

    RunMainWindow(
        [&](CRavelkinDlg& dlg) {
            const int row = MarkRow(dlg, "_E.qvr");
            // No still picture yet: the skinned box, no file.
            answer = QString::fromStdString(out + "/early.jpg");
            Click(dlg, 1026);
            EXPECT_EQ(skinnedMessages, 1);
            EXPECT_FALSE(fs::exists(out + "/early.jpg"));

            dlg.SendMessage(WM_NOTIFY, MAKEWPARAM(1018, NM_DBLCLK), row);
            ASSERT_TRUE(WaitUntil([&] { return dlg.m_pOvrWnd->PlayPosMs() > 2500 && dlg.m_bSeekEnable; }));
            Click(dlg, 1005);
            ASSERT_TRUE(WaitPaused(dlg));
            const std::vector<uint8_t> frame = EngineFrame(dlg);
            const QString when = CRavelkinDlg::RecordingTimeText(dlg.StillPictureTime());

            // BMP: 640 x 500, the picture exactly the engine's frame, the
            // time band black with white text.
            answer = QString::fromStdString(out + "/still.BMP");
            Click(dlg, 1026);
            const std::vector<uint8_t> bmp = ReadBytes(out + "/still.BMP");
            ASSERT_EQ(bmp.size(), 960054u);
            EXPECT_EQ(GetUINT32LE(&bmp[22]), 500u);
            const std::vector<uint8_t> rows = BmpRowsOf(frame, false);
            EXPECT_TRUE(std::equal(rows.begin(), rows.end(), bmp.begin() + 54));
            const std::vector<uint8_t> band(bmp.begin() + 54 + 480 * 1920, bmp.end());
            EXPECT_GT(std::count(band.begin(), band.end(), 255), 50);
            EXPECT_GT(std::count(band.begin(), band.end(), 0), long(band.size() * 3 / 4));

            // JPEG under any other name: decodes to the same picture within
            // the compression's error.
            answer = QString::fromStdString(out + "/still.pic");
            Click(dlg, 1026);
            const QImage jpeg(QString::fromStdString(out + "/still.pic"), "JPG");
            ASSERT_EQ(jpeg.size(), QSize(640, 500));
            const QImage fromBmp(QString::fromStdString(out + "/still.BMP"));
            EXPECT_LT(MeanDifference(jpeg.copy(0, 20, 640, 480), fromBmp.copy(0, 20, 640, 480)), 4.0);

            // Print on a machine without a printer: the print dialog offers
            // a PDF file, chosen as the user would. The picture lies at
            // (55, 150)-(695, 630) of the 750 x 1000 area centred on the
            // printable part of the page, the time above it.
            const QString pdf = QString::fromStdString(out + "/still.pdf");
            QRectF printable, paper;  // in points
            AnswerPrintDialogWithPdf(pdf, &printable, &paper);
            Click(dlg, 1024);
            int status = 0;
            const std::string rendered = out + "/page";
            RunCommand("pdftoppm -r 100 -png -singlefile '" + pdf.toStdString() + "' '" + rendered + "'", &status);
            ASSERT_EQ(status, 0);
            const QImage page = QImage(QString::fromStdString(rendered + ".png")).convertToFormat(QImage::Format_RGB32);
            ASSERT_FALSE(page.isNull());
            EXPECT_NEAR(page.width(), paper.width() * 100 / 72, 2);
            QDir().mkpath(QString(BIN_DIR) + "/../test-output");
            page.save(QString(BIN_DIR) + "/../test-output/readouts_printed_page.png");
            jpeg.save(QString(BIN_DIR) + "/../test-output/readouts_snapshot.png");
            const QRectF area(printable.topLeft() * 100 / 72, printable.size() * 100 / 72);
            const double scale = std::min(area.width() / 750.0, area.height() / 1000.0);
            const QPointF origin = area.topLeft() + QPointF(area.width() - 750 * scale, area.height() - 1000 * scale) / 2;
            auto toPage = [&](int lx, int ly) { return (origin + QPointF(lx, ly) * scale).toPoint(); };
            const QRect pictureOnPage(toPage(57, 152), toPage(693, 628));
            const QImage printed = page.copy(pictureOnPage).scaled(64, 48, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            const QImage expected = ScreenPictureOf(frame)
                                        .copy(QRect(QPoint(2, 2), QPoint(637, 477)))
                                        .scaled(64, 48, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            EXPECT_LT(MeanDifference(printed, expected), 12.0);
            const QImage timeBand = page.copy(QRect(toPage(55, 130), toPage(300, 149)));
            int dark = 0;
            for (int y = 0; y < timeBand.height(); ++y)
                for (int x = 0; x < timeBand.width(); ++x)
                    dark += qGray(timeBand.pixel(x, y)) < 100;
            EXPECT_GT(dark, 20);
            EXPECT_EQ(qGray(page.pixel(toPage(375, 50))), 255);  // the page outside stays white

            // Rotation: the video window and the snapshot turn by exactly 180 degrees.
            Toggle(dlg, 1047);
            EXPECT_TRUE(dlg.Item<CTrackLookButton>(1047)->GetCheckBut());
            ASSERT_TRUE(WaitUntil([&] {
                return SameBelowTexts(dlg.m_pOvrWnd->Screen(), ScreenPictureOf(frame).mirrored(true, true));
            }, 20000));
            answer = QString::fromStdString(out + "/turned.bmp");
            Click(dlg, 1026);
            const std::vector<uint8_t> turned = ReadBytes(out + "/turned.bmp");
            ASSERT_EQ(turned.size(), 960054u);
            const std::vector<uint8_t> turnedRows = BmpRowsOf(frame, true);
            EXPECT_TRUE(std::equal(turnedRows.begin(), turnedRows.end(), turned.begin() + 54));
            EXPECT_TRUE(std::equal(turned.begin() + 54 + 480 * 1920, turned.end(), bmp.begin() + 54 + 480 * 1920));
            Toggle(dlg, 1047);

            // Lens correction redraws the still picture corrected; the
            // date/time and overlay switches change their states.
            if (dlg.m_bLensChecked)
                Toggle(dlg, 1044);
            EXPECT_EQ(dlg.m_DisplayParam.rectify.load(), 0u);
            ASSERT_TRUE(WaitUntil([&] { return SameBelowTexts(dlg.m_pOvrWnd->Screen(), ScreenPictureOf(EngineFrame(dlg))); }, 20000));
            const QImage plain = dlg.m_pOvrWnd->Screen();
            Toggle(dlg, 1044);
            EXPECT_TRUE(dlg.m_bLensChecked);
            EXPECT_EQ(dlg.m_DisplayParam.rectify.load(), 1u);
            EXPECT_TRUE(WaitUntil([&] { return !SameBelowTexts(dlg.m_pOvrWnd->Screen(), plain); }, 20000));
            const int dateTime = dlg.m_bDateTime;
            Click(dlg, 1057);
            EXPECT_EQ(dlg.m_pOvrWnd->m_bShowDateTime.load(), !dateTime);
            Click(dlg, 1052);
            EXPECT_TRUE(dlg.m_bOverlayOption);
            EXPECT_EQ(when, CRavelkinDlg::RecordingTimeText(dlg.StillPictureTime()));

            dlg.SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
            EXPECT_TRUE(WaitUntil([&] { return !dlg.IsModalRunning(); }, 6000));
        },
        nested);

    // A new start takes the stored options; rotation starts off.
    RunMainWindow([&](CRavelkinDlg& dlg) {
        EXPECT_TRUE(dlg.m_bLensChecked);
        EXPECT_TRUE(dlg.m_bOverlayOption);
        EXPECT_TRUE(dlg.Item<CTrackLookButton>(1052)->GetCheckBut());
        EXPECT_TRUE(dlg.Item<CTrackLookButton>(1044)->GetCheckBut());
        EXPECT_EQ(dlg.Item<CTrackLookButton>(1057)->GetCheckBut(), dlg.m_bDateTime);
        EXPECT_FALSE(dlg.Item<CTrackLookButton>(1047)->GetCheckBut());
        EXPECT_FALSE(dlg.m_bRotate180);
        ASSERT_TRUE(WaitUntil([&] { return !dlg.HasTimer(101) && !dlg.m_bDuraBusy; }));
        dlg.SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
        EXPECT_TRUE(WaitUntil([&] { return !dlg.IsModalRunning(); }, 6000));
    });
    SetSaveFileDialogHook(nullptr);
    desktop::ClearRemovableDrivesForTest();
}

TEST(Export, Mp4IsCopiedUnchangedFailuresLeaveNoFileAndTheVersionBoxReadsTheCard)
{
    const std::string card = env->root.path().toStdString() + "/export-card";
    fs::create_directories(card + "/Quorvane/Config");
    std::ofstream(card + "/Quorvane/Config/version.bin") << "3.010\r\n3.010G\r\n";
    fs::create_directories(card + "/Quorvane/Record");
    std::string content(300000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = char(i * 131 % 251);
    std::ofstream(card + "/Quorvane/Record/20100921_153000_N.mp4", std::ios::binary) << content;
    fs::path driven;
    for (const auto& entry : fs::directory_iterator(env->Card() + "/Quorvane/Record"))
        if (entry.path().extension() == ".qvr")
            driven = entry.path();
    fs::copy_file(driven, card + "/Quorvane/Record/20100921_154000_N.qvr");
    desktop::SetRemovableDrivesForTest({card});
    const std::string out = env->root.path().toStdString() + "/exported";
    fs::create_directories(out);

    QString proposed, filter, answer;
    SetSaveFileDialogHook([&](const QString& p, const QString& f, QString* chosen) {
        proposed = p;
        filter = f;
        *chosen = answer;
        return true;
    });
    std::vector<QString> messages;
    SetMessageBoxHook([&](const QString& text) {
        messages.push_back(text);
        return IDOK;
    });
    QString progressResult, version;
    auto nested = [&](CDialog& d) {
        if (auto* info = dynamic_cast<CInfoDlg*>(&d))
            version = info->m_strFirmwareVer;
        auto* progress = dynamic_cast<CSnapShotDlg*>(&d);
        if (progress)
            WaitUntil([&] { return progress->IsCloseEnabled() && progress->m_pMainDlg->m_bExportDone; }, 60000);
        progressResult = progress ? progress->ResultText() : QString();
        return IDOK;
    };

    RunMainWindow(
        [&](CRavelkinDlg& dlg) {
            MarkRow(dlg, ".mp4");
            answer = QString::fromStdString(out + "/copy.mp4");
            Click(dlg, 1025);
            EXPECT_EQ(proposed, "20100921_153000_N");
            EXPECT_TRUE(filter.startsWith("MP4 file (*.mp4)|*.mp4|"));
            EXPECT_EQ(ReadBytes(out + "/copy.mp4"), std::vector<uint8_t>(content.begin(), content.end()));
            EXPECT_TRUE(messages.empty());
            EXPECT_TRUE(progressResult.isEmpty());

            answer = QString::fromStdString(out + "/missing/copy.mp4");
            Click(dlg, 1025);
            EXPECT_EQ(messages, std::vector<QString>{"MP4 Export Failed!!"});
            EXPECT_FALSE(fs::exists(out + "/missing"));

            // A QVR recording the engine cannot export: refused at once, or
            // the progress box tells the failure; no file either way.
            messages.clear();
            MarkRow(dlg, ".qvr");
            answer = QString::fromStdString(out + "/missing/export.avi");
            Click(dlg, 1025);
            EXPECT_EQ(proposed, "20100921_154000_N");
            EXPECT_TRUE(filter.startsWith("AVI file(*.avi)|*.avi|"));
            EXPECT_TRUE(messages == std::vector<QString>{"Avi Export Failed!!"} ||
                        progressResult == CRavelkinDlg::ExportFailedText())
                << progressResult.toStdString();
            EXPECT_FALSE(fs::exists(out + "/missing/export.avi"));

            // The version box shows the card's first ten version bytes.
            Click(dlg, 1022);
            EXPECT_EQ(version, "3.010\r\n3.0");

            dlg.SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
            EXPECT_TRUE(WaitUntil([&] { return !dlg.IsModalRunning(); }, 6000));
        },
        nested);
    SetMessageBoxHook(nullptr);
    SetSaveFileDialogHook(nullptr);
    desktop::ClearRemovableDrivesForTest();
}

TEST(Export, QvrRecordingBecomesAnAviThroughTheProgressBox)
{
    const std::string& card = env->Card();
    desktop::SetRemovableDrivesForTest({card});
    const std::string avi = env->root.path().toStdString() + "/exported/event.avi";
    fs::create_directories(env->root.path().toStdString() + "/exported");
    SetSaveFileDialogHook([&](const QString&, const QString&, QString* chosen) {
        *chosen = QString::fromStdString(avi);
        return true;
    });
    std::vector<QString> messages;
    SetMessageBoxHook([&](const QString& text) {
        messages.push_back(text);
        return IDOK;
    });
    QString result, source, target;
    auto progress = [&](CDialog& d) {
        auto* box = dynamic_cast<CSnapShotDlg*>(&d);
        if (!box)
            return IDOK;
        source = box->m_strSourceName;
        target = box->m_strExportName;
        EXPECT_TRUE(WaitUntil([&] { return box->m_pMainDlg->m_bExportDone && box->IsCloseEnabled(); }, 120000));
        result = box->ResultText();
        return IDOK;
    };
    RunMainWindow(
        [&](CRavelkinDlg& dlg) {
            const int row = MarkRow(dlg, "_E.qvr");
            Click(dlg, 1025);
            EXPECT_TRUE(messages.empty());
            EXPECT_EQ(source, dlg.m_List->GetItemText(row, 2));
            EXPECT_EQ(target, "event.avi");
            EXPECT_EQ(result, dlg.m_strText[12]);
            dlg.SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
            EXPECT_TRUE(WaitUntil([&] { return !dlg.IsModalRunning(); }, 6000));
        },
        progress);
    SetMessageBoxHook(nullptr);
    SetSaveFileDialogHook(nullptr);
    desktop::ClearRemovableDrivesForTest();

    // ffprobe reads the file without a word and finds its video.
    int status = 0;
    const std::string warnings = RunCommand(std::string(FFPROBE_EXECUTABLE) + " -v warning '" + avi + "'", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(warnings, "");
    const std::string streams =
        RunCommand(std::string(FFPROBE_EXECUTABLE) + " -v error -show_entries stream=codec_type,width,height -of csv '" +
                       avi + "'",
                   &status);
    EXPECT_NE(streams.find("video,640,480"), std::string::npos) << streams;
}

TEST(StillPicture, RecordingTimeIsTheNamePlusWholeSeconds)
{
    LaidOutWindow w;
    w.dlg.m_pOvrWnd->m_tStart = 1262401445;  // 2010-01-02 03:04:05 in the test zone
    {
        std::lock_guard lock(w.dlg.m_pOvrWnd->m_csDraw);
        w.dlg.m_pOvrWnd->m_nPlayPosMs = 17345;
    }
    EXPECT_EQ(CRavelkinDlg::RecordingTimeText(w.dlg.StillPictureTime()), "2010-01-02 03:04:22");
}

}  // namespace
