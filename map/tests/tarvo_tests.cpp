// The map window against a recording stand-in of its page (tracks, picks,
// car position, placement), its window link, the shipped page in the real
// embedded browser, and the map program itself.

#include "sanitizer_defaults.h"
#include "CTarvoDlg.h"
#include "CTransparentStatic.h"
#include "CWebBrowser2.h"
#include "MapData.h"
#include "window_link.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

namespace {

QTemporaryDir* g_root = nullptr;

class MapEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        g_root = new QTemporaryDir;
        const QString root = g_root->path();
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("XDG_CONFIG_HOME", (root + "/config").toUtf8());
        qputenv("XDG_DATA_HOME", (root + "/data").toUtf8());
        QDir().mkpath(root + "/runtime");
        QFile::setPermissions(root + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", (root + "/runtime").toUtf8());
        qputenv("DESKTOP_ONLINE", "1");
        qputenv("QUORVANE_TILE_URL", "");
        static int argc = 1;
        static char name[] = "tarvo_tests";
        static char* argv[] = {name, nullptr};
        PrepareApplicationProcess();
        new QApplication(argc, argv);
    }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new MapEnvironment);

bool WaitUntil(const std::function<bool()>& done, int guardMs = 60000)
{
    for (int waited = 0; waited < guardMs && !done(); waited += 5)
        PumpMessages(5);
    return done();
}

// The page stand-in: records every call as "name(arg,arg)".
class RecordingHost : public ScriptHost {
public:
    bool InvokeScript(const QString& function, const QStringList& args) override
    {
        calls.append(function + "(" + args.join(",") + ")");
        return true;
    }
    QStringList calls;
};

// A GGA sentence with a fix at lat/lon minutes (ddmm.mmmm / dddmm.mmmm).
std::string Gga(double latMin, char ns, double lonMin, char ew, int fix = 1, const char* hdop = "0.9")
{
    char text[160];
    std::snprintf(text, sizeof text, "$GPGGA,120000.000,%02d%07.4f,%c,%03d%07.4f,%c,%d,08,%s,45.0,M,19.0,M,,0000*00",
                  int(latMin / 60), std::fmod(latMin, 60.0), ns, int(lonMin / 60), std::fmod(lonMin, 60.0), ew,
                  fix, hdop);
    return text;
}

// The edited form the window draws from.
QString Edited(const std::string& sentence)
{
    return QString::fromStdString(sentence).replace(',', '_') + "_";
}

// Writes a ".gps" file of fixes one second apart from stamp0 (ms).
void WriteGps(const QString& path, const std::vector<std::string>& sentences, long long stamp0)
{
    std::ofstream out(path.toStdString(), std::ios::binary);
    for (size_t i = 0; i < sentences.size(); ++i)
        out << "[" << stamp0 + 1000 * (long long)i << "]" << sentences[i] << "\r\n";
}

QString Folder()
{
    const QString folder = g_root->path() + "/card";
    QDir().mkpath(folder);
    return folder;
}

void ResetExchange()
{
    QFile::remove(QString::fromStdString(mapdata::Path()));
}

void Announce(std::initializer_list<std::pair<const char*, QString>> files)
{
    mapdata::SavePosData(Folder(), "CFolder_S", "S1");
    for (const char* key : {"0", "1", "2", "B1", "B2"})
        mapdata::SavePosData("", "FileList_S", key);
    for (const auto& [key, name] : files)
        mapdata::SavePosData(name, "FileList_S", key);
}

// Runs the map window with the recording page; body drives it.
void RunMap(RecordingHost& host, const std::function<void(CTarvoDlg&)>& body)
{
    CTarvoDlg dlg(&host);
    CDialog::SetModalHook([&](CDialog&) {
        body(dlg);
        return 1;
    });
    dlg.DoModal();
    CDialog::SetModalHook(nullptr);
}

// Track of n fixes moving north by step minutes from 37 deg 28 min N, 127 deg E.
std::vector<std::string> Track(int n, double startMin = 37 * 60 + 28.0, double step = 0.01)
{
    std::vector<std::string> fixes;
    for (int i = 0; i < n; ++i)
        fixes.push_back(Gga(startMin + i * step, 'N', 127 * 60 + 1.5, 'E'));
    return fixes;
}

QString LatText(double latMin)
{
    return QString::asprintf("%f", latMin / 60.0);
}

}  // namespace

