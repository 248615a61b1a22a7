/*
 * Builds the fixed-size version dialog as it opens: background, pictures, close button and two
 * rows of label and value. The language number picks the bitmaps, the button width and which
 * pictures show. m_strFirmwareVer is read once, during this set-up, so it has to be filled in
 * before the dialog opens.
 */
#include "CInfoDlg.h"

#include "CRavelkinApp.h"
#include "CTrackLookButton.h"
#include "CTransparentStatic.h"

CInfoDlg::CInfoDlg(QWidget* parent) : CDialog(parent)
{
    m_nCaptionHeight = 51;
}

BOOL CInfoDlg::OnInitDialog()
{
    m_bmpFace = QPixmap::fromImage(theApp.m_bmpInfoBack);
    setFixedSize(600, 340);
    const bool english = nLANGUAGE == 2;

    struct Picture {
        int id, bitmap, x, y, w, h;
    };
    const Picture pictures[] = {
        {1047, 266, 15, 11, 34, 34}, {1048, 298, 52, 18, 100, 22}, {1049, 276, 160, 82, 280, 58},
        {1050, 251, 117, 162, 3, 11}, {1051, 251, 117, 192, 3, 11}};
    for (const Picture& p : pictures) {
        auto* picture = new CTrackLookButton(this, p.id);
        picture->LoadBitmaps(UINT(p.bitmap), UINT(p.bitmap));
        picture->MoveWindow(p.x, p.y, p.w, p.h);
        // Language 2 hides pictures 1047 to 1049; the two small ones at x 117 stay, since they
        // stand beside the label rows at y 162 and 192.
        picture->ShowWindow(english && p.id <= 1049 ? SW_HIDE : SW_SHOW);
    }

    auto* close = new CTrackLookButton(this, 1052);
    if (english)
        close->LoadBitmaps(342, 343, 0, 341);
    else
        close->LoadBitmaps(175, 176, 0, 174);
    close->MoveWindow(246, 294, english ? 91 : nLANGUAGE == 3 ? 117 : 113, 30);
    OnCommand(1052, [this] { EndDialog(1); });  // OnButtonRadio6

    const QFont font = LogFont("Tahoma", 13, 400);
    const std::pair<int, QString> labels[] = {
        {1036, "Software ver."}, {1037, nGPS ? "3.010G" : "3.010"}, {1038, "Firmware ver."}, {1086, m_strFirmwareVer}};
    for (const auto& [id, text] : labels) {
        auto* label = new CTransparentStatic(this, id);
        label->m_bSetTextColor = TRUE;
        label->m_crText = RGB(255, 255, 255);
        label->setFont(font);
        // The id picks the cell: 1086 is in neither test, so it lands at x 250, y 192, right of
        // 1038.
        const int x = (id == 1036 || id == 1038) ? 124 : 250;
        const int y = (id == 1036 || id == 1037) ? 162 : 192;
        label->MoveWindow(x, y, (x == 124) ? 100 : 200, 13);
        label->SetWindowText(text);
    }
    CenterWindow();
    return TRUE;
}
