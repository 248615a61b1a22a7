#include "CTransparentStatic.h"

#include <QMouseEvent>
#include <QPainter>

CTransparentStatic::CTransparentStatic(QWidget* parent, int id, int align) : CWnd(parent), m_nAlign(align)
{
    SetDlgCtrlID(id);
    setAttribute(Qt::WA_TransparentForMouseEvents, false);
}

void CTransparentStatic::SetWindowText(const QString& text)
{
    m_strText = text;
    if (parentWidget())
        parentWidget()->update(geometry());
    update();
}

void CTransparentStatic::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setFont(font());
    // Without a colour of its own a label takes the skin's window text colour.
    painter.setPen(m_bSetTextColor ? ColorFromRef(m_crText) : QColor("#d0d4da"));
    painter.drawText(rect(), m_nAlign | (m_bWordWrap ? Qt::TextWordWrap : Qt::TextSingleLine), m_strText);
}

void CTransparentStatic::mouseReleaseEvent(QMouseEvent* e)
{
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
        NotifyParentClicked();
}
