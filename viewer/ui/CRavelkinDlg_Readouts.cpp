// The main window's readouts of a recording's side files: the G-sensor
// graph fed from the ".3gf" records and the GPS speed, lamp and position
// shown from the ".gps" sentences, both following the frames on screen.
// The side files are read once when a recording opens; whatever cannot be
// read (missing file, short record, a line without its stamp or checksum)
// is left out and shows as no data. Everything here runs on the UI thread.

#include "CRavelkinDlg.h"

#include "CDetailDlg.h"
#include "COvrWnd.h"
#include "CRavelkinApp.h"
#include "CRegistry.h"
#include "CTransparentGraph.h"
#include "CTransparentStatic.h"
#include "nmea.h"

#include <QFile>
#include <QPainter>

#include <algorithm>

namespace {

// Bound on the records or lines read from one side file: hours of samples.
constexpr int kMaxSideRecords = 1 << 18;
constexpr int k3gfRecordSize = 10;
constexpr int kGpsLineBuffer = 300;  // a line is read in pieces of at most 299 bytes

// The side file beside a recording: only the recording's own extension is
// replaced; "" for a path that is not a recording.
QString SideFilePath(const QString& recording, const char* extension)
{
    const QString suffix = recording.right(4).toLower();
    if (suffix != ".qvr" && suffix != ".mp4")
        return QString();
    return recording.left(recording.size() - 3) + extension;
}

// "[" + 13 digits + "]": the stamp the recorder writes before each sentence.
bool HasStamp(const QByteArray& line)
{
    if (line.size() < 15 || line[0] != '[' || line[14] != ']')
        return false;
    return std::all_of(line.begin() + 1, line.begin() + 14, [](char c) { return c >= '0' && c <= '9'; });
}

// The local second of a stamp (local wall-clock milliseconds counted as UTC).
time_t LocalSecondOfStamp(uint64_t ms)
{
    const time_t whole = time_t(ms / 1000);
    struct tm fields;
    gmtime_r(&whole, &fields);
    fields.tm_isdst = -1;
    return mktime(&fields);
}

// Index of the first stamp that falls into the local second t, -1 for none.
int FirstAtSecond(const QStringList& stamps, time_t t)
{
    for (int i = 0; i < stamps.size(); ++i)
        if (LocalSecondOfStamp(stamps[i].toULongLong()) == t)
            return i;
    return -1;
}

// Digit shown for character i of a speed text; anything else shows 0.
int DigitAt(const QString& text, qsizetype i)
{
    if (i < 0 || i >= text.size())
        return 0;
    const char16_t c = text[i].unicode();
    return (c >= u'0' && c <= u'9') ? int(c - u'0') : 0;
}

}  // namespace

// ---- G-sensor graph ---------------------------------------------------------------

void CRavelkinDlg::Get3G(const QString& path)
{
    m_arr3GData.clear();
    QFile file(SideFilePath(path, "3gf"));
    if (file.fileName().isEmpty() || !file.open(QIODevice::ReadOnly))
        return;
    int64_t first = -1;
    BYTE record[k3gfRecordSize];
    while (m_arr3GData.size() < kMaxSideRecords &&
           file.read(reinterpret_cast<char*>(record), k3gfRecordSize) == k3gfRecordSize) {
        const int64_t time = GetUINT32(record);
        if (first < 0)
            first = time;
        m_arr3GData.append(QString::asprintf("%lld_%d_%d_%d_", static_cast<long long>(m_bAbsTime ? time : time - first),
                                             GetUINT16(record + 4), GetUINT16(record + 6), GetUINT16(record + 8)));
    }
}

void CRavelkinDlg::Find3gf()
{
    if (nGPS && m_bAbsTime)
        SetTimer(kTimerGps, 1);
    const int pos = m_pOvrWnd->PlayPosMs();
    if (int64_t(m_nLast3gMs) + 1800 < pos)
        m_nLast3gMs = pos - 1800;
    for (const QString& text : m_arr3GData) {
        const int64_t t = QStringView(text).left(text.indexOf('_')).toLongLong();  // field 0, read per frame
        if (m_nLast3gMs <= t && t < pos) {
            m_strLast3G = text;
            Draw3gf(text);
        }
    }
    m_nLast3gMs = pos;
}

void CRavelkinDlg::Draw3gf(const QString& text)
{
    if (text.isEmpty())
        return;
    if (m_bDetailView) {
        m_pDetailDlg->ZProcess(GetItem2(1, text, "_").toInt(), GetItem2(2, text, "_").toInt(),
                               GetItem2(3, text, "_").toInt(), 0);
        return;
    }
    m_Graph->AddSample(GetItem2(1, text, "_").toInt(), GetItem2(2, text, "_").toInt(), GetItem2(3, text, "_").toInt());
}

