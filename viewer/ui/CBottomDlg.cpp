/*
 * Runs the bottom panel: a calendar of recorded days and three strips that show which hours,
 * minutes and seconds hold recordings. The strips are built from the main window's list, from
 * coarse to fine: SettingMap marks the hours, SettingMinMap the minutes of one hour and
 * SettingSecMap the seconds of one minute, each through MarkUnits. The selected date and time
 * steer this chain, and -1 as hour, minute or second asks for the first marked cell. A strip click
 * rebuilds the finer strips and looks for a recording to play; a calendar click or a month step
 * changes the day.
 */
#include "CBottomDlg.h"

#include "CMyListCtrl.h"
#include "CRavelkinApp.h"
#include "CRavelkinDlg.h"
#include "CTrackLookButton.h"
#include "CTransparentStatic.h"
#include "TextFormat.h"

#include <QPainter>

#include <algorithm>

namespace {

// StepMonth keeps to these years; SetActive and SettingEventMap take whatever date they are given.
constexpr int kFirstYear = 1971, kLastYear = 2037;

// The panel's right part: the strip labels and the three strips.
const QRect kStripArea(QPoint(249, 0), QPoint(1023, 110));

// Times are wall-clock values handled as if they were UTC. gmtime_r here and timegm in DayStart
// undo each other without a time zone, so a day has 86400 seconds and the hour cells line up with
// it.
struct tm Fields(time_t t)
{
    struct tm fields;
    gmtime_r(&t, &fields);
    return fields;
}

time_t DayStart(int year, int month, int day)
{
    struct tm fields = {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    return timegm(&fields);
}

// Returns -1 for a strip without marks; callers have to test for it before they use the index.
int FirstMarked(const CSearchMapWnd& strip)
{
    for (int i = 0; i < strip.GetUnitCount(); ++i)
        if (strip.GetMapItem(i) != kKindNone)
            return i;
    return -1;
}

void ClearStrip(CSearchMapWnd& strip)
{
    for (int i = 0; i < strip.GetUnitCount(); ++i)
        strip.SetMapItem(i, kKindNone);
}

// Rank of a class when a strip click picks among recordings: E, P, M, N.
int PlayRank(const QString& letter)
{
    const char* order = "NMPE";
    // An unknown or longer text gives -1 and so rank 0, which never beats the starting rank in
    // SelectCoveringRow. N gives 1, M 2, P 3 and E 4.
    const qsizetype at = letter.size() == 1 ? QByteArray(order).indexOf(letter.toLatin1().at(0)) : -1;
    return int(at) + 1;
}

}  // namespace

CBottomDlg::CBottomDlg(CRavelkinDlg* main)
    : CWnd(main), m_pMainDlg(main), m_wndHourMap(this), m_wndMinMap(this), m_wndSecMap(this), m_wndCalendar(this)
{
    hide();
    for (int id : {1028, 1029, 1030, 1031, 1034, 1035})
        new CTrackLookButton(this, id);
    for (int id : {1032, 1033})
        new CTransparentStatic(this, id, Qt::AlignCenter);
    // The flag is read each time a strip asks, so the strips follow the main window's state
    // without being told of a change.
    for (CSearchMapWnd* strip : {&m_wndHourMap, &m_wndMinMap, &m_wndSecMap})
        strip->m_acceptsInput = [this] { return m_pMainDlg->m_bSeekEnable != 0; };
    OnMessage(WM_CALENDAR_CLICK, [this](WPARAM w, LPARAM l) { return OnClickCalendar(w, l); });
    OnMessage(WM_SEARCHMAP_CLICK, [this](WPARAM w, LPARAM l) { return OnClickSearchMap(w, l); });
    // The buttons work in two rows: 1028 and 1030 stand around the year and step it back and
    // ahead, 1029 and 1031 do the same for the month below.
    OnCommand(1028, [this] { OnButtonLeftyear(); });
    OnCommand(1030, [this] { OnButtonLeftmonth(); });
    OnCommand(1029, [this] { OnButtonRightyear(); });
    OnCommand(1031, [this] { OnButtonRightmonth(); });
}

BOOL CBottomDlg::Create()
{
    return OnInitDialog();
}

BOOL CBottomDlg::OnInitDialog()
{
    m_pNameArray = nullptr;
    std::fill(std::begin(m_dwDayData), std::end(m_dwDayData), 0u);
    m_dcMem = QPixmap::fromImage(theApp.m_bmpBottomBack);
    m_wndHourMap.SetUnitCount(24);
    m_wndMinMap.SetUnitCount(60);
    m_wndSecMap.SetUnitCount(60);
    // A zero year, month or day means that no date is chosen yet, and SettingMap then returns at
    // once.
    m_nSelYear = m_nSelMonth = m_nSelDay = m_nSelHour = m_nSelMin = m_nSelSec = 0;
    InitialBitmapButton();
    // Year 0 asks for today's date. It comes after the controls are placed and sets the year and
    // month texts too.
    SetActive(0, -1, -1);
    return TRUE;
}

// Places the controls of the panel; the languages differ only in the
// picture that labels the strips.
void CBottomDlg::InitialBitmapButton()
{
    struct Picture {
        int id, normal, hover, down;
        QRect place;
    };
    const int stripLabels = nLANGUAGE == 2 ? 316 : 274;
    const Picture pictures[] = {
        {1028, 249, 250, 248, {16, 35, 20, 20}}, {1030, 246, 247, 245, {86, 35, 20, 20}},
        {1029, 202, 203, 201, {16, 57, 20, 20}}, {1031, 199, 200, 198, {86, 57, 20, 20}},
        {1034, 271, 271, 271, {114, 7, 133, 12}}, {1035, stripLabels, stripLabels, stripLabels, {248, 20, 31, 75}},
    };
    for (const Picture& p : pictures) {
        auto* button = Item<CTrackLookButton>(p.id);
        button->LoadBitmaps(UINT(p.normal), UINT(p.hover), 0, UINT(p.down));
        button->MoveWindow(p.place.x(), p.place.y(), p.place.width(), p.place.height());
    }
    const std::pair<int, QRect> texts[] = {{1033, {37, 37, 48, 20}}, {1032, {37, 59, 48, 20}}};
    for (const auto& [id, place] : texts) {
        auto* text = Item<CTransparentStatic>(id);
        text->setFont(LogFont("Arial", 15, 0));
        text->m_bSetTextColor = TRUE;
        text->m_crText = RGB(255, 255, 255);
        text->MoveWindow(place.x(), place.y(), place.width(), place.height());
    }
    m_wndCalendar.MoveWindow(119, 19, 123, 85);
    m_wndHourMap.MoveWindow(281, 26, 721, 14);
    m_wndMinMap.MoveWindow(281, 51, 721, 14);
    m_wndSecMap.MoveWindow(281, 76, 721, 14);
}

void CBottomDlg::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.drawPixmap(0, 0, m_dcMem);
}

