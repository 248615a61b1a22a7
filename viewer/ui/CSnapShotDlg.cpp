/*
 * Runs an animated progress box while the main window exports. OnInitDialog builds the controls
 * from the names and the main window pointer, which must therefore be set beforehand, and starts a
 * timer. From then on OnTimerTick polls the main window's m_bExportDone, moves the bar and decides
 * when the close button opens. The accessors at the end read the controls directly, so they need
 * OnInitDialog to have run.
 */
#include "CSnapShotDlg.h"

#include "CBitmapSlider.h"
#include "CRavelkinApp.h"
#include "CRavelkinDlg.h"
#include "CTrackLookButton.h"
#include "CTransparentStatic.h"

namespace {
constexpr UINT kProgressTimer = 0;
constexpr UINT kProgressPeriodMs = 150;
}  // namespace

CSnapShotDlg::CSnapShotDlg(QWidget* parent) : CDialog(parent)
{
    m_nCaptionHeight = 51;
}

BOOL CSnapShotDlg::OnInitDialog()
{
    m_bmpFace = QPixmap::fromImage(theApp.m_bmpProgressBack);
    setFixedSize(600, 340);
    const bool english = nLANGUAGE == 2;

    const std::tuple<int, int, QRect> pictures[] = {
        {1047, 265, QRect(15, 11, 34, 34)}, {1048, 297, QRect(52, 18, 120, 22)}, {1050, 278, QRect(280, 152, 40, 12)}};
    for (const auto& [id, bitmap, place] : pictures) {
        auto* picture = new CTrackLookButton(this, id);
        picture->LoadBitmaps(UINT(bitmap), UINT(bitmap));
        picture->MoveWindow(place.x(), place.y(), place.width(), place.height());
    }

    m_pClose = new CTrackLookButton(this, 1052);
    if (english)
        m_pClose->LoadBitmaps(342, 343, 0, 341);
    else
        m_pClose->LoadBitmaps(175, 176, 0, 174);
    m_pClose->MoveWindow(246, 294, nLANGUAGE == 3 ? 117 : 113, 30);
    OnCommand(1052, [this] { EndDialog(1); });  // OnButtonRadio6

    const QFont font = LogFont("Tahoma", 13, 700);
    auto label = [&](int id, const QRect& place, int align) {
        auto* l = new CTransparentStatic(this, id, align);
        l->m_bSetTextColor = TRUE;
        l->m_crText = RGB(255, 255, 255);
        l->setFont(font);
        l->MoveWindow(place.x(), place.y(), place.width(), place.height());
        return l;
    };
    m_pResult = label(1036, QRect(200, 92, 200, 15), Qt::AlignCenter);
    label(1037, QRect(100, 152, 200, 15), Qt::AlignLeft | Qt::AlignVCenter)->SetWindowText(m_strSourceName);
    label(1038, QRect(340, 150, 200, 30), Qt::AlignLeft | Qt::AlignTop)->SetWindowText(m_strExportName);
    m_pResult->SetWindowText("");

    m_pBar = new CBitmapSlider(this, 1067);
    m_pBar->SetBitmapChannel(280, 279);
    m_pBar->MoveWindow(english ? 79 : 80, english ? 180 : 181, 442, 10);
    m_pBar->SetRange(0, 100);
    m_pBar->SetPos(0);
    // The slider serves as a display here: mouse events pass through it, so the user cannot drag
    // the thumb away from m_nProgress.
    m_pBar->setAttribute(Qt::WA_TransparentForMouseEvents);

    m_nProgress = 0;
    OnMessage(WM_TIMER, [this](WPARAM id, LPARAM) {
        if (id == kProgressTimer)
            OnTimerTick();
        return LRESULT(0);
    });
    SetTimer(kProgressTimer, kProgressPeriodMs);
    // Close stays disabled until OnTimerTick sees the end of the export or the bar completes its
    // first sweep.
    m_pClose->EnableWindow(FALSE);
    CenterWindow();
    return TRUE;
}

void CSnapShotDlg::OnTimerTick()
{
    m_nProgress += 5;
    // Tested before the wrap below, so a finished export leaves the bar full whatever step it had
    // reached. Killing the timer keeps that final state. Without a main window the bar just goes
    // on cycling.
    if (m_pMainDlg && m_pMainDlg->m_bExportDone) {
        m_pResult->SetWindowText(m_pMainDlg->m_bExportFailed ? CRavelkinDlg::ExportFailedText()
                                                             : m_pMainDlg->m_strText[12]);
        m_nProgress = 100;
        m_pBar->SetPos(100);
        KillTimer(kProgressTimer);
        m_pClose->EnableWindow(TRUE);
        return;
    }
    // Tick 20 shows 100; tick 21 makes 105, wraps to 0 and enables Close, about 3.15 seconds after
    // the start, even if the export is still running.
    if (m_nProgress > 100) {
        m_nProgress = 0;
        m_pClose->EnableWindow(TRUE);
    }
    m_pBar->SetPos(m_nProgress);
}

int CSnapShotDlg::BarPosition() const
{
    return m_pBar->GetPos();
}

bool CSnapShotDlg::IsCloseEnabled() const
{
    return m_pClose->isEnabled();
}

QString CSnapShotDlg::ResultText() const
{
    return m_pResult->GetWindowText();
}