// ---- GPS readout ------------------------------------------------------------------

void CRavelkinDlg::GetGPS(const QString& path)
{
    for (QStringList* store : {&m_arrGSV, &m_arrGSA, &m_arrRMC, &m_arrRMCTime, &m_arrGGA, &m_arrGGATime, &m_arrGLL})
        store->clear();
    QFile file(SideFilePath(path, "gps"));
    if (file.fileName().isEmpty() || !file.open(QIODevice::ReadOnly))
        return;
    for (int lines = 0; lines < kMaxSideRecords && !file.atEnd(); ++lines) {
        QByteArray line = file.readLine(kGpsLineBuffer);
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        if (!HasStamp(line))
            continue;
        const QByteArray sentence = line.mid(15);
        if (!nmea_checksum_ok(std::string_view(sentence.constData(), size_t(sentence.size()))))
            continue;
        const QString stored = QString::fromLatin1(sentence).replace(',', '_') + "_";
        const QString stamp = QString::fromLatin1(line.mid(1, 13));
        const QByteArray kind = sentence.left(6);
        if (kind == "$GPGSA") {
            m_arrGSA.append(stored);
        } else if (kind == "$GPGLL") {
            m_arrGLL.append(stored);
        } else if (kind == "$GPRMC") {
            m_arrRMC.append(stored);
            m_arrRMCTime.append(stamp);
        } else if (kind == "$GPGGA") {
            m_arrGGA.append(stored);
            m_arrGGATime.append(stamp);
        }
    }
}

// Shows every GGA sample stamped between the previous frame and this one
// (at most the last 2 s after a jump); after 2 s without one the lamp goes
// off.
void CRavelkinDlg::FindGPS()
{
    if (!m_bAbsTime)
        return;
    const uint64_t now = m_pOvrWnd->FrameTimeMs();
    if (m_nLastGpsTime + 2000 < now || m_nLastGpsTime > now)
        m_nLastGpsTime = now > 2000 ? now - 2000 : 0;
    m_nGpsWindowEnd = now;
    bool shown = false;
    for (int i = 0; i < m_arrGGATime.size(); ++i) {
        const uint64_t t = m_arrGGATime[i].toULongLong();
        if (m_nLastGpsTime <= t && t < now) {
            CallGPSFunction(i);
            m_nLastGgaShown = t;
            shown = true;
        }
    }
    if (!shown && m_nLastGgaShown != 0 && now > m_nLastGgaShown + 2000) {
        ShowNoFix();
        m_nLastGgaShown = 0;
    }
    m_nLastGpsTime = now;
}

void CRavelkinDlg::CallGPSFunction(int gga)
{
    int rmc = -1;
    for (int i = 0; i < m_arrRMCTime.size() && rmc < 0; ++i) {
        const uint64_t t = m_arrRMCTime[i].toULongLong();
        if (m_nLastGpsTime <= t && t < m_nGpsWindowEnd)
            rmc = i;
    }
    EvaluateGps(gga, rmc);
}

void CRavelkinDlg::CallGPSFunction2(int posMs)
{
    const int second = posMs / 1000;
    if (second == m_nLastGpsSec)
        return;
    m_nLastGpsSec = second;
    const time_t t = m_pOvrWnd->m_tStart + second;
    EvaluateGps(FirstAtSecond(m_arrGGATime, t), FirstAtSecond(m_arrRMCTime, t));
}

void CRavelkinDlg::ShowNoFix()
{
    DrawNumber("0", "0", "0", "0", "0N", "0E", "000", "0");
}