TEST(TarvoTracks, DrawsEveryFifthOrEighthFixAndJoinsTheNeighbour)
{
    ResetExchange();
    WriteGps(Folder() + "/20240101_120000_N.gps", Track(11), 1704110400000);
    WriteGps(Folder() + "/20240101_120100_E.GPS", Track(11, 37 * 60 + 29.0), 1704110460000);
    Announce({{"0", "20240101_120000_N.qvr"}, {"1", "20240101_120100_E.mp4"}});
    RecordingHost host;
    RunMap(host, [&](CTarvoDlg& dlg) {
        host.calls.clear();
        dlg.ReloadFileList();
        ASSERT_TRUE(WaitUntil([&] { return !dlg.HasTimer(CTarvoDlg::kDrainTimer); }));
        const QString lon = QString::asprintf("%f", 127 + 1.5 / 60);
        auto at = [&](double m) { return LatText(m) + "," + lon; };
        const double a = 37 * 60 + 28.0, b = 37 * 60 + 29.0;
        const QStringList expected = {
            "clearOvr()",
            "SetCenter2(" + at(a) + ",0)",       "move1(" + at(a) + ",#00ff00)",
            "move1(" + at(a + 0.05) + ",#00ff00)", "move1(" + at(a + 0.10) + ",#00ff00)",
            "move1(" + at(b) + ",#00ff00)",  // joined to the next recording's first fix
            "SetCenter2(" + at(b) + ",1)",       "move2(" + at(b) + ",#ff0000)",
            "move2(" + at(b + 0.08) + ",#ff0000)", "move2(" + at(b + 0.10) + ",#ff0000)",
        };
        EXPECT_EQ(host.calls, expected);
    });
}

TEST(TarvoTracks, PointGatesDropShortPoorAndJumpingFixes)
{
    RecordingHost host;
    RunMap(host, [&](CTarvoDlg& dlg) {
        const double lat = 37 * 60 + 28.0, lon = 127 * 60 + 1.5;
        struct Case {
            QString sentence;
            bool drawn;
            const char* what;
        } cases[] = {
            {Edited(Gga(lat, 'N', lon, 'E')).left(71), false, "71 characters"},
            {Edited(Gga(lat, 'N', lon, 'E')).left(72), true, "72 characters"},
            {Edited(Gga(lat, 'N', lon, 'E', 1, "3.1")), false, "fix 1, HDOP 3.1"},
            {Edited(Gga(lat, 'N', lon, 'E', 1, "3.0")), true, "fix 1, HDOP 3.0"},
            {Edited(Gga(lat, 'N', lon, 'E', 2, "9.9")), false, "fix 2, HDOP 9.9"},
            {Edited(Gga(lat, 'N', lon, 'E', 0, "9.9")), true, "fix 0, HDOP 9.9"},
            {Edited(Gga(lat, 'N', lon, 'E', 6, "9.9")), true, "fix 6, HDOP 9.9"},
            {Edited(Gga(lat + 0.11 * 60, 'N', lon, 'E')), false, "0.11 degrees north"},
            {Edited(Gga(lat, 'N', lon - 0.11 * 60, 'E')), false, "0.11 degrees west"},
            {Edited(Gga(lat + 0.09 * 60, 'N', lon + 0.09 * 60, 'E')), true, "0.09 degrees both"},
            {Edited(Gga(lat, 'N', lon, 'E')).replace("3728.0000", "37x8.0000"), false, "latitude not a number"},
        };
        for (const Case& c : cases) {
            host.calls.clear();
            dlg.m_dPrevLat = lat / 60;
            dlg.m_dPrevLon = lon / 60;
            dlg.DrawTrackPoint(c.sentence, 2);
            EXPECT_EQ(!host.calls.isEmpty(), c.drawn) << c.what;
        }
        host.calls.clear();
        dlg.m_dPrevLat = dlg.m_dPrevLon = 0;
        dlg.m_slots[3].first = false;
        dlg.DrawTrackPoint(Edited(Gga(33 * 60 + 52.1, 'S', 151 * 60 + 12.6, 'W')), 3);
        EXPECT_EQ(host.calls, QStringList{QString::asprintf("move4(-%f,-%f,#ff0000)", 33 + 52.1 / 60, 151 + 12.6 / 60)});
    });
}