void CBottomDlg::SetActive(int year, int month, int day)
{
    // Nothing is redrawn for the date already shown, so calling this with every new time is cheap.
    if (year == m_wndCalendar.m_nYear && month == m_wndCalendar.m_nMonth && day == m_wndCalendar.m_nDay)
        return;
    if (year == 0) {
        const struct tm today = CCalendar::Today();
        year = today.tm_year + 1900;
        month = today.tm_mon + 1;
        day = today.tm_mday;
    }
    m_wndCalendar.m_nYear = year;
    m_wndCalendar.m_nMonth = month;
    m_wndCalendar.m_nDay = day;
    Item<CTransparentStatic>(1033)->SetWindowText(FormatInts(m_pMainDlg->m_strText[10], {year}));
    Item<CTransparentStatic>(1032)->SetWindowText(FormatInts(m_pMainDlg->m_strText[11], {month}));
    m_wndCalendar.update();
}

void CBottomDlg::SettingEventMap(time_t t)
{
    const struct tm when = Fields(t);
    // Compared before the members are overwritten below. The second is left out on purpose of
    // cost: from 10:05:58 to 10:05:59 only the current cells move, while 10:06:00 reads the list
    // again and rebuilds the strips.
    const bool changed = !(when.tm_hour == m_nSelHour && when.tm_min == m_nSelMin &&
                           when.tm_year + 1900 == m_nSelYear && when.tm_mon + 1 == m_nSelMonth &&
                           when.tm_mday == m_nSelDay);
    m_nSelYear = when.tm_year + 1900;
    m_nSelMonth = when.tm_mon + 1;
    m_nSelDay = when.tm_mday;
    m_nSelHour = when.tm_hour;
    m_nSelMin = when.tm_min;
    m_nSelSec = when.tm_sec;
    SetActive(m_nSelYear, m_nSelMonth, m_nSelDay);
    m_pMainDlg->GetCalendarData(m_nSelYear, m_nSelMonth, m_dwDayData);
    // The array always has 31 entries, whatever the month's length; a nonzero entry marks the day
    // as recorded.
    for (int d = 0; d < 31; ++d)
        m_wndCalendar.m_bRecorded[d] = m_dwDayData[d] != 0;
    m_wndCalendar.update();
    if (changed) {
        SettingMap();
    } else {
        m_wndHourMap.SetCurMap(m_nSelHour);
        m_wndMinMap.SetCurMap(m_nSelMin);
        m_wndSecMap.SetCurMap(m_nSelSec);
    }
    update(kStripArea);
}

