/*
 * Lays out the frameless message box as it opens, with bitmaps, button place and font chosen by
 * the language number. m_strMessage is handed to the label once, at the end of this set-up, so it
 * has to be set before the box opens.
 */
#include "CInformation.h"

#include "CRavelkinApp.h"
#include "CTrackLookButton.h"
#include "CTransparentStatic.h"

CInformation::CInformation(QWidget* parent) : CDialog(parent)
{
    m_nCaptionHeight = 51;
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
}

BOOL CInformation::OnInitDialog()
{
    m_bmpFace = QPixmap::fromImage(theApp.m_bmpMessageBack);
    m_ptFaceOrigin = QPoint(-1, -1);

    auto* ok = new CTrackLookButton(this, IDOK);
    if (nLANGUAGE == 2) {
        ok->LoadBitmaps(356, 357, 0, 358);
        ok->MoveWindow(155, 214, 93, 30);
    } else if (nLANGUAGE == 3) {
        ok->LoadBitmaps(353, 351, 0, 352);
        // The button is 24 pixels wider here, so it starts 10 further left to stay near the middle
        // of the 398-pixel box.
        ok->MoveWindow(145, 214, 117, 30);
    } else {
        ok->LoadBitmaps(353, 351, 0, 352);
        ok->MoveWindow(155, 214, 93, 30);
    }
    OnCommand(IDOK, [this] { OnOK(); });

    auto* message = new CTransparentStatic(this, 1094, Qt::AlignHCenter | Qt::AlignTop);
    message->SetWordWrap(true);
    message->m_bSetTextColor = TRUE;
    message->m_crText = RGB(255, 255, 255);
    QFont font = this->font();
    if (nLANGUAGE == 2) {
        font = LogFont("Tahoma", 15, 0);
    } else if (nLANGUAGE == 3) {
        font = LogFont("Tahoma", 16, 700);
    }
    message->setFont(font);
    message->MoveWindow(0, 100, 398, 100);

    auto* icon = new CTrackLookButton(this, IDCANCEL);
    // The icon is a button with no handler of its own, and the empty OnCancel keeps its id from
    // closing the box.
    icon->LoadBitmaps(350, 350, 350, 350);
    icon->MoveWindow(176, 3, 48, 48);

    message->SetWindowText(m_strMessage);
    setFixedSize(398, 258);
    CenterWindow();
    return TRUE;
}
