#pragma once

// The bottom navigation panel under the main window: it holds the selected
// day and time that the recording list's by-day view shows, and lists that
// day on request. Its calendar and time strips draw on this panel.

#include "afxwin.h"

#include <QStringList>

#include <ctime>

class CRavelkinDlg;

constexpr UINT WM_CALENDAR_CLICK = WM_USER + 502;

class CBottomDlg : public CWnd {
public:
    explicit CBottomDlg(CRavelkinDlg* main);

    // Shows the moment t (local time counted as UTC): selection and month marks.
    void SettingEventMap(time_t t);
    // Rebuilds the strips for the selected day.
    void SettingMap();
    // Empties the strips.
    void ClearMap();
    // Lists the selected day in the main window's list.
    LRESULT OnClickCalendar(WPARAM, LPARAM);

    // Year, month and day the calendar shows.
    int m_nCalYear = 0, m_nCalMonth = 0, m_nCalDay = 0;
    int m_nSelYear = 0, m_nSelMonth = 0, m_nSelDay = 0;
    int m_nSelHour = 0, m_nSelMin = 0, m_nSelSec = 0;
    QStringList* m_pNameArray = nullptr;
    DWORD m_dwDayData[31] = {};

protected:
    void paintEvent(QPaintEvent*) override;

private:
    CRavelkinDlg* m_pMain;
};
