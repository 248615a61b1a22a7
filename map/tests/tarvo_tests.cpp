// The map window against a recording stand-in of its page (tracks, picks,
// car position, placement), its window link, the shipped page in the real
// embedded browser, and the map program itself.

#include "sanitizer_defaults.h"
#include "CRegistry.h"
#include "CTarvoDlg.h"
#include "CTransparentStatic.h"
#include "CWebBrowser2.h"
#include "MapData.h"
#include "nmea_text.h"
#include "platform.h"
#include "recording_page.h"
#include "test_drive.h"
#include "test_locales.h"
#include "track_drives.h"
#include "window_link.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMouseEvent>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QWindow>

#include <csignal>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

// Texts as text in failure messages.
void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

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

// A GGA line of the recorder's with its fix moved north by the given
// minutes and the fix quality given, its checksum made anew.
QByteArray Moved(const QByteArray& line, double northMinutes, char quality)
{
    QList<QByteArray> f = line.mid(15, line.indexOf('*') - 15).split(',');
    const double minutes = f[2].left(2).toDouble() * 60 + f[2].mid(2).toDouble() + northMinutes;
    f[2] = QString::asprintf("%02d%07.4f", int(minutes / 60), std::fmod(minutes, 60.0)).toLatin1();
    f[6] = QByteArray(1, quality);
    return line.left(15) + QByteArray::fromStdString(Nmea(f.join(',').mid(1).toStdString()));
}

// The GGA lines of a side file, line ends removed.
QList<QByteArray> GgaLinesOf(const QString& gpsPath)
{
    QFile file(gpsPath);
    QList<QByteArray> lines;
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.contains("$GPGGA"))
            lines.append(line.trimmed());
    return lines;
}

// Writes lines as the recorder does, each followed by an empty line.
void WriteGps(const QString& path, const QList<QByteArray>& lines)
{
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        ADD_FAILURE() << "cannot write " << path.toStdString();
    for (const QByteArray& line : lines)
        out.write(line + "\n\n");
}

void ResetExchange()
{
    QFile::remove(QString::fromStdString(mapdata::Path()));
}

// No speed unit chosen yet in either program.
void ForgetSpeedUnit()
{
    QSettings(QSettings::IniFormat, QSettings::UserScope, "DORQA", "RK").remove("CONFIG/NSPEED");
}

QByteArray ExchangeFile()
{
    QFile file(QString::fromStdString(mapdata::Path()));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void Announce(const QString& folder, std::initializer_list<std::pair<const char*, QString>> files)
{
    mapdata::SavePosData(folder, "CFolder_S", "S1");
    for (const char* key : {"0", "1", "2", "B1", "B2"})
        mapdata::SavePosData("", "FileList_S", key);
    for (const auto& [key, name] : files)
        mapdata::SavePosData(name, "FileList_S", key);
}

// Runs the map window with the recording page; body drives it.
void RunMap(RecordingPage& host, const std::function<void(CTarvoDlg&)>& body)
{
    CTarvoDlg dlg(&host);
    CDialog::SetModalHook([&](CDialog&) {
        body(dlg);
        return 1;
    });
    dlg.DoModal();
    CDialog::SetModalHook(nullptr);
}

// Reloads the announced list and waits until every track is drawn.
void ReloadAndDrain(CTarvoDlg& dlg)
{
    dlg.ReloadFileList();
    ASSERT_TRUE(WaitUntil([&] { return !dlg.HasTimer(CTarvoDlg::kDrainTimer); }));
}

// ---- The recorder's own side files ------------------------------------------------

// The drive CTest has the recorder make on the simulated board (test
// make_test_drive).
struct Drive {
    QString folder;
    QStringList names;  // the recordings, oldest first
};

const Drive& TheDrive()
{
    static const Drive drive = [] {
        const QString folder = TestDriveFolder();
        const QStringList names = TestDriveRecordings();
        if (names.isEmpty())
            ADD_FAILURE() << "no recordings in " << folder.toStdString() << ": CTest's test make_test_drive makes them";
        return Drive{folder, names};
    }();
    return drive;
}

// One GGA fix of a side file: its position as the page is to get it, and its
// stamp (ms of local time counted as UTC).
struct Fix {
    QString lat, lon;
    long long stamp;
};

// Every GGA fix of a side file, read here on the file format's own terms.
std::vector<Fix> FixesOf(const QString& gpsPath)
{
    std::vector<Fix> fixes;
    QFile file(gpsPath);
    if (!file.open(QIODevice::ReadOnly))
        return fixes;
    auto degrees = [](const QString& field, int degreeDigits, bool positive) {
        const double value = field.left(degreeDigits).toDouble() + field.mid(degreeDigits).toDouble() / 60;
        return QString::asprintf("%s%f", positive ? "" : "-", value);
    };
    for (QByteArray line; !(line = file.readLine()).isEmpty();) {
        if (!line.startsWith('[') || line.mid(15, 6) != "$GPGGA")
            continue;
        const QStringList f = QString::fromLatin1(line.mid(15)).trimmed().split(',');
        fixes.push_back({degrees(f[2], 2, f[3] == "N"), degrees(f[4], 3, f[5] == "E"), line.mid(1, 13).toLongLong()});
    }
    return fixes;
}

QString GpsOf(const QString& folder, const QString& recording)
{
    return folder + "/" + QString(recording).replace(".qvr", ".gps");
}

// The colour a recording's track is drawn in, by its class letter.
QString ColourOf(const QString& name)
{
    return name[16] == 'N' ? "#00ff00" : name[16] == 'P' ? "#0000ff" : "#ff0000";
}

// The calls that draw the announced slots (order of FileList_S keys "0",
// "1", "B1", "2", "B2"), as the page is to get them. The drive goes
// straight east, so each track is sent as its first and last fix (one point
// when it has one fix: a recording the drive's end cut short), and ends at
// the first fix of the one it joins.
QStringList ExpectedDrawing(const QString& folder, const QString (&slotNames)[CTarvoDlg::kSlots])
{
    const int joinFrom[CTarvoDlg::kSlots] = {1, 3, 0, -1, 2};
    std::vector<Fix> fixes[CTarvoDlg::kSlots];
    for (int s = 0; s < CTarvoDlg::kSlots; ++s)
        if (!slotNames[s].isEmpty())
            fixes[s] = FixesOf(GpsOf(folder, slotNames[s]));
    QStringList calls{"clearOvr()"};
    for (int s = 0; s < CTarvoDlg::kSlots; ++s) {
        const std::vector<Fix>& track = fixes[s];
        if (track.empty())
            continue;
        const QString colour = ColourOf(slotNames[s]);
        auto move = [&](const Fix& f) { calls << QString("move%1(%2,%3,%4)").arg(s + 1).arg(f.lat, f.lon, colour); };
        calls << QString("SetCenter2(%1,%2,%3)").arg(track[0].lat, track[0].lon).arg(s);
        move(track.front());
        if (track.size() > 1)
            move(track.back());
        if (joinFrom[s] >= 0 && !fixes[joinFrom[s]].empty())
            move(fixes[joinFrom[s]][0]);
    }
    return calls;
}

// The selected recording and its neighbours: the drive's recording with the
// most fixes but its first, the one before it (B1) and the one after it
// ("1", when there is one).
struct Selection {
    QString selected, before, after;
};

Selection FullestAndNeighbours(const Drive& drive)
{
    const qsizetype i = FullestAfterTheFirst(drive.folder, drive.names);
    if (i < 0) {
        ADD_FAILURE() << "the drive made fewer than two recordings: " << drive.names.join(" ").toStdString();
        return {};
    }
    return {drive.names[i], drive.names[i - 1], i + 1 < drive.names.size() ? drive.names[i + 1] : QString()};
}

// Seconds from the start its name gives a recording to a stamp.
long long SecondsInto(const QString& name, long long stamp)
{
    const QDateTime start = QDateTime::fromString(name.left(15), "yyyyMMdd_HHmmss");
    return stamp / 1000 - start.toSecsSinceEpoch();
}

}  // namespace

