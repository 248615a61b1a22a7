#pragma once

// The month calendar of the bottom panel: the days of one month in a grid of
// seven columns (Sunday first) and six rows on black, Sundays, Saturdays,
// today and the selected day in their colours, a ring around every day that
// has recordings. A click on a day tells the parent (WM_CALENDAR_CLICK,
// wParam the day, lParam 1 when it has recordings); only a day with
// recordings becomes the selected day.

#include "afxwin.h"

#include <QFont>

#include <ctime>

constexpr UINT WM_CALENDAR_CLICK = WM_USER + 502;

class CCalendar : public CWnd {
public:
    explicit CCalendar(QWidget* parent = nullptr);

    // This machine's local date and time now.
    static struct tm Today();
    // Days of the month in the Gregorian calendar.
    static int GetLastDay(int year, int month);
    // Top-left corner of day's cell in the shown month (as the last paint
    // placed it, or as the next one will).
    QPoint DayCorner(int day) const { return CellCorner(m_nYear, m_nMonth, day); }
    static QPoint CellCorner(int year, int month, int day);

    // Written by the owner, who then repaints the calendar.
    int m_nDay;    // selected day 1..31, -1 for none
    int m_nMonth;  // shown month 1..12
    int m_nYear;   // shown year
    static constexpr int m_nCellWidth = 17;
    static constexpr int m_nCellHeight = 14;
    static constexpr int m_nMarkHeight = 13;  // day-number font and ring height
    bool m_bRecorded[31] = {};
    QFont m_pFont;
    QPoint m_posDay[31];

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;

private:
    void DrawCalendar(int year, int month, QPainter& dc);
    void DrawOption(QPainter& dc);
};
