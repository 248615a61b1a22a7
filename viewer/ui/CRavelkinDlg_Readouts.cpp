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

#include <QFile>
#include <QPainter>

namespace {

// Bound on the records read from a ".3gf" file: hours of samples.
constexpr int kMaxSideRecords = 1 << 18;
constexpr int k3gfRecordSize = 10;

// The local second of a stamp (local wall-clock milliseconds counted as UTC).
time_t LocalSecondOfStamp(uint64_t ms)
{
    const time_t whole = time_t(ms / 1000);
    struct tm fields;
    gmtime_r(&whole, &fields);
    fields.tm_isdst = -1;
    return mktime(&fields);
}

// Index of the first sample that falls into the local second t, -1 for none.
int FirstAtSecond(const std::vector<GpsLine>& samples, time_t t)
{
    for (size_t i = 0; i < samples.size(); ++i)
        if (LocalSecondOfStamp(samples[i].stamp) == t)
            return int(i);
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
    QFile file(QString::fromStdString(SideFilePathOf(path.toStdString(), ".3gf")));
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

// The samples and their track as the map window reads them.
void CRavelkinDlg::GetGPS(const QString& path)
{
    m_gps = ReadGpsSideFile(SideFilePathOf(path.toStdString(), ".gps"));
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
    for (size_t i = 0; i < m_gps.gga.size(); ++i) {
        const uint64_t t = m_gps.gga[i].stamp;
        if (m_nLastGpsTime <= t && t < now) {
            CallGPSFunction(int(i));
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
    for (size_t i = 0; i < m_gps.rmc.size() && rmc < 0; ++i) {
        const uint64_t t = m_gps.rmc[i].stamp;
        if (m_nLastGpsTime <= t && t < m_nGpsWindowEnd)
            rmc = int(i);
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
    EvaluateGps(FirstAtSecond(m_gps.gga, t), FirstAtSecond(m_gps.rmc, t));
}

void CRavelkinDlg::ShowNoFix()
{
    DrawNumber("0", "0", "0", "0", "0N", "0E", "000", "0");
}

// One GGA sample, with the speed of an RMC sample (-1: the last speed used).
// Only a fix of the recording's track shows as a position, the same fixes
// the map window draws.
void CRavelkinDlg::EvaluateGps(int gga, int rmc)
{
    if (rmc >= 0 && size_t(rmc) < m_gps.rmc.size())
        m_strLastSpeed = QString::fromStdString(std::string(NmeaField(m_gps.rmc[size_t(rmc)].sentence, 7)));
    const auto fix = gga >= 0 && m_gps.FixAt(size_t(gga)) ? FixOf(m_gps.gga[size_t(gga)].sentence) : std::nullopt;
    if (!fix) {
        ShowNoFix();
        return;
    }
    // ddmm.mmmm and dddmm.mmmm: degrees before the last seven characters,
    // then two minute digits and the minute's fraction.
    struct Coordinate {
        QString degrees, minutes, seconds;
    };
    auto split = [](const std::string& field, const std::string& hemisphere) {
        const QString c = QString::fromStdString(field);
        const double seconds = ("0." + c.right(4)).toDouble() * 60.0;
        return Coordinate{c.left(c.size() - 7), c.right(7).left(2),
                          QString::asprintf("%.4f %s", seconds, hemisphere.c_str())};
    };
    const Coordinate latitude = split(fix->latField, fix->latHemisphere);
    const Coordinate longitude = split(fix->lonField, fix->lonHemisphere);
    const QString kmhText = QString::fromStdString(SpeedText(KmhOfKnots(m_strLastSpeed.toStdString()), true));
    ShowCarOnMap(QString::asprintf("%f", fix->lat), QString::asprintf("%f", fix->lon), kmhText,
                 {latitude.degrees, latitude.minutes, latitude.seconds, longitude.degrees, longitude.minutes,
                  longitude.seconds});
    DrawNumber(latitude.degrees, latitude.minutes, longitude.degrees, longitude.minutes, latitude.seconds,
               longitude.seconds, kmhText, QString::fromStdString(fix->quality));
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
    if (m_bOnline)
        m_bKmh = LoadSpeedUnitKmh();  // the map window may have switched it
    const QString shownSpeed = QString::fromStdString(SpeedText(texts[6].toInt(), m_bKmh));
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
    SaveSpeedUnit(m_bKmh);
    DrawGpsImage(m_bKmh ? 12 : 13, QPoint(862, 205));
    update(QRect(862, 205, 21, 12));
}