TEST(TarvoTracks, DrawsTheRecordersOwnTracksAlikeInEveryLocale)
{
    const Drive& drive = TheDrive();
    const Selection around = FullestAndNeighbours(drive);
    ASSERT_FALSE(around.selected.isEmpty());
    const QString slotNames[CTarvoDlg::kSlots] = {around.selected, around.after, around.before, "", ""};
    const QStringList expected = ExpectedDrawing(drive.folder, slotNames);
    const std::vector<Fix> selected = FixesOf(GpsOf(drive.folder, around.selected));
    const std::vector<Fix> before = FixesOf(GpsOf(drive.folder, around.before));
    // The picks below are made on the middle fix of the selected recording
    // and on that of the one before it.
    ASSERT_FALSE(selected.empty());
    ASSERT_FALSE(before.empty());
    const Fix& middle = selected[selected.size() / 2];
    const Fix& middleBefore = before[before.size() / 2];
    ASSERT_LT(middleBefore.stamp, selected[0].stamp);

    QByteArray exchangeInC;
    ForgetSpeedUnit();
    for (const char* locale : kTestLocales) {
        SCOPED_TRACE(locale);
        LocaleScope scope(locale);
        if (!scope.ok())
            continue;
        ResetExchange();
        Announce(drive.folder, {{"0", around.selected}, {"1", around.after}, {"B1", around.before}});
        RecordingPage host;
        RunMap(host, [&](CTarvoDlg& dlg) {
            host.calls.clear();
            ReloadAndDrain(dlg);
            EXPECT_EQ(host.calls, expected);
            // Picks: the marker of the track above, a point exactly on the
            // selected recording's middle fix, and one on the middle fix of
            // the recording before it.
            auto pick = [&](const QString& title) {
                dlg.OnTitleChangeBrowser(title);
                return mapdata::Load("CurrentFile", "s1") + "@" + mapdata::Load("Data1", "s1");
            };
            EXPECT_EQ(pick("__marker3"), around.before + "@0");
            EXPECT_EQ(pick("__" + middle.lat + "_" + middle.lon),
                      around.selected + "@" + QString::number(SecondsInto(around.selected, middle.stamp)));
            EXPECT_EQ(pick("__" + middleBefore.lat + "_" + middleBefore.lon),
                      around.before + "@" + QString::number(SecondsInto(around.before, middleBefore.stamp)));
            // The car at the middle fix, 50 km/h, as the viewer announces it.
            mapdata::SavePosData(middle.lat, "CarPos_S", "S1");
            mapdata::SavePosData(middle.lon, "CarPos_S", "S2");
            mapdata::SavePosData("050", "CarPos_S", "Speed");
            host.calls.clear();
            dlg.OnSndCarPos();
            EXPECT_EQ(host.calls, QStringList{"setpin(" + middle.lat + "," + middle.lon + ")"});
            EXPECT_EQ(dlg.Item<CTransparentStatic>(1006)->GetWindowText(), "050");  // km/h
            dlg.SaveWindowPos();
        });
        if (exchangeInC.isEmpty())
            exchangeInC = ExchangeFile();
        else
            EXPECT_EQ(ExchangeFile(), exchangeInC);
    }
}

// The drive's last recording cut short by the drive's end, to one fix: its
// track is drawn as that one point, and the selected recording's track
// still ends at it.
TEST(TarvoTracks, ARecordingOfOneFixIsDrawnAsOnePoint)
{
    const Drive& drive = TheDrive();
    const Selection around = FullestAndNeighbours(drive);
    ASSERT_FALSE(around.selected.isEmpty());
    const QString folder = g_root->path() + "/onefix";
    QDir().mkpath(folder);
    const QList<QByteArray> selected = GgaLinesOf(GpsOf(drive.folder, around.selected));
    ASSERT_FALSE(selected.isEmpty());
    const QString last = QDateTime::fromString(around.selected.left(15), "yyyyMMdd_HHmmss")
                             .addSecs(60)
                             .toString("yyyyMMdd_HHmmss") +
                         around.selected.mid(15);
    WriteGps(GpsOf(folder, around.selected), selected);
    WriteGps(GpsOf(folder, last), {selected.last()});
    const QString slotNames[CTarvoDlg::kSlots] = {around.selected, last, "", "", ""};
    const QStringList expected = ExpectedDrawing(folder, slotNames);
    ResetExchange();
    Announce(folder, {{"0", around.selected}, {"1", last}});
    RecordingPage host;
    RunMap(host, [&](CTarvoDlg& dlg) {
        host.calls.clear();
        ReloadAndDrain(dlg);
        EXPECT_EQ(host.calls, expected);
        EXPECT_EQ(host.calls.filter(QRegularExpression("^move2\\(")).size(), 1);
    });
}