time_t CBottomDlg::SelectedDayStart() const
{
    return DayStart(m_nSelYear, m_nSelMonth, m_nSelDay);
}

// The main list's row as the strips read it: its name's wall-clock time as
// start, plus its duration column as end. Rows that are no recording names
// (the placeholder row among them) are not read.
bool CBottomDlg::ReadRow(int row, RowSpan* span) const
{
    span->name = m_pMainDlg->m_List->GetItemText(row, 2);
    bool valid = false;
    span->start = CRavelkinDlg::NameTime(span->name, &valid);
    if (!valid)
        return false;
    span->letter = CRavelkinDlg::GetItem(2, span->name + "_", "_");
    // A duration that is not a number reads as 0, which leaves a span of one second because the
    // end is included.
    span->end = span->start + m_pMainDlg->m_List->GetItemText(row, 3).toInt();
    return true;
}

bool CBottomDlg::IsFiltered(const QString& letter) const
{
    // Only these three classes have a filter button. M and unknown letters fall through and count
    // as unfiltered.
    const std::pair<const char*, int> filters[] = {{"N", 1039}, {"E", 1040}, {"P", 1041}};
    for (const auto& [cls, id] : filters)
        if (letter == cls)
            return !m_pMainDlg->Item<CTrackLookButton>(id)->GetCheckBut();
    return false;
}

BYTE CBottomDlg::ClassKind(const QString& letter)
{
    if (letter == "N") return kKindNormal;
    if (letter == "M") return kKindManual;
    if (letter == "P") return kKindParking;
    if (letter == "E") return kKindEvent;
    return kKindNone;
}

// A cell of `unit` seconds is marked by every unfiltered recording whose
// span [start, end] reaches into it, and keeps the highest kind.
void CBottomDlg::MarkUnits(CSearchMapWnd& strip, time_t first, int unit)
{
    const int count = strip.GetUnitCount();
    std::vector<BYTE> kinds(size_t(count), kKindNone);
    // The last second that belongs to the strip. Clipping a span to it keeps the highest index at
    // count - 1: for the hours, 86399 / 3600 = 23.
    const time_t last = first + time_t(count) * unit - 1;
    RowSpan span;
    for (int row = 0; row < m_pMainDlg->m_List->GetItemCount(); ++row) {
        if (!ReadRow(row, &span) || IsFiltered(span.letter) || span.end < first || span.start > last)
            continue;
        const BYTE kind = ClassKind(span.letter);
        // Both ends are rounded down to a cell. In the minute strip of 10:00, a recording from
        // 10:01:30 to 10:03:00 gives 90 / 60 = 1 and 180 / 60 = 3, so cells 1 to 3 are marked.
        const int from = int((std::max(span.start, first) - first) / unit);
        const int to = int((std::min(span.end, last) - first) / unit);
        for (int i = from; i <= to; ++i)
            kinds[size_t(i)] = std::max(kinds[size_t(i)], kind);
    }
    for (int i = 0; i < count; ++i)
        strip.SetMapItem(i, kinds[size_t(i)]);
    strip.update();
}

