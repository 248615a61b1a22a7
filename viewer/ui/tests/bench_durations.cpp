// Benchmark (run by hand): loads a card folder of 10,000 recordings into the
// main window's list with the worker's shipped settings and times the scan
// and the duration worker, and the event loop's longest stall while the
// worker fills the list; then times ffprobe -show_format on one real MP4
// file for comparison.
//   bench_durations [count]

#include "CMyListCtrl.h"
#include "CRavelkinApp.h"
#include "CRavelkinDlg.h"
#include "bytes_be.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

namespace {

void Put32(std::vector<uint8_t>& out, uint32_t v)
{
    uint8_t b[4];
    SetUINT32(b, v);
    out.insert(out.end(), b, b + 4);
}

void Put64(std::vector<uint8_t>& out, uint64_t v)
{
    uint8_t b[8];
    SetUINT64(b, v);
    out.insert(out.end(), b, b + 8);
}

void PutTag(std::vector<uint8_t>& out, const char* tag)
{
    out.insert(out.end(), tag, tag + 4);
}

std::vector<uint8_t> Qvr(uint32_t durationMs, uint64_t start)
{
    std::vector<uint8_t> out = {'Q', 'V', 'R', '1'};
    Put32(out, 8 + 20 + 16 + 13 + 12);
    PutTag(out, "INFO");
    Put32(out, 20), PutTag(out, "SNUM"), out.insert(out.end(), 12, '1');
    Put32(out, 16), PutTag(out, "STTM"), Put64(out, start);
    Put32(out, 13), PutTag(out, "NAME"), out.insert(out.end(), 5, 'V');
    Put32(out, 12), PutTag(out, "DURA"), Put32(out, durationMs);
    out.resize(out.size() + 4096);  // stands for the media data
    return out;
}

std::vector<uint8_t> Mp4(uint32_t durationMs, uint64_t start)
{
    std::vector<uint8_t> out;
    Put32(out, 16), PutTag(out, "ftyp"), PutTag(out, "isom"), Put32(out, 0);
    Put32(out, 8 + 10 + 16), PutTag(out, "free");
    Put32(out, 10), PutTag(out, "cprt"), out.insert(out.end(), 2, 'Q');
    Put32(out, 16), PutTag(out, "sttm"), Put64(out, start);
    Put32(out, 8 + 4096), PutTag(out, "mdat"), out.resize(out.size() + 4096);
    Put32(out, 8 + 8 + 100), PutTag(out, "moov");
    Put32(out, 8 + 100), PutTag(out, "mvhd"), Put32(out, 0), Put32(out, 0), Put32(out, 0), Put32(out, 1000),
        Put32(out, durationMs);
    out.resize(out.size() + 80);
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir dir;
    qputenv("XDG_CONFIG_HOME", (dir.path() + "/config").toUtf8());
    QApplication app(argc, argv);
    const QString record = dir.path() + "/card/Quorvane/Record";
    QDir().mkpath(record);
    for (int i = 0; i < count; ++i) {
        const bool mp4 = i % 2;
        char name[64];
        std::snprintf(name, sizeof name, "2011%02d%02d_%02d%02d00_%c.%s", 1 + i / 2000 % 12, 1 + i / 80 % 25,
                      i / 60 % 24, i % 60, "NEP"[i % 3], mp4 ? "mp4" : "qvr");
        std::vector<uint8_t> bytes = mp4 ? Mp4(60000, 1293840000000ull + i) : Qvr(60000, 1293840000000ull + i);
        std::ofstream(QString(record + "/" + name).toStdString(), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
    }

    nLANGUAGE = 2;
    theApp.LoadImages();
    CRavelkinDlg dlg;
    dlg.m_strText[3] = "Recordings: %d";
    dlg.InitialBitmapButton2();

    // Warm the cache with one full pass, then measure the second.
    dlg.Open1(record);
    while (dlg.m_bDuraBusy)
        PumpMessages(1);

    // A timer of interval 0 fires on every turn of the event loop: the
    // longest gap between two firings is the longest time the window could
    // not answer. Measured first for one second with nothing to do, which is
    // what the machine's load alone costs.
    QElapsedTimer turn;
    qint64 longestStallNs = 0;
    QTimer everyTurn;
    QObject::connect(&everyTurn, &QTimer::timeout, [&] {
        longestStallNs = std::max(longestStallNs, turn.nsecsElapsed());
        turn.restart();
    });
    turn.start();
    everyTurn.start(0);
    PumpMessages(1000);
    const double idleStallMs = double(longestStallNs) / 1e6;

    QElapsedTimer timer;
    timer.start();
    dlg.Open1(record);
    const double scanMs = double(timer.nsecsElapsed()) / 1e6;
    longestStallNs = 0;
    turn.restart();
    while (dlg.m_bDuraBusy)
        PumpMessages(1);
    everyTurn.stop();
    const double totalMs = double(timer.nsecsElapsed()) / 1e6;

    QElapsedTimer headers;
    headers.start();
    for (int row = 0; row < count; ++row) {
        int seconds = 0;
        QString start = "0";
        const QString name = dlg.m_List->GetItemText(row, 2);
        if (name.endsWith(".mp4"))
            dlg.GetDurationForMP4(name, &seconds, &start);
        else
            dlg.GetMilli(name, &seconds, &start);
    }
    const double headerUs = double(headers.nsecsElapsed()) / 1e3 / count;

    std::printf("recordings: %d, rows: %d\n", count, dlg.m_List->GetItemCount());
    std::printf("scan and sort: %.0f ms; with the duration worker: %.0f ms\n", scanMs, totalMs);
    std::printf("event loop's longest stall while the worker fills the list: %.1f ms (idle: %.1f ms)\n",
                double(longestStallNs) / 1e6, idleStallMs);
    std::printf("header read per file: %.1f us\n", headerUs);

    const QString sample = dir.path() + "/sample.mp4";
    QProcess::execute(FFMPEG_EXECUTABLE, {"-loglevel", "error", "-f", "lavfi", "-i",
                                          "testsrc=duration=4:size=640x480:rate=30", "-c:v", "mpeg4", "-y", sample});
    const int probes = 20;
    QElapsedTimer probe;
    probe.start();
    for (int i = 0; i < probes; ++i) {
        QProcess ffprobe;
        ffprobe.start(FFPROBE_EXECUTABLE, {"-v", "error", "-show_format", sample});
        ffprobe.waitForFinished();
    }
    const double probeUs = double(probe.nsecsElapsed()) / 1e3 / probes;
    std::printf("ffprobe -show_format per file: %.0f us\n", probeUs);
    std::printf("ffprobe per file / viewer header read per file: %.0f\n", probeUs / headerUs);
    std::printf("ffprobe per file / whole load per file: %.0f\n", probeUs / (totalMs * 1000 / count));
    return 0;
}