TEST(TarvoTracks, BadLinesAmongTheRecordersOwnAreSkippedAndTheGoodOnesDrawn)
{
    const Drive& drive = TheDrive();
    const Selection around = FullestAndNeighbours(drive);
    ASSERT_FALSE(around.selected.isEmpty());
    // The selected recording's side file with bad lines between its own: a
    // GGA sentence with 400-digit coordinates, a 100 KB line, binary
    // garbage, a cut sentence, an edited one, one field too many, and
    // minutes with three decimals.
    QFile original(GpsOf(drive.folder, around.selected));
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = original.readAll().split('\n');
    const auto gga = std::find_if(lines.begin(), lines.end(), [](const QByteArray& l) { return l.contains("$GPGGA"); });
    ASSERT_NE(gga, lines.end());
    const std::string good = gga->mid(15).trimmed().toStdString();
    const std::string stamp = gga->left(15).toStdString();
    std::string edited = good;
    edited[30] = edited[30] == '1' ? '2' : '1';
    const std::string bad[] = {
        stamp + Nmea("GPGGA,120000.000," + std::string(400, '3') + ",N," + std::string(400, '1') + ",E,1,08,0.9,,,,,,"),
        stamp + "$GPGGA," + std::string(100000, '7'),
        stamp + std::string("$GPGGA\0\xff\xfe,\x01garbage", 18),
        std::string("\xff\xfe\x00\x01", 4) + std::string(500, '\x80'),
        stamp + good.substr(0, 40),
        stamp + edited,
        stamp + Nmea(good.substr(1, good.size() - 4) + ",1"),
        stamp + Nmea("GPGGA,120000.000,3733.990,N,12658.794,E,1,08,0.9,38.0,M,17.0,M,,"),
    };
    const QString folder = g_root->path() + "/badlines";
    QDir().mkpath(folder);
    {
        // A bad line every 9 lines, closer when the file is too short for
        // each kind to come that way.
        const qsizetype step = std::clamp(lines.size() / qsizetype(std::size(bad)), qsizetype(1), qsizetype(9));
        QFile out(GpsOf(folder, around.selected));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        for (qsizetype i = 0; i < lines.size(); ++i) {
            out.write(lines[i] + (i + 1 < lines.size() ? "\n" : ""));
            if (i % step == step / 2)
                out.write(QByteArray::fromStdString(bad[(i / step) % std::size(bad)] + "\n"));
        }
    }
    const QString slotNames[CTarvoDlg::kSlots] = {around.selected, "", "", "", ""};
    ResetExchange();
    Announce(folder, {{"0", around.selected}});
    RecordingPage host;
    RunMap(host, [&](CTarvoDlg& dlg) {
        for (int reload = 0; reload < 2; ++reload) {
            host.calls.clear();
            ReloadAndDrain(dlg);
            EXPECT_EQ(host.calls, ExpectedDrawing(drive.folder, slotNames)) << reload;
        }
        const std::vector<Fix> fixes = FixesOf(GpsOf(drive.folder, around.selected));
        const Fix& middle = fixes[fixes.size() / 2];
        dlg.OnTitleChangeBrowser("__" + middle.lat + "_" + middle.lon);
        EXPECT_EQ(mapdata::Load("Data1", "s1"), QString::number(SecondsInto(around.selected, middle.stamp)));
        dlg.OnTitleChangeBrowser("__3" + QString(400, '3') + "_1");
        EXPECT_EQ(mapdata::Load("CurrentFile", "s1"), around.selected);
    });
}

// The selected recording's side file with fixes that do not count among
// the recorder's own: a checksummed fix 30 km north first, in the middle or
// last, and fixes of quality 0 (with a position 5 km off the road) between
// the good ones. The page gets the track the good fixes alone give, and a
// pick where a bad fix lies comes to the nearest good one.
TEST(TarvoTracks, BadAndNoFixesAmongTheRecordersOwnAreLeftOut)
{
    const Drive& drive = TheDrive();
    const Selection around = FullestAndNeighbours(drive);
    ASSERT_FALSE(around.selected.isEmpty());
    const QList<QByteArray> ggaLines = GgaLinesOf(GpsOf(drive.folder, around.selected));
    // A bad fix in the middle has two good ones on each side.
    ASSERT_GE(ggaLines.size(), 4);
    const qsizetype middle = ggaLines.size() / 2;
    const std::vector<Fix> fixes = FixesOf(GpsOf(drive.folder, around.selected));
    const QByteArray farAway = Moved(ggaLines[0], 16.2, '1');  // 0.27 degrees north
    const struct {
        const char* what;
        std::function<QList<QByteArray>()> lines;
        size_t nearestToBad;  // the good fix nearest to the bad one
    } cases[] = {
        {"a bad first fix", [&] { return QList<QByteArray>{farAway} + ggaLines; }, 0},
        {"a bad fix in the middle",
         [&] {
             QList<QByteArray> lines = ggaLines;
             lines.insert(middle, Moved(ggaLines[middle], 16.2, '1'));
             return lines;
         },
         size_t(middle)},
        {"a bad last fix", [&] { return ggaLines + QList<QByteArray>{Moved(ggaLines.last(), 16.2, '1')}; },
         fixes.size() - 1},
        {"fixes of quality 0",
         [&] {
             QList<QByteArray> lines;
             for (qsizetype i = 0; i < ggaLines.size(); ++i)
                 lines << ggaLines[i] << (i % 7 == 3 ? Moved(ggaLines[i], 2.7, '0') : QByteArray());
             lines.removeAll(QByteArray());
             return lines;
         },
         0},
    };
    const QString folder = g_root->path() + "/badfixes";
    QDir().mkpath(folder);
    const QString slotNames[CTarvoDlg::kSlots] = {around.selected, "", "", "", ""};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteGps(GpsOf(folder, around.selected), c.lines());
        ResetExchange();
        Announce(folder, {{"0", around.selected}});
        RecordingPage host;
        RunMap(host, [&](CTarvoDlg& dlg) {
            host.calls.clear();
            ReloadAndDrain(dlg);
            EXPECT_EQ(host.calls, ExpectedDrawing(drive.folder, slotNames));
            EXPECT_EQ(dlg.m_slots[0].track.size(), fixes.size());
            const size_t bad = c.nearestToBad;
            if (std::string(c.what) != "fixes of quality 0") {
                const QString north = QString::number(fixes[bad].lat.toDouble() + 0.27, 'f', 6);
                dlg.OnTitleChangeBrowser("__" + north + "_" + fixes[bad].lon);
                EXPECT_EQ(mapdata::Load("Data1", "s1"), QString::number(SecondsInto(around.selected, fixes[bad].stamp)));
            }
        });
    }
}

// The drives every window is checked with, drawn by the map window in each
// locale: the page is sent each drive's first fix, its corners and its
// last, across 180 degrees, the equator and the zero meridian and over long
// gaps alike, and none of its bad fixes. A pick on a drive's last fix, also
// with its longitude given past 180 degrees, comes to that fix's second.
TEST(TarvoTracks, TheDrivesAreDrawnFromTheFixesOfTheirTrackInEveryLocale)
{
    const QString folder = g_root->path() + "/drives";
    QDir().mkpath(folder);
    const QString name = "20240101_120000_N.qvr";
    for (const char* locale : kTestLocales) {
        LocaleScope scope(locale);
        if (!scope.ok())
            continue;
        for (const TrackDrive& drive : TrackDrives()) {
            SCOPED_TRACE(std::string(locale) + ": " + drive.what);
            std::ofstream(GpsOf(folder, name).toStdString(), std::ios::binary) << drive.File();
            ResetExchange();
            Announce(folder, {{"0", name}});
            auto text = [&](size_t line) {
                return QString::fromStdString(drive.lines[line].lat + "," + drive.lines[line].lon);
            };
            QStringList expected{"clearOvr()", "SetCenter2(" + text(drive.kept.front()) + ",0)"};
            for (size_t line : drive.Drawn())
                expected << "move1(" + text(line) + ",#00ff00)";
            RecordingPage host;
            RunMap(host, [&](CTarvoDlg& dlg) {
                host.calls.clear();
                ReloadAndDrain(dlg);
                host.calls.removeIf([](const QString& call) { return call.startsWith("setcanvassize("); });
                EXPECT_EQ(host.calls, expected);
                EXPECT_EQ(dlg.m_slots[0].track.size(), drive.kept.size());
                const TrackDrive::Line& last = drive.lines[drive.kept.back()];
                const QString second = QString::number(SecondsInto(name, (long long)last.stamp));
                const double lon = QString::fromStdString(last.lon).toDouble();
                for (const QString& pickedLon : {QString::fromStdString(last.lon), QString::number(lon + 360, 'f', 6)}) {
                    mapdata::SavePosData("", "Data1", "s1");
                    dlg.OnTitleChangeBrowser("__" + QString::fromStdString(last.lat) + "_" + pickedLon);
                    EXPECT_EQ(mapdata::Load("Data1", "s1"), second) << pickedLon.toStdString();
                }
            });
        }
    }
}