TEST(TarvoExchange, PicksNameTheRecordingAndTheSecond)
{
    ResetExchange();
    // The selected recording starts at 12:00:00; its fixes are stamped from
    // 12:00:00 on, the one above it (B1) from 11:59:00, south and west.
    WriteGps(Folder() + "/20240101_120000_N.gps", Track(40), 1704110400000);
    std::vector<std::string> south;
    for (int i = 0; i < 5; ++i)
        south.push_back(Gga(33 * 60 + 52.0 + i * 0.01, 'S', 151 * 60 + 12.0, 'W'));
    WriteGps(Folder() + "/20240101_115900_E.gps", south, 1704110340000);
    Announce({{"0", "20240101_120000_N.qvr"}, {"B1", "20240101_115900_E.qvr"}, {"2", "20240101_120200_P.qvr"}});
    RecordingHost host;
    RunMap(host, [&](CTarvoDlg& dlg) {
        dlg.ReloadFileList();
        auto pick = [&](const QString& title) {
            mapdata::SavePosData("", "Data1", "s1");
            mapdata::SavePosData("", "CurrentFile", "s1");
            dlg.OnTitleChangeBrowser(title);
            return mapdata::Load("CurrentFile", "s1") + "@" + mapdata::Load("Data1", "s1");
        };
        EXPECT_EQ(pick("__marker3"), "20240101_115900_E.qvr@0");
        EXPECT_EQ(pick("__marker4"), "20240101_120200_P.qvr@0");
        // Exactly on the fix stamped 12:00:30.
        EXPECT_EQ(pick(QString("__%1_%2").arg(LatText(37 * 60 + 28.30), QString::asprintf("%f", 127 + 1.5 / 60))),
                  "20240101_120000_N.qvr@30");
        EXPECT_EQ(pick("__-33.867000_-151.200000"), "20240101_115900_E.qvr@2");
        for (const char* ignored : {"map", "__marker9", "__abc_def", "__37.4", "__1_2_3", "googlemap2_e.html"})
            EXPECT_EQ(pick(ignored), "@") << ignored;
        // A fix stamped before the start the name gives plays from the start.
        dlg.m_slots[0].stamps[0] = "1704110390000";
        EXPECT_EQ(pick(QString("__%1_%2").arg(LatText(37 * 60 + 28.0), QString::asprintf("%f", 127 + 1.5 / 60))),
                  "20240101_120000_N.qvr@0");
    });
}

TEST(TarvoExchange, CarPositionShowsSpeedInTheChosenUnitAndMovesThePin)
{
    ResetExchange();
    for (auto [key, value] : std::initializer_list<std::pair<const char*, const char*>>{
             {"S1", "37.468723"}, {"S2", "127.026130"}, {"Speed", "100"}, {"Tx1", "37"}, {"Tx2", "28"},
             {"Tx3", "7.4040 N"}, {"Tx4", "127"}, {"Tx5", "01"}, {"Tx6", "34.0680 E"}})
        mapdata::SavePosData(value, "CarPos_S", key);
    RecordingHost host;
    RunMap(host, [&](CTarvoDlg& dlg) {
        ASSERT_FALSE(dlg.m_bKmh);  // no NSPEED stored
        host.calls.clear();
        dlg.OnSndCarPos();
        EXPECT_EQ(dlg.Item<CTransparentStatic>(1006)->GetWindowText(), "062");
        EXPECT_EQ(dlg.Item<CTransparentStatic>(1007)->GetWindowText(), "37'  28'  7.4040 N");
        EXPECT_EQ(dlg.Item<CTransparentStatic>(1008)->GetWindowText(), "127'  01'  34.0680 E");
        EXPECT_EQ(host.calls, QStringList{"setpin(37.468723,127.026130)"});
        dlg.OnBtnUnitChange();
        dlg.OnBtnFindMyCar();
        host.calls.clear();
        dlg.OnSndCarPos();
        dlg.OnSndCarPos();
        EXPECT_EQ(dlg.Item<CTransparentStatic>(1006)->GetWindowText(), "100");
        EXPECT_EQ(host.calls, (QStringList{"setpin(37.468723,127.026130)", "SetCenter(37.468723,127.026130)",
                                           "setpin(37.468723,127.026130)"}));
    });
}