void CBottomDlg::SettingMap()
{
    if (!m_nSelYear || !m_nSelMonth || !m_nSelDay || !m_pNameArray || m_pNameArray->isEmpty())
        return;
    // The finer strips are emptied first because they are filled again only if some hour is
    // marked; otherwise they would keep the marks of the previous day.
    ClearStrip(m_wndMinMap);
    ClearStrip(m_wndSecMap);
    MarkUnits(m_wndHourMap, SelectedDayStart(), 3600);
    // The selected hour stays only if it holds a recording, else the first marked hour is shown.
    // m_nSelHour itself is not changed.
    const int hour =
        (m_nSelHour != -1 && m_wndHourMap.GetMapItem(m_nSelHour) != kKindNone) ? m_nSelHour : FirstMarked(m_wndHourMap);
    if (hour >= 0) {
        m_wndHourMap.SetCurMap(hour);
        SettingMinMap(hour, -1);
    }
    InvalidateStrips();
}

void CBottomDlg::SettingMinMap(int hour, int)
{
    if (!m_pNameArray)
        return;
    MarkUnits(m_wndMinMap, SelectedDayStart() + hour * 3600, 60);
    // Unlike the hour, a selected minute is kept even where nothing is marked. With 09:15 selected
    // and recordings only in hour 13, the strips show 13:15.
    const int minute = m_nSelMin != -1 ? m_nSelMin : FirstMarked(m_wndMinMap);
    if (minute < 0)
        return;
    m_wndMinMap.SetCurMap(minute);
    SettingSecMap(hour, minute, -1);
}

void CBottomDlg::SettingSecMap(int hour, int minute, int)
{
    if (!m_pNameArray || m_pNameArray->isEmpty())
        return;
    MarkUnits(m_wndSecMap, SelectedDayStart() + hour * 3600 + minute * 60, 1);
    // Any second from 0 up is kept as chosen; only -1 looks for the first mark.
    const int second = m_nSelSec > -1 ? m_nSelSec : FirstMarked(m_wndSecMap);
    if (second >= 0)
        m_wndSecMap.SetCurMap(second);
}

void CBottomDlg::ClearMap()
{
    for (CSearchMapWnd* strip : {&m_wndHourMap, &m_wndMinMap, &m_wndSecMap})
        ClearStrip(*strip);
    InvalidateStrips();
}

void CBottomDlg::InvalidateStrips()
{
    for (CSearchMapWnd* strip : {&m_wndSecMap, &m_wndMinMap, &m_wndHourMap}) {
        strip->update();
        // The panel's own area behind the strip is repainted as well as the strip.
        update(strip->geometry());
    }
}

// Lists the calendar's selected day. The calendar has set its selected day
// already; the message's parameters are not read.
LRESULT CBottomDlg::OnClickCalendar(WPARAM, LPARAM)
{
    if (m_pMainDlg->m_bDuraBusy)
        return 0;
    // A repeated click lists the day again only on the 1st, which is how the
    // 1st of a month reached with the year and month buttons gets listed.
    if (m_nSelDay != 1 && m_wndCalendar.m_nYear == m_nSelYear && m_wndCalendar.m_nMonth == m_nSelMonth &&
        m_wndCalendar.m_nDay == m_nSelDay)
        return 0;
    // Checked before the selection changes, so a click made before a name list is set leaves the
    // old day selected.
    if (!m_pNameArray)
        return 0;
    m_pMainDlg->OnStopBtn();
    for (int id : {1039, 1040, 1041})
        m_pMainDlg->Item<CTrackLookButton>(id)->SetButtonPush(TRUE);
    m_nSelYear = m_wndCalendar.m_nYear;
    m_nSelMonth = m_wndCalendar.m_nMonth;
    m_nSelDay = m_wndCalendar.m_nDay;
    // The new day has no chosen time yet, so strips built from this selection open at its first
    // recording.
    m_nSelHour = m_nSelMin = m_nSelSec = -1;
    // The day is passed as eight digits: 5 March 2024 becomes 20240305.
    m_pMainDlg->RefillList(false, QString::asprintf("%04d%02d%02d", m_nSelYear, m_nSelMonth, m_nSelDay));
    m_pMainDlg->Item<CTrackLookButton>(1045)->SetButtonPush(TRUE);
    return 0;
}