// A drive of 200,000 fixes, a staircase of 400-fix legs east and north:
// the page is sent its ends and every corner, no more, and a pick between
// two corners still comes to the second of the fix it was made on.
TEST(TarvoTracks, ALongTrackIsSentAsItsEndsAndCornersAndPicksKeepTheirSecond)
{
    const QString folder = g_root->path() + "/long";
    QDir().mkpath(folder);
    const QString name = "20240101_120000_N.qvr";
    std::vector<QString> lats, lons;
    {
        QFile out(GpsOf(folder, name));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        int lat = 37 * 600000 + 30 * 10000, lon = 127 * 600000;  // in 1/10000 minutes
        for (int i = 0; i < 200000; ++i) {
            (i / 400 % 2 ? lat : lon) += 50;
            const std::string body = QString::asprintf("GPGGA,120000.000,%02d%02d.%04d,N,%03d%02d.%04d,E,1,08,0.9,38.0,M,17.0,M,,",
                                                       lat / 600000, lat / 10000 % 60, lat % 10000, lon / 600000,
                                                       lon / 10000 % 60, lon % 10000)
                                         .toStdString();
            out.write(QByteArray::fromStdString("[" + std::to_string(1704110400000LL + 1000LL * i) + "]" + Nmea(body) + "\n"));
            lats.push_back(QString::number(lat / 600000.0, 'f', 6));
            lons.push_back(QString::number(lon / 600000.0, 'f', 6));
        }
    }
    // The first fix, then the last of each leg; the last leg ends the drive.
    QStringList expected{"clearOvr()", QString("SetCenter2(%1,%2,0)").arg(lats[0], lons[0]),
                         QString("move1(%1,%2,#00ff00)").arg(lats[0], lons[0])};
    for (size_t i = 399; i < 200000; i += 400)
        expected << QString("move1(%1,%2,#00ff00)").arg(lats[i], lons[i]);
    ResetExchange();
    Announce(folder, {{"0", name}});
    RecordingPage host;
    RunMap(host, [&](CTarvoDlg& dlg) {
        host.calls.clear();
        ReloadAndDrain(dlg);
        // Reading so long a file can outlast the window's start, whose
        // canvas size may then reach the page among the drawing calls.
        host.calls.removeIf([](const QString& call) { return call.startsWith("setcanvassize("); });
        EXPECT_EQ(host.calls, expected);
        EXPECT_EQ(dlg.m_slots[0].track.size(), 200000u);
        dlg.OnTitleChangeBrowser("__" + lats[123457] + "_" + lons[123457]);
        EXPECT_EQ(mapdata::Load("Data1", "s1"), "123457");
    });
}

// A point is drawn at its signed degrees, south and west negative.
TEST(TarvoTracks, SouthernAndWesternPointsAreNegative)
{
    RecordingPage host;
    RunMap(host, [&](CTarvoDlg& dlg) {
        dlg.m_slots[3].first = false;
        dlg.DrawTrackPoint({-(33 + 52.1 / 60), -(151 + 12.6 / 60), 0, 0}, 3);
        EXPECT_EQ(host.calls, QStringList{QString::asprintf("move4(-%f,-%f,#ff0000)", 33 + 52.1 / 60, 151 + 12.6 / 60)});
    });
}

// Picks in the southern and western hemispheres: the drive mirrored there
// (the recorder's lines with "S" and "W", checksums made anew), the selected
// recording named as a manual one (drawn red).
TEST(TarvoExchange, PicksFindTheNearestFixAlsoSouthAndWest)
{
    const Drive& drive = TheDrive();
    const Selection around = FullestAndNeighbours(drive);
    ASSERT_FALSE(around.selected.isEmpty());
    const QString folder = g_root->path() + "/mirrored";
    QDir().mkpath(folder);
    const QString manual = QString(around.selected).replace(16, 1, 'M');
    for (const auto& [name, copy] : {std::pair{around.selected, manual}, std::pair{around.before, around.before}}) {
        QFile in(GpsOf(drive.folder, name)), out(GpsOf(folder, copy));
        ASSERT_TRUE(in.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly));
        for (QByteArray line; !(line = in.readLine()).isEmpty();) {
            const QByteArray sentence = line.mid(15).trimmed();
            if (!sentence.startsWith("$GP") || !sentence.contains('*')) {
                out.write(line);
                continue;
            }
            const QByteArray body = sentence.mid(1, sentence.indexOf('*') - 1).replace(",N,", ",S,").replace(",E,", ",W,");
            out.write(line.left(15) + QByteArray::fromStdString(Nmea(body.toStdString())) + "\n");
        }
    }
    ResetExchange();
    Announce(folder, {{"0", manual}, {"B1", around.before}, {"2", "20240101_120200_P.qvr"}});
    const std::vector<Fix> selected = FixesOf(GpsOf(folder, manual));
    ASSERT_FALSE(selected.empty());
    ASSERT_TRUE(selected[0].lat.startsWith('-') && selected[0].lon.startsWith('-'));
    const Fix& middle = selected[selected.size() / 2];
    RecordingPage host;
    RunMap(host, [&](CTarvoDlg& dlg) {
        ReloadAndDrain(dlg);
        EXPECT_TRUE(host.calls.contains(QString("SetCenter2(%1,%2,0)").arg(selected[0].lat, selected[0].lon)));
        EXPECT_TRUE(host.calls.contains(QString("move1(%1,%2,#ff0000)").arg(selected[0].lat, selected[0].lon)));
        auto pick = [&](const QString& title) {
            mapdata::SavePosData("", "Data1", "s1");
            mapdata::SavePosData("", "CurrentFile", "s1");
            dlg.OnTitleChangeBrowser(title);
            return mapdata::Load("CurrentFile", "s1") + "@" + mapdata::Load("Data1", "s1");
        };
        EXPECT_EQ(pick("__marker1"), manual + "@0");
        EXPECT_EQ(pick("__marker4"), "20240101_120200_P.qvr@0");
        // Just beside the middle fix, south and west of it.
        const QString near = QString::number(middle.lat.toDouble() - 1e-6, 'f', 6) + "_" +
                             QString::number(middle.lon.toDouble() - 1e-6, 'f', 6);
        EXPECT_EQ(pick("__" + near), manual + "@" + QString::number(SecondsInto(manual, middle.stamp)));
        for (const char* ignored : {"map", "__marker9", "__abc_def", "__37.4", "__1_2_3", "googlemap2_e.html"})
            EXPECT_EQ(pick(ignored), "@") << ignored;
        // A fix stamped before the start the name gives plays from the start.
        dlg.m_slots[0].track[0].stamp = uint64_t(SecondsInto(manual, 0) * -1000 - 10000);
        EXPECT_EQ(pick("__" + selected[0].lat + "_" + selected[0].lon), manual + "@0");
    });
}