// One GGA sample, with the speed of an RMC sample (-1: the last speed used).
void CRavelkinDlg::EvaluateGps(int gga, int rmc)
{
    if (gga < 0 || gga >= m_arrGGA.size() || gga >= m_arrRMC.size()) {
        ShowNoFix();
        return;
    }
    const QString& sentence = m_arrGGA[gga];
    auto field = [&](int n) { return GetItem2(n, sentence, "_"); };
    const QString lat = field(2), latHemisphere = field(3), lon = field(4), lonHemisphere = field(5), fix = field(6);
    const bool fixed = fix == "1" || fix == "2";
    if (fixed && field(8).toFloat() > 3.0f) {
        ShowNoFix();
        return;
    }
    QString speed = m_strLastSpeed;
    if (rmc >= 0 && rmc < m_arrRMC.size()) {
        speed = GetItem2(7, m_arrRMC[rmc], "_");
        m_strLastSpeed = speed;
    }
    // ddmm.mmmm and dddmm.mmmm: degrees before the last seven characters.
    struct Coordinate {
        QString degrees, minutes;
        double decimal, seconds;
    };
    auto split = [](const QString& c) {
        const QString degrees = c.size() > 7 ? c.left(c.size() - 7) : QString();
        return Coordinate{degrees, c.right(7).left(2), degrees.toDouble() + c.right(7).toDouble() / 60.0,
                          ("0." + c.right(4)).toDouble() * 60.0};
    };
    const Coordinate latitude = split(lat), longitude = split(lon);
    // Speed over ground in knots; a negative or absurd value shows as a bound.
    const double kmh = std::clamp(speed.toDouble() * 1.852, 0.0, 999.0);
    const bool valid = !lat.isEmpty() && !lon.isEmpty() && field(7).toInt() >= 3 && fixed &&
                       latitude.decimal <= 1000 && longitude.decimal <= 1000 && !sentence.contains('[') &&
                       sentence.size() >= 4 && sentence[sentence.size() - 4] == '*';
    if (!valid) {
        ShowNoFix();
        return;
    }
    const QString latSeconds = QString::asprintf("%.4f %s", latitude.seconds, qPrintable(latHemisphere));
    const QString lonSeconds = QString::asprintf("%.4f %s", longitude.seconds, qPrintable(lonHemisphere));
    const QString kmhText = QString::asprintf("%.3d", int(kmh));
    // Southern and western positions are negative on the map.
    ShowCarOnMap(QString(latHemisphere == "N" ? "" : "-") + QString::asprintf("%f", latitude.decimal),
                 QString(lonHemisphere == "E" ? "" : "-") + QString::asprintf("%f", longitude.decimal), kmhText,
                 {latitude.degrees, latitude.minutes, latSeconds, longitude.degrees, longitude.minutes, lonSeconds});
    DrawNumber(latitude.degrees, latitude.minutes, longitude.degrees, longitude.minutes, latSeconds, lonSeconds,
               kmhText, fix);
}

void CRavelkinDlg::DrawNumber(const QString& latDegrees, const QString& latMinutes, const QString& lonDegrees,
                              const QString& lonMinutes, const QString& latSeconds, const QString& lonSeconds,
                              const QString& speed, const QString& fix)
{
    QString texts[8] = {latDegrees, latMinutes, lonDegrees, lonMinutes, latSeconds, lonSeconds, speed, fix};
    if (fix == "1" || fix == "2") {
        m_strLastGps.clear();
        for (const QString& text : texts)
            m_strLastGps += text + "_";
    } else {
        // Without a fix the last position and speed stay; only the lamp goes off.
        for (int i = 0; i < 7; ++i)
            texts[i] = GetItem2(i, m_strLastGps, "_");
        texts[7] = "0";
    }
    QString shownSpeed = texts[6];
    if (!m_bKmh)
        shownSpeed = QString::asprintf("%.3d", int(shownSpeed.toInt() * 0.621371));
    DrawGpsImage(texts[7] == "0" ? 10 : 11, QPoint(757, 210));
    const int digits[3] = {DigitAt(shownSpeed, 0), DigitAt(shownSpeed, 1), DigitAt(shownSpeed, shownSpeed.size() - 1)};
    for (int i = 0; i < 3; ++i)
        DrawGpsImage(digits[i], QPoint(803 + 20 * i, 203));
    DrawGpsImage(m_bKmh ? 12 : 13, QPoint(862, 205));
    // The digits and the unit beside them (to x 883), then the lamp: the
    // window shows them from the background image, so each must be
    // repainted whole.
    update(QRect(QPoint(800, 203), QPoint(882, 232)));
    update(QRect(QPoint(757, 209), QPoint(788, 234)));
    const std::pair<int, int> labels[] = {{1097, 0}, {1098, 1}, {1099, 4}, {1100, 2}, {1101, 3}, {1102, 5}};
    for (const auto& [id, text] : labels)
        Label(id)->SetWindowText(texts[text]);
}

void CRavelkinDlg::DrawGpsImage(int entry, QPoint at)
{
    if (entry < 0 || size_t(entry) >= m_bmpGps.size())
        return;
    QPainter dc(&m_dcBack);
    dc.drawPixmap(at, m_bmpGps[size_t(entry)]);
}

void CRavelkinDlg::OnChangeSpeed()
{
    if (!nGPS)
        return;
    m_bKmh = !m_bKmh;
    CRegistry(HKEY_CURRENT_USER).SaveKey(kSettingsKey, "NSPEED", m_bKmh ? "1" : "0");
    DrawGpsImage(m_bKmh ? 12 : 13, QPoint(862, 205));
    update(QRect(862, 205, 21, 12));
}
