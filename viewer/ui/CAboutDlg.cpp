/*
 * Fills the About box with its background, a centred text whose version depends on nGPS, and an OK
 * button that closes it.
 */
#include "CAboutDlg.h"

#include "CRavelkinApp.h"
#include "CTrackLookButton.h"
#include "CTransparentStatic.h"

CAboutDlg::CAboutDlg()
{
    m_nCaptionHeight = 51;
}

BOOL CAboutDlg::OnInitDialog()
{
    m_bmpFace = QPixmap::fromImage(theApp.m_bmpMessageBack);
    setFixedSize(400, 260);
    auto* text = new CTransparentStatic(this, 1094, Qt::AlignCenter);
    text->SetWordWrap(true);
    text->m_bSetTextColor = TRUE;
    text->m_crText = RGB(255, 255, 255);
    text->MoveWindow(0, 80, 400, 100);
    text->SetWindowText(QString("Quorvane %1\nCar recording viewer").arg(nGPS ? "3.010G" : "3.010"));
    auto* ok = new CTrackLookButton(this, IDOK);
    // Language 2 has its own button pictures; every other language shares the second set of ids.
    ok->LoadBitmaps(nLANGUAGE == 2 ? 356 : 353, nLANGUAGE == 2 ? 357 : 351, 0, nLANGUAGE == 2 ? 358 : 352);
    ok->MoveWindow(153, 214, 93, 30);
    OnCommand(IDOK, [this] { OnOK(); });
    CenterWindow();
    return TRUE;
}