// The unit is the one stored for both programs: km/h when none is; the
// unit button stores its choice, which a new start takes, and a choice the
// viewer stores is followed from the next car position.
TEST(TarvoExchange, CarPositionShowsSpeedInTheStoredUnitAndMovesThePin)
{
    ResetExchange();
    ForgetSpeedUnit();
    for (auto [key, value] : std::initializer_list<std::pair<const char*, const char*>>{
             {"S1", "37.468723"}, {"S2", "127.026130"}, {"Speed", "100"}, {"Tx1", "37"}, {"Tx2", "28"},
             {"Tx3", "7.4040 N"}, {"Tx4", "127"}, {"Tx5", "01"}, {"Tx6", "34.0680 E"}})
        mapdata::SavePosData(value, "CarPos_S", key);
    RecordingPage host;
    RunMap(host, [&](CTarvoDlg& dlg) {
        ASSERT_TRUE(dlg.m_bKmh);  // no NSPEED stored
        EXPECT_EQ(dlg.Item<CTransparentStatic>(1011)->GetWindowText(), "Km/h");
        host.calls.clear();
        dlg.OnSndCarPos();
        EXPECT_EQ(dlg.Item<CTransparentStatic>(1006)->GetWindowText(), "100");
        EXPECT_EQ(dlg.Item<CTransparentStatic>(1007)->GetWindowText(), "37'  28'  7.4040 N");
        EXPECT_EQ(dlg.Item<CTransparentStatic>(1008)->GetWindowText(), "127'  01'  34.0680 E");
        EXPECT_EQ(host.calls, QStringList{"setpin(37.468723,127.026130)"});
        dlg.OnBtnUnitChange();
        EXPECT_FALSE(LoadSpeedUnitKmh());
        dlg.OnBtnFindMyCar();
        host.calls.clear();
        dlg.OnSndCarPos();
        dlg.OnSndCarPos();
        EXPECT_EQ(dlg.Item<CTransparentStatic>(1006)->GetWindowText(), "062");
        EXPECT_EQ(dlg.Item<CTransparentStatic>(1011)->GetWindowText(), "mph");
        EXPECT_EQ(host.calls, (QStringList{"setpin(37.468723,127.026130)", "SetCenter(37.468723,127.026130)",
                                           "setpin(37.468723,127.026130)"}));
    });
    RunMap(host, [&](CTarvoDlg& dlg) {
        EXPECT_FALSE(dlg.m_bKmh);  // the choice outlives the program
        SaveSpeedUnit(true);       // as the viewer's unit button stores it
        dlg.OnSndCarPos();
        EXPECT_EQ(dlg.Item<CTransparentStatic>(1006)->GetWindowText(), "100");
        EXPECT_EQ(dlg.Item<CTransparentStatic>(1011)->GetWindowText(), "Km/h");
    });
    ForgetSpeedUnit();
}

TEST(TarvoWindowLink, TheViewerPlacesShowsHidesAndEndsTheWindow)
{
    ResetExchange();
    RecordingPage host;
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
    RecordingPage host;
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

// A click anywhere on the unit button's face switches the unit, also where
// the unit text lies over the button; the click goes the way a click of the
// window system goes, to whatever the window has at that point.
TEST(TarvoWindow, TheUnitButtonAnswersOnItsWholeFace)
{
    ResetExchange();
    RecordingPage host;
    RunMap(host, [&](CTarvoDlg& dlg) {
        ASSERT_TRUE(desktop::PostToWindow(mapdata::kMapTitle, desktop::kPlaceCommand, {0, 0, 640, 480}));
        ASSERT_TRUE(WaitUntil([&] { return dlg.isVisible() && dlg.windowHandle(); }));
        const QRect face = dlg.GetDlgItem(1013)->geometry();
        ASSERT_EQ(face, QRect(97, 51, 15, 14));
        for (int y = face.top(); y <= face.bottom(); ++y)
            for (int x = face.left(); x <= face.right(); ++x) {
                const BOOL before = dlg.m_bKmh;
                for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
                    QMouseEvent click(type, QPointF(x, y), dlg.mapToGlobal(QPointF(x, y)), Qt::LeftButton,
                                      type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                                      Qt::NoModifier);
                    QGuiApplication::sendEvent(dlg.windowHandle(), &click);
                }
                ASSERT_NE(dlg.m_bKmh, before) << x << "," << y;
            }
        EXPECT_EQ(dlg.Item<CTransparentStatic>(1011)->GetWindowText(), dlg.m_bKmh ? "Km/h" : "mph");
    });
}

// Contrast ratio of two colours as readability guidelines count it, from
// 1 (the same) to 21 (black on white).
double Contrast(const QColor& a, const QColor& b)
{
    auto luminance = [](const QColor& c) {
        auto channel = [](int value) {
            const double v = value / 255.0;
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
    };
    const double la = luminance(a) + 0.05, lb = luminance(b) + 0.05;
    return std::max(la, lb) / std::min(la, lb);
}

// The colour most pixels of the rectangle have: what lies under a text.
QColor Ground(const QImage& image, const QRect& rect)
{
    std::map<QRgb, int> counts;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            ++counts[image.pixel(x, y)];
    return QColor(std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                      return a.second < b.second;
                  })->first);
}

// The band with the car's speed and position as the user reads it, in
// both units and with the longest texts: each text whole in its place,
// none over the unit button or another text, each drawn readably on
// what lies under it.
TEST(TarvoWindow, TheReadoutIsReadableWholeAndClearOfTheUnitButton)
{
    ResetExchange();
    for (auto [key, value] : std::initializer_list<std::pair<const char*, const char*>>{
             {"S1", "-37.999999"}, {"S2", "-127.026130"}, {"Speed", "188"}, {"Tx1", "37"}, {"Tx2", "59"},
             {"Tx3", "59.9999 S"}, {"Tx4", "127"}, {"Tx5", "01"}, {"Tx6", "34.0680 W"}})
        mapdata::SavePosData(value, "CarPos_S", key);
    RecordingPage host;
    RunMap(host, [&](CTarvoDlg& dlg) {
        ASSERT_TRUE(desktop::PostToWindow(mapdata::kMapTitle, desktop::kPlaceCommand, {0, 0, 640, 480}));
        ASSERT_TRUE(WaitUntil([&] { return dlg.isVisible() && dlg.geometry() == QRect(0, 0, 640, 480); }));
        const int texts[] = {1006, 1007, 1008, 1010, 1011};
        for (BOOL kmh : {FALSE, TRUE}) {
            SCOPED_TRACE(kmh ? "km/h" : "mph");
            if (dlg.m_bKmh != kmh)
                dlg.OnBtnUnitChange();
            dlg.OnSndCarPos();
            const QImage face = dlg.grab().toImage();
            QDir().mkpath(BIN_DIR "/../test-output");
            face.save(BIN_DIR "/../test-output/" + QString(kmh ? "tarvo_readout_kmh.png" : "tarvo_readout_mph.png"));
            const QRect button = dlg.GetDlgItem(1013)->geometry();
            for (int id : texts) {
                const auto* label = dlg.Item<CTransparentStatic>(id);
                const QRect place = label->geometry();
                const QString text = label->GetWindowText();
                ASSERT_FALSE(text.isEmpty()) << id;
                EXPECT_FALSE(place.intersects(button)) << id;
                for (int other : texts)
                    EXPECT_TRUE(other == id || !place.intersects(dlg.GetDlgItem(other)->geometry())) << id << " " << other;
                const QRect inked = QFontMetrics(label->font()).boundingRect(text);
                EXPECT_LE(inked.width(), place.width()) << id << " " << text.toStdString();
                EXPECT_LE(QFontMetrics(label->font()).height(), place.height()) << id;
                const QColor ink = ColorFromRef(label->m_crText), ground = Ground(face, place);
                EXPECT_GE(Contrast(ink, ground), 4.5) << id << ": " << ink.name().toStdString() << " on "
                                                      << ground.name().toStdString();
            }
        }
    });
}

