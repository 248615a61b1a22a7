/*
 * Paints one month as a grid of day numbers with rings on the recorded days, and turns a left
 * press into a WM_CALENDAR_CLICK for the parent window. CellCorner is the one source of the grid's
 * geometry: painting stores its results in m_posDay, and the mouse test asks it afresh. The shown
 * year and month, the selected day and the recorded flags are plain members that can be set from
 * outside, so such a change shows only after the next repaint.
 */
#include "CCalendar.h"

#include <QMouseEvent>
#include <QPainter>

#include <ctime>

namespace {

const QColor kWeekday(255, 255, 255);
const QColor kSunday(255, 65, 0);
const QColor kSaturday(78, 211, 255);
const QColor kToday(255, 0, 255);
const QColor kSelected(255, 255, 0);
const QColor kRecordedMark(255, 0, 0);

constexpr int kOriginX = 1, kOriginY = 3;

// Weekday (0 = Sunday) of the first day of a month.
int FirstWeekday(int year, int month)
{
    // The date is built and read back in UTC, so no daylight-saving change of the local zone can
    // move it to the neighbouring day.
    struct tm first = {};
    first.tm_year = year - 1900;
    first.tm_mon = month - 1;
    first.tm_mday = 1;
    const time_t t = timegm(&first);
    struct tm fields;
    gmtime_r(&t, &fields);
    return fields.tm_wday;
}

}  // namespace

struct tm CCalendar::Today()
{
    const time_t now = time(nullptr);
    struct tm today;
    localtime_r(&now, &today);
    return today;
}

CCalendar::CCalendar(QWidget* parent) : CWnd(parent)
{
    const struct tm today = Today();
    m_nDay = today.tm_mday;
    m_nMonth = today.tm_mon + 1;
    m_nYear = today.tm_year + 1900;
    m_pFont = LogFont("Tahoma", m_nMarkHeight, 400);
    m_pFont.setStyleStrategy(QFont::PreferAntialias);
    setAutoFillBackground(true);
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);
    SetWindowText("CalendarWnd");
}

int CCalendar::GetLastDay(int year, int month)
{
    switch (month) {
    case 4: case 6: case 9: case 11:
        return 30;
    case 2:
        return ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0) ? 29 : 28;
    default:
        return 31;
    }
}

// Cells are counted row by row from the weekday of the 1st.
QPoint CCalendar::CellCorner(int year, int month, int day)
{
    // With the 1st on a Wednesday (3), day 15 is cell 17: column 3, row 2, so its corner is (1 +
    // 17 * 3, 3 + 14 * 2) = (52, 31). The largest possible cell is 6 + 31 - 1 = 36, in row 5,
    // hence six rows.
    const int cell = FirstWeekday(year, month) + day - 1;
    return QPoint(kOriginX + m_nCellWidth * (cell % 7), kOriginY + m_nCellHeight * (cell / 7));
}

void CCalendar::paintEvent(QPaintEvent*)
{
    QPainter dc(this);
    // DrawCalendar goes first because it fills m_posDay, which DrawOption reads to place the
    // rings.
    DrawCalendar(m_nYear, m_nMonth, dc);
    DrawOption(dc);
}

void CCalendar::DrawCalendar(int year, int month, QPainter& dc)
{
    dc.setFont(m_pFont);
    const struct tm now = Today();
    const bool currentMonth = now.tm_year + 1900 == year && now.tm_mon + 1 == month;
    const int today = currentMonth ? now.tm_mday : 0;
    const int first = FirstWeekday(year, month);
    const int last = GetLastDay(year, month);
    for (int d = 1; d <= last; ++d) {
        const QPoint corner = m_posDay[d - 1] = CellCorner(year, month, d);
        const int column = (first + d - 1) % 7, row = (first + d - 1) / 7;
        QColor colour = kWeekday;
        // The order of the tests sets the priority: selection over today, today over the weekend
        // colours.
        if (currentMonth && d == m_nDay)
            colour = kSelected;
        else if (d == today)
            colour = kToday;
        else if (column == 0)
            colour = kSunday;
        else if (column == 6)
            colour = kSaturday;
        const QString number = QString::number(d);
        // One-digit numbers of the first two rows sit a little further right.
        const int centre = corner.x() + ((row < 2 && number.size() == 1) ? 11 : 8);
        dc.setPen(colour);
        dc.drawText(QRect(centre - 20, corner.y(), 40, m_nCellHeight), Qt::AlignHCenter | Qt::AlignTop, number);
    }
}

void CCalendar::DrawOption(QPainter& dc)
{
    dc.setRenderHint(QPainter::Antialiasing);
    dc.setBrush(Qt::NoBrush);
    const int last = GetLastDay(m_nYear, m_nMonth);
    for (int d = 1; d <= last; ++d) {
        if (!m_bRecorded[d - 1])
            continue;
        const QPoint corner = m_posDay[d - 1];
        dc.setPen(QPen(d == m_nDay ? kSelected : kRecordedMark, 2));
        dc.drawEllipse(QRectF(corner.x(), corner.y() - 1, m_nCellWidth, m_nMarkHeight));
    }
}

// A press strictly inside a day's cell (its border pixels do not count).
void CCalendar::mousePressEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton)
        return;
    const QPoint p = e->position().toPoint();
    const int last = GetLastDay(m_nYear, m_nMonth);
    for (int d = 1; d <= last; ++d) {
        const QPoint corner = DayCorner(d);
        if (!(corner.x() < p.x() && p.x() < corner.x() + m_nCellWidth && corner.y() < p.y() &&
              p.y() < corner.y() + m_nCellHeight))
            continue;
        auto* parent = dynamic_cast<CWnd*>(parentWidget());
        if (m_bRecorded[d - 1]) {
            // The selection moves before the message goes out, so a handler that reads m_nDay
            // finds the new day. A day without recordings takes the other branch and leaves the
            // selection as it was.
            m_nDay = d;
            if (parent)
                parent->SendMessage(WM_CALENDAR_CLICK, WPARAM(d), 1);
            update();
        } else if (parent) {
            parent->SendMessage(WM_CALENDAR_CLICK, WPARAM(d), 0);
        }
        return;
    }
}