// Plays the recording that covers the chosen second, from that second.
LRESULT CBottomDlg::OnClickSearchMap(WPARAM strip, LPARAM index)
{
    if (m_pMainDlg->m_bDuraBusy || !m_pMainDlg->SetButtonBlock(FALSE))
        return 0;
    // Forgets the old time, so that the finer strips go to their first mark below the clicked cell
    // instead of keeping the old minute or second.
    m_nSelHour = m_nSelMin = m_nSelSec = -1;
    // The message names its strip by address. A click on the seconds rebuilds nothing, as no finer
    // strip exists.
    if (strip == reinterpret_cast<WPARAM>(&m_wndHourMap))
        SettingMinMap(int(index), -1);
    else if (strip == reinterpret_cast<WPARAM>(&m_wndMinMap))
        SettingSecMap(m_wndHourMap.GetCurMap(), int(index), -1);
    InvalidateStrips();
    // The time is read from the strips' current cells, not from the members, which were just set
    // to -1.
    const int hour = m_wndHourMap.GetCurMap(), minute = m_wndMinMap.GetCurMap(), second = m_wndSecMap.GetCurMap();
    QString name;
    int offset = 0;
    if (hour >= 0 && minute >= 0 && second >= 0 &&
        SelectCoveringRow(SelectedDayStart() + hour * 3600 + minute * 60 + second, &name, &offset))
        m_pMainDlg->PlayFileSeek(name, offset);
    else
        m_pMainDlg->SetButtonBlock(TRUE);
    return 0;
}

// Selects the list row that covers target: of the rows whose span holds it,
// the one of the most important class (E, P, M, N; others never), the
// earlier row on equal class. Class filters do not apply here.
bool CBottomDlg::SelectCoveringRow(time_t target, QString* name, int* offset)
{
    CMyListCtrl* list = m_pMainDlg->m_List;
    int bestRank = 0;
    RowSpan span;
    for (int row = 0; row < list->GetItemCount(); ++row) {
        if (!ReadRow(row, &span) || span.start > target || target > span.end || PlayRank(span.letter) <= bestRank)
            continue;
        // A better row replaces the earlier choice as the loop goes on, so the last row accepted
        // is the result. An N row is given up for a later E row, and a second E row fails the rank
        // test. If no row fits, name and offset stay as the caller set them.
        bestRank = PlayRank(span.letter);
        *name = span.name;
        *offset = int(target - span.start);
        list->SetSelectionMark(row);
        list->SelectItem(row);
        list->EnsureVisible(row);
    }
    return bestRank > 0;
}

// The year and month buttons show another month: the open recording is
// closed (not reopened), the calendar shows the month with its recorded
// days and the strips are built for its 1st.
void CBottomDlg::StepMonth(int years, int months)
{
    if (!m_pMainDlg->SetButtonBlock(FALSE))
        return;
    m_pMainDlg->CloseURL(false);
    // The year is limited before the month is looked at, so the tests below can carry into a
    // neighbouring year without leaving the range.
    int year = std::clamp(m_wndCalendar.m_nYear + years, kFirstYear, kLastYear);
    int month = m_wndCalendar.m_nMonth + months;
    if (month < 1 && year > kFirstYear) {
        month = 12;
        --year;
    } else if (month > 12 && year < kLastYear) {
        month = 1;
        ++year;
    }
    // Stops at the ends of the range: a step back from January 1971 gives month 0 with no earlier
    // year, and this returns it to 1. December 2037 stays in the same way.
    month = std::clamp(month, 1, 12);
    SetActive(year, month, -1);
    // Midnight of the 1st becomes the selected time, so the 1st counts as the selected day
    // although its recordings have not been listed by this step.
    SettingEventMap(DayStart(year, month, 1));
    if (m_pMainDlg->m_nURLHandle == 0)
        m_pMainDlg->SetButtonBlock(TRUE);
}

// The arguments are years and months, so these four go a year back, a year ahead, a month back and
// a month ahead, in this order.
void CBottomDlg::OnButtonLeftyear() { StepMonth(-1, 0); }
void CBottomDlg::OnButtonLeftmonth() { StepMonth(1, 0); }
void CBottomDlg::OnButtonRightyear() { StepMonth(0, -1); }
void CBottomDlg::OnButtonRightmonth() { StepMonth(0, 1); }