// The shipped page in the embedded browser: a recording of the drive drawn
// as a track whose points are its fixes, a pick on the page
// handed on as the recording and second, and calls of functions the page
// lacks refused.
TEST(TarvoPage, DrawsTheDrivesTrackOnTheShippedPageAndHandsPicksOn)
{
    const Drive& drive = TheDrive();
    const Selection around = FullestAndNeighbours(drive);
    ASSERT_FALSE(around.selected.isEmpty());
    const std::vector<Fix> fixes = FixesOf(GpsOf(drive.folder, around.selected));
    // The track's two ends, and a pick on a fix between them.
    ASSERT_GE(fixes.size(), 3u);
    const Fix& middle = fixes[fixes.size() / 2];
    // The recorder's side file with a bad first fix 30 km north and fixes of
    // quality 0 5 km north of the road between its own.
    const QList<QByteArray> ggaLines = GgaLinesOf(GpsOf(drive.folder, around.selected));
    QList<QByteArray> lines{Moved(ggaLines[0], 16.2, '1')};
    for (qsizetype i = 0; i < ggaLines.size(); ++i) {
        lines << ggaLines[i];
        if (i % 5 == 2)
            lines << Moved(ggaLines[i], 2.7, '0');
    }
    const QString folder = g_root->path() + "/page";
    QDir().mkpath(folder);
    WriteGps(GpsOf(folder, around.selected), lines);
    ResetExchange();
    Announce(folder, {{"0", around.selected}});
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
        EXPECT_FALSE(dlg.m_page.CallJScript("clearOvr"));  // before the page has loaded
        EXPECT_EQ(dlg.m_page.LastError(), "JSCall Error:\nUnknown name.");
        // Shown and placed as the viewer does it.
        ASSERT_TRUE(desktop::PostToWindow(mapdata::kMapTitle, desktop::kPlaceCommand, {0, 0, 800, 600}));
        ASSERT_TRUE(WaitUntil([&] { return dlg.isVisible() && dlg.geometry() == QRect(0, 0, 800, 600); }));
        ASSERT_TRUE(WaitUntil([&] { return dlg.m_pBrowser->IsLoaded(); }));
        EXPECT_FALSE(dlg.m_page.CallJScript("move9", {"1", "2", "#ff0000"}));
        EXPECT_EQ(dlg.m_page.LastError(), "JSCall Error:\nUnknown name.");
        EXPECT_TRUE(dlg.m_page.CallJScript("clearOvr"));
        ASSERT_TRUE(desktop::PostToWindow(mapdata::kMapTitle, mapdata::kSndSelectPos, {0, 0}));
        QJsonObject state;
        ASSERT_TRUE(WaitUntil([&] {
            state = QJsonDocument::fromJson(dlg.m_pBrowser->Evaluate("__mapState()").toString().toUtf8()).object();
            return state["tracks"].toArray()[0].isObject();
        }));
        // The good fixes alone, a straight road: its ends.
        const QJsonArray points = state["tracks"].toArray()[0].toObject()["points"].toArray();
        const std::vector<size_t> drawn{0, fixes.size() - 1};
        ASSERT_EQ(size_t(points.size()), drawn.size());
        for (size_t i = 0; i < drawn.size(); ++i) {
            EXPECT_NEAR(points[qsizetype(i)].toArray()[0].toDouble(), fixes[drawn[i]].lat.toDouble(), 1e-6) << i;
            EXPECT_NEAR(points[qsizetype(i)].toArray()[1].toDouble(), fixes[drawn[i]].lon.toDouble(), 1e-6) << i;
        }
        EXPECT_EQ(state["tracks"].toArray()[0].toObject()["colour"].toString(), ColourOf(around.selected));
        // The same marker twice is two picks.
        for (int n = 0; n < 2; ++n) {
            mapdata::SavePosData("", "CurrentFile", "s1");
            dlg.m_pBrowser->Evaluate("__simulateMarker(1)");
            ASSERT_TRUE(WaitUntil([] { return !mapdata::Load("CurrentFile", "s1").isEmpty(); })) << n;
            ASSERT_TRUE(WaitUntil([&] { return dlg.m_pBrowser->Evaluate("document.title").toString() == "map"; }));
            ASSERT_TRUE(WaitUntil([&] { return picksTold == n + 1; })) << n;
        }
        const QString second = QString::number(SecondsInto(around.selected, middle.stamp));
        dlg.m_pBrowser->Evaluate(QString("__simulatePick('%1','%2')").arg(middle.lat, middle.lon));
        ASSERT_TRUE(WaitUntil([&] { return mapdata::Load("Data1", "s1") == second; }));
        ASSERT_TRUE(WaitUntil([&] { return picksTold == 3; }));
        // On screen: the track's marker in its colour at its first fix,
        // where the page was centred.
        const QColor colour(ColourOf(around.selected));
        EXPECT_TRUE(WaitUntil([&] {
            const QImage page = dlg.m_pBrowser->grab().toImage();
            const QPoint centre = page.rect().center();
            for (int y = centre.y() - 4; y <= centre.y() + 4; ++y)
                for (int x = centre.x() - 4; x <= centre.x() + 4; ++x)
                    if (page.pixelColor(x, y) == colour)
                        return true;
            return false;
        }));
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

// A map window whose page still loads when the viewer tells it the file
// list and the car's position (as the viewer does right after starting it):
// both reach the page once it has loaded.
TEST(TarvoPage, WhatTheViewerToldWhileThePageLoadedReachesItOnceLoaded)
{
    const Drive& drive = TheDrive();
    const Selection around = FullestAndNeighbours(drive);
    ASSERT_FALSE(around.selected.isEmpty());
    const std::vector<Fix> fixes = FixesOf(GpsOf(drive.folder, around.selected));
    ASSERT_GE(fixes.size(), 2u);  // a track of two ends
    const Fix& car = fixes[fixes.size() / 2];
    ResetExchange();
    Announce(drive.folder, {{"0", around.selected}});
    mapdata::SavePosData(car.lat, "CarPos_S", "S1");
    mapdata::SavePosData(car.lon, "CarPos_S", "S2");
    const QString previous = QDir::currentPath();
    QDir::setCurrent(BIN_DIR);
    CTarvoDlg dlg;
    CDialog::SetModalHook([&](CDialog&) {
        [&] {
            ASSERT_NE(dlg.m_pBrowser, nullptr);
            ASSERT_FALSE(dlg.m_pBrowser->IsLoaded());
            dlg.ReloadFileList();
            dlg.OnSndCarPos();
            ASSERT_FALSE(dlg.m_pBrowser->IsLoaded());
            QJsonObject state;
            EXPECT_TRUE(WaitUntil([&] {
                if (!dlg.m_pBrowser->IsLoaded())
                    return false;
                state = QJsonDocument::fromJson(dlg.m_pBrowser->Evaluate("__mapState()").toString().toUtf8()).object();
                return state["tracks"].toArray()[0].isObject() && state["pin"].isArray();
            }));
            const QJsonArray points = state["tracks"].toArray()[0].toObject()["points"].toArray();
            ASSERT_EQ(points.size(), 2);
            EXPECT_NEAR(points[1].toArray()[1].toDouble(), fixes.back().lon.toDouble(), 1e-6);
            EXPECT_NEAR(state["pin"].toArray()[0].toDouble(), car.lat.toDouble(), 1e-6);
            EXPECT_NEAR(state["pin"].toArray()[1].toDouble(), car.lon.toDouble(), 1e-6);
        }();
        return 1;
    });
    dlg.DoModal();
    CDialog::SetModalHook(nullptr);
    QDir::setCurrent(previous);
}

// A track across 180 degrees on the shipped page: one line going on east
// past 180, with no point at the far side of the world, as the user sees
// it (picture saved): the track's colour lies right of its first fix
// (where the page was centred) and nowhere left of it. A pick there names
// its longitude from -180 to 180.
TEST(TarvoPage, ATrackAcross180DegreesIsOneLine)
{
    const TrackDrive drive = TrackDrives()[0];
    ASSERT_EQ(drive.what, "east across 180 degrees");
    const QString folder = g_root->path() + "/across180";
    QDir().mkpath(folder);
    const QString name = "20240101_120000_E.qvr";
    std::ofstream(GpsOf(folder, name).toStdString(), std::ios::binary) << drive.File();
    ResetExchange();
    Announce(folder, {{"0", name}});
    const QString previous = QDir::currentPath();
    QDir::setCurrent(BIN_DIR);
    CTarvoDlg dlg;
    auto body = [&] {
        ASSERT_TRUE(desktop::PostToWindow(mapdata::kMapTitle, desktop::kPlaceCommand, {0, 0, 800, 600}));
        ASSERT_TRUE(WaitUntil([&] { return dlg.isVisible() && dlg.m_pBrowser->IsLoaded(); }));
        dlg.ReloadFileList();
        QJsonArray points;
        ASSERT_TRUE(WaitUntil([&] {
            const QJsonObject state =
                QJsonDocument::fromJson(dlg.m_pBrowser->Evaluate("__mapState()").toString().toUtf8()).object();
            points = state["tracks"].toArray()[0].toObject()["points"].toArray();
            return points.size() == qsizetype(drive.Drawn().size());
        }));
        // The first fix east of 179.99, then on past 180.
        const double first = points[0].toArray()[1].toDouble();
        EXPECT_NEAR(first, 179.996, 1e-3);
        for (qsizetype i = 1; i < points.size(); ++i) {
            const double lon = points[i].toArray()[1].toDouble();
            EXPECT_GT(lon, first) << i;
            EXPECT_LT(lon, first + 0.05) << i;
        }
        EXPECT_NEAR(points[1].toArray()[1].toDouble(), 360 + QString::fromStdString(drive.lines[drive.Drawn()[1]].lon).toDouble(), 1e-6);
        // On screen: the track's red (drawn a little transparent) right of
        // the centre, none left of it.
        QImage page;
        auto redPixels = [&](int fromX, int toX) {
            int count = 0;
            for (int y = 0; y < page.height(); ++y) {
                const QRgb* line = reinterpret_cast<const QRgb*>(page.constScanLine(y));
                for (int x = fromX; x < toX; ++x)
                    count += qRed(line[x]) > 180 && qGreen(line[x]) < 90 && qBlue(line[x]) < 90;
            }
            return count;
        };
        const bool drawn = WaitUntil([&] {
            page = dlg.m_pBrowser->grab().toImage().convertToFormat(QImage::Format_RGB32);
            return redPixels(page.width() / 2 + 20, page.width()) > 100;
        });
        QDir().mkpath(BIN_DIR "/../test-output");
        dlg.grab().save(BIN_DIR "/../test-output/tarvo_track_across_180.png");
        ASSERT_TRUE(drawn);
        EXPECT_EQ(redPixels(0, page.width() / 2 - 20), 0);
        // A click right of the centre, past 180 on the map: the pick names
        // a western longitude and comes to a fix of the track.
        QStringList titles;
        const auto pick = dlg.m_pBrowser->OnTitleChange;
        dlg.m_pBrowser->OnTitleChange = [&](const QString& title) {
            titles << title;
            pick(title);
        };
        mapdata::SavePosData("", "Data1", "s1");
        dlg.m_pBrowser->Evaluate("(function(){var m=document.getElementById('map'),r=m.getBoundingClientRect();"
                                 "m.dispatchEvent(new MouseEvent('click',{bubbles:true,clientX:r.left+r.width*0.75,"
                                 "clientY:r.top+r.height/2}));})()");
        ASSERT_TRUE(WaitUntil([&] { return !mapdata::Load("Data1", "s1").isEmpty(); }));
        ASSERT_FALSE(titles.isEmpty());
        const double pickedLon = titles.front().section('_', 3, 3).toDouble();
        EXPECT_TRUE(pickedLon > -180 && pickedLon < -179.9) << titles.front().toStdString();
    };
    CDialog::SetModalHook([&](CDialog&) {
        body();
        return 1;
    });
    dlg.DoModal();
    CDialog::SetModalHook(nullptr);
    QDir::setCurrent(previous);
}

// The map program as the viewer starts it, offline, in the test's runtime
// folder unless another is given; its output is kept.
void StartMapProgram(QProcess& program, const QString& runtimeDir = QString())
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DESKTOP_ONLINE", "0");
    if (!runtimeDir.isEmpty())
        environment.insert("XDG_RUNTIME_DIR", runtimeDir);
    program.setProcessEnvironment(environment);
    program.setWorkingDirectory(BIN_DIR);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(BIN_DIR "/Tarvo", {});
}

