#include "CTransparentStatic.h"

#include <QMouseEvent>
#include <QPainter>
#include <QTextOption>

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
    // As in a Windows static, a line break in a label's text starts a new
    // line and the lines are laid out from the top; what falls below the
    // label is cut off.
    const QString text = QString(m_strText).replace("\r\n", "\n");
    if (m_bWordWrap) {
        // A word longer than the label (a long path) is broken where the
        // line ends rather than cut off at both sides.
        QTextOption option{Qt::Alignment(m_nAlign)};
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        painter.drawText(QRectF(rect()), text, option);
        return;
    }
    int flags = m_nAlign | Qt::TextSingleLine;
    if (m_strText.contains('\n'))
        flags = (m_nAlign & ~Qt::AlignVertical_Mask) | Qt::AlignTop;
    painter.drawText(rect(), flags, text);
}

void CTransparentStatic::mouseReleaseEvent(QMouseEvent* e)
{
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
        NotifyParentClicked();
}
