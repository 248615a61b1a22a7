#pragma once

// The bottom navigation panel of the main window: a month calendar with the
// recorded days marked, the shown year and month between their step
// buttons, and three time strips (hours of the selected day, minutes of the
// selected hour, seconds of the selected minute) coloured by the class of
// the recordings that cover them. A day click lists that day; a strip click
// plays the recording that covers the chosen second, from that second.
// The panel keeps no recordings of its own: it reads the main window's list
// rows and its array of all names of the folder.

#include "afxwin.h"

#include "CCalendar.h"
#include "CSearchMapWnd.h"

#include <QStringList>

#include <ctime>

class CRavelkinDlg;

class CBottomDlg : public CWnd {
public:
    explicit CBottomDlg(CRavelkinDlg* main);

    // Creates the panel's face and controls and shows today; called by the
    // main window once its texts are loaded.
    BOOL Create();
    // Shows year and month in the calendar and the texts, with day selected
    // (-1 none); a year of 0 means today.
    void SetActive(int year, int month, int day);
    // Shows the moment t (the recordings' wall clock counted as UTC):
    // calendar month and marks, selected day, strips and current cells.
    void SettingEventMap(time_t t);
    // Rebuilds the three strips for the selected day.
    void SettingMap();
    void SettingMinMap(int hour, int);
    void SettingSecMap(int hour, int minute, int);
    // Empties the three strips.
    void ClearMap();
    LRESULT OnClickCalendar(WPARAM, LPARAM);
    LRESULT OnClickSearchMap(WPARAM strip, LPARAM index);

    // Year and month buttons (the names are the historical ones: left year
    // is year down, left month year up, right year month down, right month
    // month up).
    void OnButtonLeftyear();
    void OnButtonLeftmonth();
    void OnButtonRightyear();
    void OnButtonRightmonth();

    // The kind a recording's class letter marks a cell with (0 for others).
    static BYTE ClassKind(const QString& letter);

    CRavelkinDlg* m_pMainDlg;
    QPixmap m_dcMem;
    CSearchMapWnd m_wndHourMap;
    CSearchMapWnd m_wndMinMap;
    CSearchMapWnd m_wndSecMap;
    CCalendar m_wndCalendar;
    QStringList* m_pNameArray = nullptr;
    DWORD m_dwDayData[31] = {};
    int m_nSelYear = 0, m_nSelMonth = 0, m_nSelDay = 0;
    int m_nSelHour = 0, m_nSelMin = 0, m_nSelSec = 0;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    BOOL OnInitDialog();
    void InitialBitmapButton();
    // One row of the main list as the strips read it.
    struct RowSpan {
        QString name;
        QString letter;
        time_t start = 0;
        time_t end = 0;
    };
    bool ReadRow(int row, RowSpan* span) const;
    bool IsFiltered(const QString& letter) const;
    // Marks count cells of unit seconds from first with the kinds of the
    // unfiltered rows that overlap them.
    void MarkUnits(CSearchMapWnd& strip, time_t first, int unit);
    time_t SelectedDayStart() const;
    bool SelectCoveringRow(time_t target, QString* name, int* offset);
    void StepMonth(int years, int months);
    void InvalidateStrips();
};
