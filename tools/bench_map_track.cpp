// bench_map_track [FIXES]: the map window draws a recording of FIXES GGA
// fixes (200,000 by default, a 17 MB ".gps" file: a road of 200-fix legs
// turning left and right) on the shipped page in the embedded browser,
// offscreen. Prints the time the window takes to read and thin the track,
// the time until the page holds it and answers, how many points it was
// sent, and the longest the window's event loop went unanswered meanwhile
// (run by hand).

#include "CTarvoDlg.h"
#include "CWebBrowser2.h"
#include "MapData.h"
#include "nmea_text.h"
#include "window_link.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

namespace {

// The side file: one fix a second, east and north in turn in legs of 200
// fixes, a staircase that turns left and right.
void WriteDrive(const std::string& path, int fixes)
{
    std::ofstream out(path, std::ios::binary);
    double lat = 37.5 * 60, lon = 127.0 * 60;  // minutes
    for (int i = 0; i < fixes; ++i) {
        (i / 200 % 2 ? lat : lon) += 0.005;
        char body[160];
        std::snprintf(body, sizeof body, "GPGGA,120000.000,%02d%07.4f,N,%03d%07.4f,E,1,08,0.9,38.0,M,17.0,M,,",
                      int(lat / 60), std::fmod(lat, 60.0), int(lon / 60), std::fmod(lon, 60.0));
        out << "[" << 1704110400000LL + 1000LL * i << "]" << Nmea(body) << "\n";
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const int fixes = argc > 1 ? std::atoi(argv[1]) : 200000;
    QTemporaryDir root;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("XDG_CONFIG_HOME", (root.path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (root.path() + "/data").toUtf8());
    QDir().mkpath(root.path() + "/runtime");
    QFile::setPermissions(root.path() + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", (root.path() + "/runtime").toUtf8());
    qputenv("DESKTOP_ONLINE", "1");
    qputenv("QUORVANE_TILE_URL", "");
    PrepareApplicationProcess();
    QApplication app(argc, argv);
    QDir::setCurrent(BIN_DIR);

    const std::string gps = root.path().toStdString() + "/20240101_120000_N.gps";
    WriteDrive(gps, fixes);
    std::printf("side file: %d fixes, %.1f MB\n", fixes, double(QFileInfo(QString::fromStdString(gps)).size()) / 1e6);
    mapdata::SavePosData(root.path(), "CFolder_S", "S1");
    mapdata::SavePosData("20240101_120000_N.qvr", "FileList_S", "0");

    int status = 1;
    CTarvoDlg dlg;
    CDialog::SetModalHook([&](CDialog&) {
        desktop::PostToWindow(mapdata::kMapTitle, desktop::kPlaceCommand, {0, 0, 1024, 768});
        QElapsedTimer wait;
        wait.start();
        while (!(dlg.m_pBrowser && dlg.m_pBrowser->IsLoaded()) && wait.elapsed() < 60000)
            PumpMessages(5);
        if (!dlg.m_pBrowser || !dlg.m_pBrowser->IsLoaded()) {
            std::fprintf(stderr, "the page did not load\n");
            return 1;
        }
        // The event loop's longest gap between 5 ms ticks.
        QElapsedTimer sinceTick;
        qint64 longestGap = 0;
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, [&] {
            longestGap = std::max(longestGap, sinceTick.restart());
        });
        QElapsedTimer clock;
        clock.start();
        sinceTick.start();
        tick.start(5);
        const std::clock_t cpuBefore = std::clock();
        dlg.ReloadFileList();
        const qint64 loaded = clock.elapsed();
        const double loadedCpu = double(std::clock() - cpuBefore) * 1000 / CLOCKS_PER_SEC;
        while (dlg.HasTimer(CTarvoDlg::kDrainTimer))
            PumpMessages(1);
        const qint64 sent = clock.elapsed();
        qsizetype points = 0;
        while (clock.elapsed() < 600000) {
            const QJsonObject state =
                QJsonDocument::fromJson(dlg.m_pBrowser->Evaluate("__mapState()").toString().toUtf8()).object();
            const QJsonValue track = state["tracks"].toArray()[0];
            points = track.isObject() ? track.toObject()["points"].toArray().size() : 0;
            if (points == qsizetype(dlg.m_slots[0].track.empty() ? 0 : ThinTrack(dlg.m_slots[0].track,
                                                                                  CTarvoDlg::kTrackPoints).size()))
                break;
        }
        const qint64 answered = clock.elapsed();
        tick.stop();
        std::printf("read, track and thinning: %lld ms (%.0f ms of processor time)\n", static_cast<long long>(loaded),
                    loadedCpu);
        std::printf("all calls sent:           %lld ms\n", static_cast<long long>(sent));
        std::printf("page holds the track:     %lld ms (%lld points of %zu fixes)\n",
                    static_cast<long long>(answered), static_cast<long long>(points), dlg.m_slots[0].track.size());
        std::printf("longest event-loop gap:   %lld ms\n", static_cast<long long>(longestGap));
        status = points > 0 ? 0 : 1;
        return 1;
    });
    dlg.DoModal();
    CDialog::SetModalHook(nullptr);
    return status;
}