// Waits for the program's end while the UI thread is served.
bool WaitForEnd(QProcess& program)
{
    return WaitUntil([&] { return program.state() == QProcess::NotRunning; });
}

// The program: a second start shows the viewer and ends at once; the
// viewer's quit ends the first.
TEST(TarvoProgram, ASecondStartEndsAtOnceAndQuitEndsTheFirst)
{
    ResetExchange();
    desktop::WindowEndpoint viewer(mapdata::kViewerTitle);
    int viewerShown = 0;
    viewer.On(desktop::kShowCommand, 1, [&](const std::vector<long>& v) { viewerShown += v[0] == SW_SHOW; });
    ASSERT_TRUE(viewer.Listen());
    QProcess first, second;
    StartMapProgram(first);
    ASSERT_TRUE(first.waitForStarted());
    ASSERT_TRUE(WaitUntil([] { return desktop::FindWindowByTitle(mapdata::kMapTitle); }));
    StartMapProgram(second);
    ASSERT_TRUE(WaitForEnd(second));
    EXPECT_TRUE(WaitUntil([&] { return viewerShown == 1; }));
    EXPECT_EQ(first.state(), QProcess::Running);
    ASSERT_TRUE(desktop::PostToWindow(mapdata::kMapTitle, desktop::kQuitCommand));
    ASSERT_TRUE(WaitForEnd(first));
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_EQ(mapdata::Load("DBWINDOWPOS", "DIVCOUNT"), "4");
}