TEST(TarvoWindowLink, TheViewerPlacesShowsHidesAndEndsTheWindow)
{
    ResetExchange();
    RecordingHost host;
    RunMap(host, [&](CTarvoDlg& dlg) {
        EXPECT_FALSE(dlg.isVisible());
        EXPECT_EQ(dlg.windowTitle(), "Ostrel Viewer");
        ASSERT_TRUE(desktop::FindWindowByTitle(mapdata::kMapTitle));
        ASSERT_TRUE(desktop::PostToWindow(mapdata::kMapTitle, desktop::kPlaceCommand, {30, 40, 700, 500}));
        ASSERT_TRUE(WaitUntil([&] { return dlg.isVisible() && dlg.geometry() == QRect(30, 40, 700, 500); }));
        EXPECT_TRUE(dlg.GetDlgItem(1008)->isVisible());
        ASSERT_TRUE(desktop::PostToWindow(mapdata::kMapTitle, desktop::kShowCommand, {SW_HIDE}));
        ASSERT_TRUE(WaitUntil([&] { return !dlg.isVisible(); }));
        ASSERT_TRUE(desktop::PostToWindow(mapdata::kMapTitle, desktop::kShowCommand, {SW_SHOW}));
        ASSERT_TRUE(WaitUntil([&] { return dlg.isVisible(); }));
        // Malformed lines are refused and change nothing.
        desktop::PostToWindow(mapdata::kMapTitle, "SetWindowPos", {1, 2});
        desktop::PostToWindow(mapdata::kMapTitle, "SetWindowPos x 1 2 3");
        desktop::PostToWindow(mapdata::kMapTitle, "NoSuchMessage", {0, 0});
        desktop::PostToWindow(mapdata::kMapTitle, std::string(400, 'A'));
        PumpMessages(50);
        EXPECT_EQ(dlg.geometry(), QRect(30, 40, 700, 500));
        dlg.resize(500, 400);
        EXPECT_TRUE(dlg.GetDlgItem(1007)->isVisible());
        EXPECT_FALSE(dlg.GetDlgItem(1008)->isVisible());
        dlg.resize(420, 400);
        EXPECT_FALSE(dlg.GetDlgItem(1007)->isVisible());
        dlg.resize(700, 500);
        ASSERT_TRUE(desktop::PostToWindow(mapdata::kMapTitle, desktop::kQuitCommand));
        ASSERT_TRUE(WaitUntil([&] { return !dlg.IsModalRunning(); }));
    });
    EXPECT_EQ(mapdata::Load("DBWINDOWPOS", "X"), "30");
    EXPECT_EQ(mapdata::Load("DBWINDOWPOS", "CX"), "700");
    EXPECT_EQ(mapdata::Load("DBWINDOWPOS", "DIVCOUNT"), "4");
    EXPECT_FALSE(desktop::FindWindowByTitle(mapdata::kMapTitle));
}

TEST(TarvoWindowLink, RefusesMalformedLinesWithoutHandlingThem)
{
    desktop::WindowEndpoint endpoint("link-test");
    int handled = 0;
    endpoint.On("Tarvo.SndCarPos", 2, [&](const std::vector<long>&) { ++handled; });
    for (const char* bad : {"", "Tarvo.SndCarPos", "Tarvo.SndCarPos 0", "Tarvo.SndCarPos 0 0 0", "Tarvo.SndCarPos a 0",
                            "tarvo.sndcarpos 0 0", "Tarvo.SndCarPos 0x1 0", "\x01\xff 0 0"})
        EXPECT_FALSE(endpoint.Dispatch(bad)) << bad;
    EXPECT_EQ(handled, 0);
    EXPECT_TRUE(endpoint.Dispatch("Tarvo.SndCarPos 0 0"));
    EXPECT_EQ(handled, 1);
}

