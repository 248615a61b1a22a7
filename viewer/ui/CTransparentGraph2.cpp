#include "CTransparentGraph2.h"

#include <QPainter>

CTransparentGraph2::CTransparentGraph2(QWidget* parent, int id) : CWnd(parent)
{
    SetDlgCtrlID(id);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void CTransparentGraph2::CreatePen(int index)
{
    static const COLORREF colours[] = {RGB(0, 128, 227), RGB(129, 82, 32), RGB(206, 0, 205)};
    if (index >= 0 && index < 3)
        m_crPen = colours[index];
    update();
}

void CTransparentGraph2::ResetData()
{
    std::fill(std::begin(m_nPoint), std::end(m_nPoint), 0);
    std::fill(std::begin(m_bValid), std::end(m_bValid), 0);
    update();
}

void CTransparentGraph2::SetWindowText(const QString& text)
{
    CWnd::SetWindowText(text);
    update();  // the parent repaints what lies behind the control
}

void CTransparentGraph2::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(QPen(ColorFromRef(m_crPen), 1));
    // Segments from slot 0 up to the first slot without a point; slot 0 is
    // drawn as the start of the first segment once slot 1 holds a point.
    for (int i = 0; 2 * i + 2 < 250 && i + 1 < kPoints && m_bValid[i + 1]; ++i)
        painter.drawLine(2 * i, m_nPoint[i], 2 * i + 2, m_nPoint[i + 1]);
}