// A map program started while the one before it still ends (its window
// gone, its lock still held, as by a program whose exit takes a while)
// waits for it and then runs, rather than taking the other for a running
// one and ending.
TEST(TarvoProgram, AStartWhileThePreviousOneStillEndsWaitsForItAndRuns)
{
    ResetExchange();
    desktop::WindowEndpoint viewer(mapdata::kViewerTitle);
    ASSERT_TRUE(viewer.Listen());
    // The ending program: flock holding the map program's lock until its
    // input ends (it says "held" once it holds it).
    QProcess ending;
    ending.start("flock", {QString::fromStdString(desktop::RuntimeDir()) + "/DorqaTarvo(=.=) unique instance.lock", "sh",
                           "-c", "echo held; exec cat"});
    ASSERT_TRUE(ending.waitForStarted());
    QByteArray said;
    ASSERT_TRUE(WaitUntil([&] { return (said += ending.readAll()).contains("held"); }));
    QProcess program;
    StartMapProgram(program);
    QByteArray output;
    ASSERT_TRUE(WaitUntil([&] {
        output += program.readAll();
        return output.contains("waiting for it") || program.state() == QProcess::NotRunning;
    })) << output.toStdString();
    EXPECT_EQ(program.state(), QProcess::Running) << output.toStdString();
    EXPECT_FALSE(desktop::FindWindowByTitle(mapdata::kMapTitle));
    ending.closeWriteChannel();
    ASSERT_TRUE(ending.waitForFinished());
    EXPECT_TRUE(WaitUntil([] { return desktop::FindWindowByTitle(mapdata::kMapTitle); }));
    EXPECT_EQ(program.state(), QProcess::Running);
    ASSERT_TRUE(desktop::PostToWindow(mapdata::kMapTitle, desktop::kQuitCommand));
    ASSERT_TRUE(WaitForEnd(program));
    EXPECT_EQ(program.exitCode(), 0);
}

// The map program lives only as long as a viewer can reach it: it ends when
// its viewer's window goes or was never there, when it cannot listen for
// the viewer, and on SIGTERM as on the viewer's quit. Each time it ends
// in order: its position is kept and its endpoint is gone.
TEST(TarvoProgram, EndsWithItsViewerAndDoesNotRunUnreachable)
{
    const QString mapEndpoint = desktop::WindowEndpointPath(mapdata::kMapTitle);
    // The viewer's window goes.
    {
        ResetExchange();
        auto viewer = std::make_unique<desktop::WindowEndpoint>(mapdata::kViewerTitle);
        ASSERT_TRUE(viewer->Listen());
        QProcess program;
        StartMapProgram(program);
        ASSERT_TRUE(WaitUntil([] { return desktop::FindWindowByTitle(mapdata::kMapTitle); }));
        EXPECT_EQ(program.state(), QProcess::Running);
        viewer.reset();
        ASSERT_TRUE(WaitForEnd(program));
        EXPECT_EQ(program.exitCode(), 0);
        EXPECT_TRUE(program.readAll().contains("the viewer \"Quorvane\" is gone"));
        EXPECT_EQ(mapdata::Load("DBWINDOWPOS", "DIVCOUNT"), "4");
        EXPECT_FALSE(QFileInfo::exists(mapEndpoint));
    }
    // No viewer at all.
    {
        QProcess program;
        StartMapProgram(program);
        ASSERT_TRUE(WaitForEnd(program));
        EXPECT_TRUE(program.readAll().contains("the viewer \"Quorvane\" is gone"));
        EXPECT_FALSE(QFileInfo::exists(mapEndpoint));
    }
    // SIGTERM, while the viewer is there.
    {
        ResetExchange();
        desktop::WindowEndpoint viewer(mapdata::kViewerTitle);
        ASSERT_TRUE(viewer.Listen());
        QProcess program;
        StartMapProgram(program);
        ASSERT_TRUE(WaitUntil([] { return desktop::FindWindowByTitle(mapdata::kMapTitle); }));
        ASSERT_EQ(kill(pid_t(program.processId()), SIGTERM), 0);
        ASSERT_TRUE(WaitForEnd(program));
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(mapdata::Load("DBWINDOWPOS", "DIVCOUNT"), "4");
        EXPECT_FALSE(QFileInfo::exists(mapEndpoint));
    }
    // A link folder that is not a private folder of the user: no endpoint.
    {
        QTemporaryDir runtime;
        ASSERT_TRUE(QFile::link(g_root->path(), runtime.path() + "/quorvane-link"));
        QProcess program;
        StartMapProgram(program, runtime.path());
        ASSERT_TRUE(WaitForEnd(program));
        const QByteArray output = program.readAll();
        EXPECT_TRUE(output.contains("is not a private folder of this user")) << output.toStdString();
        EXPECT_TRUE(output.contains("Tarvo: cannot listen")) << output.toStdString();
    }
}

TEST(WebPage, CallsNeedAPageAndPassTheirTextsAsLiterals)
{
    CWebPage page;
    EXPECT_FALSE(page.CallJScript("setpin", {"1", "2"}));
    EXPECT_EQ(page.LastError(), "JSCall Error:\nCannot GetScript");
    EXPECT_FALSE(page.SetDocument(nullptr));
    EXPECT_EQ(page.LastError(), "JSCall Error:\nNULL pointer");
    RecordingPage host;
    ASSERT_TRUE(page.SetDocument(&host));
    EXPECT_TRUE(page.CallJScript("move1", {"a", "b", "c"}));
    EXPECT_TRUE(page.CallJScript("clearOvr"));
    EXPECT_EQ(host.calls, (QStringList{"move1(a,b,c)", "clearOvr()"}));
    // Quotes and script in a text stay inside its string literal.
    const QString call = ScriptCallText("set\"pin", {"x\");alert(1);//", "y"});
    EXPECT_TRUE(call.contains(R"(["set\"pin"])")) << call.toStdString();
    EXPECT_TRUE(call.contains(R"(["x\");alert(1);//","y"])")) << call.toStdString();
}