TEST(TarvoWindowLink, AGarbageExchangeFileGivesTheDefaults)
{
    ResetExchange();
    const QString path = QString::fromStdString(mapdata::Path());
    QDir().mkpath(QFileInfo(path).path());
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("\x00\xff[DBWINDOWPOS\r\nX=1x\r\n[DBWINDOWPOS]\r\nX=1x\r\nY=-\r\nCX=\xff\xfe\r\nCY=9\r\n"
                              "DIVCOUNT=77\r\n[SavePos]\r\nS1=zz",
                              90));
    }
    RecordingHost host;
    RunMap(host, [&](CTarvoDlg& dlg) {
        EXPECT_EQ(dlg.m_nDivCount, 4);
        EXPECT_EQ(dlg.m_strStartLat, "zz");
        EXPECT_TRUE(dlg.m_strStartLon.isEmpty());
        // The hidden division list holds "2" to "10" and shows the count.
        auto* divisions = dlg.Item<CComboBox>(1012);
        ASSERT_NE(divisions, nullptr);
        EXPECT_FALSE(divisions->isVisible());
        EXPECT_EQ(divisions->GetCount(), 9);
        EXPECT_EQ(divisions->GetCurSel(), 3);
        dlg.SaveWindowPos();
        EXPECT_EQ(mapdata::Load("DBWINDOWPOS", "DIVCOUNT"), "4");
        divisions->Control()->setCurrentIndex(8);
        emit divisions->Control()->activated(8);
        EXPECT_EQ(dlg.m_nDivCount, 9);
        dlg.SaveWindowPos();
    });
    EXPECT_EQ(mapdata::Load("DBWINDOWPOS", "DIVCOUNT"), "9");
    EXPECT_FALSE(mapdata::SavePosData("a\nb", "CFolder_S", "S1"));
}

// Where a press moves or resizes the window: bands and corners of a 640 x 480
// window, first match winning; a maximised window has none.
TEST(TarvoWindow, BordersCornersAndTheCaptionBand)
{
    const QSize size(640, 480);
    const struct {
        QPoint at;
        CTarvoDlg::Hit hit;
    } cases[] = {
        {{320, 4}, CTarvoDlg::kHitTop},          {{2, 2}, CTarvoDlg::kHitTop},
        {{320, 5}, CTarvoDlg::kHitCaption},      {{635, 39}, CTarvoDlg::kHitCaption},
        {{600, 440}, CTarvoDlg::kHitBottomRight}, {{590, 430}, CTarvoDlg::kHitClient},
        {{49, 431}, CTarvoDlg::kHitBottomLeft},  {{9, 200}, CTarvoDlg::kHitLeft},
        {{10, 200}, CTarvoDlg::kHitClient},      {{320, 471}, CTarvoDlg::kHitBottom},
        {{320, 470}, CTarvoDlg::kHitClient},     {{631, 200}, CTarvoDlg::kHitRight},
        {{630, 200}, CTarvoDlg::kHitClient},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CTarvoDlg::HitTest(c.at, size, false), c.hit) << c.at.x() << "," << c.at.y();
        EXPECT_EQ(CTarvoDlg::HitTest(c.at, size, true), CTarvoDlg::kHitClient);
    }
}

