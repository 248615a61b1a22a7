#include "CBottomDlg.h"

#include "CRavelkinApp.h"
#include "CRavelkinDlg.h"
#include "CTrackLookButton.h"

#include <QPainter>

CBottomDlg::CBottomDlg(CRavelkinDlg* main) : CWnd(main), m_pMain(main)
{
    hide();
    OnMessage(WM_CALENDAR_CLICK, [this](WPARAM w, LPARAM l) { return OnClickCalendar(w, l); });
}

void CBottomDlg::SettingEventMap(time_t t)
{
    struct tm when;
    gmtime_r(&t, &when);
    const bool changed = !(when.tm_hour == m_nSelHour && when.tm_min == m_nSelMin &&
                           when.tm_year + 1900 == m_nSelYear && when.tm_mon + 1 == m_nSelMonth &&
                           when.tm_mday == m_nSelDay);
    m_nSelYear = when.tm_year + 1900;
    m_nSelMonth = when.tm_mon + 1;
    m_nSelDay = when.tm_mday;
    m_nSelHour = when.tm_hour;
    m_nSelMin = when.tm_min;
    m_nSelSec = when.tm_sec;
    m_nCalYear = m_nSelYear;
    m_nCalMonth = m_nSelMonth;
    m_nCalDay = m_nSelDay;
    m_pMain->GetCalendarData(m_nSelYear, m_nSelMonth, m_dwDayData);
    if (changed)
        SettingMap();
    update(QRect(249, 0, 1024 - 249, 111));
}

void CBottomDlg::SettingMap()
{
    update(QRect(249, 0, 1024 - 249, 111));
}

void CBottomDlg::ClearMap()
{
    update(QRect(249, 0, 1024 - 249, 111));
}

LRESULT CBottomDlg::OnClickCalendar(WPARAM, LPARAM)
{
    if (m_pMain->m_bDuraBusy)
        return 0;
    if (m_nSelDay != 1 && m_nCalYear == m_nSelYear && m_nCalMonth == m_nSelMonth && m_nCalDay == m_nSelDay)
        return 0;
    if (!m_pNameArray)
        return 0;
    m_pMain->OnStopBtn();
    for (int id : {1039, 1040, 1041})
        m_pMain->Item<CTrackLookButton>(id)->SetButtonPush(TRUE);
    m_nSelYear = m_nCalYear;
    m_nSelMonth = m_nCalMonth;
    m_nSelDay = m_nCalDay;
    m_nSelHour = m_nSelMin = m_nSelSec = -1;
    m_pMain->RefillList(false, QString::asprintf("%04d%02d%02d", m_nSelYear, m_nSelMonth, m_nSelDay));
    SettingMap();
    m_pMain->Item<CTrackLookButton>(1045)->SetButtonPush(TRUE);
    return 0;
}

void CBottomDlg::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.drawImage(0, 0, theApp.m_bmpBottomBack);
    if (m_nCalYear == 0)
        return;
    painter.setPen(QColor("#f2f4f7"));
    QFont font("Tahoma");
    font.setPixelSize(14);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(QRect(8, 6, 236, 24), Qt::AlignCenter,
                     QString::asprintf("%04d.%02d.%02d", m_nCalYear, m_nCalMonth, m_nCalDay));
}