// The shipped page in the embedded browser: the viewer's file list drawn as
// tracks whose points are the recordings' fixes, and a pick on the page
// handed on as the recording and second.
TEST(TarvoPage, DrawsTheTracksOnTheShippedPageAndHandsPicksOn)
{
    ResetExchange();
    const auto track = Track(11);
    WriteGps(Folder() + "/20240101_120000_N.gps", track, 1704110400000);
    Announce({{"0", "20240101_120000_N.qvr"}});
    const QString previous = QDir::currentPath();
    QDir::setCurrent(BIN_DIR);
    // The viewer's window, told of every pick.
    int picksTold = 0;
    desktop::WindowEndpoint viewer(mapdata::kViewerTitle);
    viewer.On(mapdata::kSelectPos, 2, [&](const std::vector<long>&) { ++picksTold; });
    ASSERT_TRUE(viewer.Listen());
    CTarvoDlg dlg;
    auto body = [&] {
        ASSERT_NE(dlg.m_pBrowser, nullptr);
        // Shown and placed as the viewer does it.
        ASSERT_TRUE(desktop::PostToWindow(mapdata::kMapTitle, desktop::kPlaceCommand, {0, 0, 800, 600}));
        ASSERT_TRUE(WaitUntil([&] { return dlg.isVisible() && dlg.geometry() == QRect(0, 0, 800, 600); }));
        ASSERT_TRUE(WaitUntil([&] { return dlg.m_pBrowser->IsLoaded(); }));
        ASSERT_TRUE(desktop::PostToWindow(mapdata::kMapTitle, mapdata::kSndSelectPos, {0, 0}));
        QJsonObject state;
        ASSERT_TRUE(WaitUntil([&] {
            state = QJsonDocument::fromJson(dlg.m_pBrowser->Evaluate("__mapState()").toString().toUtf8()).object();
            return state["tracks"].toArray()[0].isObject();
        }));
        const QJsonArray points = state["tracks"].toArray()[0].toObject()["points"].toArray();
        ASSERT_EQ(points.size(), 3);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(points[i].toArray()[0].toDouble(), (37 * 60 + 28.0 + 0.05 * i) / 60, 1e-6);
        EXPECT_EQ(state["tracks"].toArray()[0].toObject()["colour"].toString(), "#00ff00");
        // The same marker twice is two picks.
        for (int n = 0; n < 2; ++n) {
            mapdata::SavePosData("", "CurrentFile", "s1");
            dlg.m_pBrowser->Evaluate("__simulateMarker(1)");
            ASSERT_TRUE(WaitUntil([] { return !mapdata::Load("CurrentFile", "s1").isEmpty(); })) << n;
            ASSERT_TRUE(WaitUntil([&] { return dlg.m_pBrowser->Evaluate("document.title").toString() == "map"; }));
            ASSERT_TRUE(WaitUntil([&] { return picksTold == n + 1; })) << n;
        }
        dlg.m_pBrowser->Evaluate(QString("__simulatePick('%1','%2')")
                                     .arg(LatText(37 * 60 + 28.05), QString::asprintf("%f", 127 + 1.5 / 60)));
        ASSERT_TRUE(WaitUntil([] { return mapdata::Load("Data1", "s1") == "5"; }));
        ASSERT_TRUE(WaitUntil([&] { return picksTold == 3; }));
        // The page has been drawn once its plain map background shows.
        EXPECT_TRUE(WaitUntil([&] { return dlg.m_pBrowser->grab().toImage().pixelColor(10, 300) != QColor(Qt::white); }));
        QDir().mkpath(BIN_DIR "/../test-output");
        dlg.grab().save(BIN_DIR "/../test-output/tarvo.png");
    };
    CDialog::SetModalHook([&](CDialog&) {
        body();
        return 1;
    });
    dlg.DoModal();
    CDialog::SetModalHook(nullptr);
    QDir::setCurrent(previous);
}

// The program: a second start ends at once; the viewer's quit ends the first.
TEST(TarvoProgram, ASecondStartEndsAtOnceAndQuitEndsTheFirst)
{
    ResetExchange();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DESKTOP_ONLINE", "0");
    QProcess first, second;
    for (QProcess* p : {&first, &second}) {
        p->setProcessEnvironment(environment);
        p->setWorkingDirectory(BIN_DIR);
        p->setProcessChannelMode(QProcess::ForwardedChannels);
    }
    first.start(BIN_DIR "/Tarvo", {});
    ASSERT_TRUE(first.waitForStarted());
    ASSERT_TRUE(WaitUntil([] { return desktop::FindWindowByTitle(mapdata::kMapTitle); }));
    second.start(BIN_DIR "/Tarvo", {});
    ASSERT_TRUE(second.waitForFinished(60000));
    EXPECT_EQ(first.state(), QProcess::Running);
    ASSERT_TRUE(desktop::PostToWindow(mapdata::kMapTitle, desktop::kQuitCommand));
    ASSERT_TRUE(first.waitForFinished(60000));
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_EQ(mapdata::Load("DBWINDOWPOS", "DIVCOUNT"), "4");
}

TEST(WebPage, CallsNeedAPageAndPassTheirTextsAsLiterals)
{
    CWebPage page;
    EXPECT_FALSE(page.CallJScript("setpin", {"1", "2"}));
    EXPECT_EQ(page.LastError(), "JSCall Error:\nCannot GetScript");
    EXPECT_FALSE(page.SetDocument(nullptr));
    EXPECT_EQ(page.LastError(), "JSCall Error:\nNULL pointer");
    RecordingHost host;
    ASSERT_TRUE(page.SetDocument(&host));
    EXPECT_TRUE(page.CallJScript("move1", {"a", "b", "c"}));
    EXPECT_TRUE(page.CallJScript("clearOvr"));
    EXPECT_EQ(host.calls, (QStringList{"move1(a,b,c)", "clearOvr()"}));
    // Quotes and script in a text stay inside its string literal.
    const QString call = ScriptCallText("set\"pin", {"x\");alert(1);//", "y"});
    EXPECT_TRUE(call.contains(R"(["set\"pin"])")) << call.toStdString();
    EXPECT_TRUE(call.contains(R"(["x\");alert(1);//","y"])")) << call.toStdString();
}
