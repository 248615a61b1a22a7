#include "CBitmapSlider.h"

#include "SkinTable.h"

#include <QPainter>

#include <algorithm>

CBitmapSlider::CBitmapSlider(QWidget* parent, int id) : CWnd(parent)
{
    SetDlgCtrlID(id);
}

BOOL CBitmapSlider::SetBitmapChannel(UINT channel, UINT activeChannel, BOOL, COLORREF, BOOL resize)
{
    m_bmChannel = LoadSkinBitmap(int(channel));
    m_bmChannelActive = activeChannel ? LoadSkinBitmap(int(activeChannel)) : QPixmap();
    if (m_bmChannel.isNull())
        return FALSE;
    if (resize)
        this->resize(m_bmChannel.size());
    update();
    return TRUE;
}

BOOL CBitmapSlider::SetBitmapThumb(UINT thumb, UINT activeThumb, BOOL, COLORREF)
{
    m_bmThumb = LoadSkinBitmap(int(thumb));
    m_bmThumbActive = activeThumb ? LoadSkinBitmap(int(activeThumb)) : QPixmap();
    update();
    return m_bmThumb.isNull() ? FALSE : TRUE;
}

void CBitmapSlider::SetRange(int minimum, int maximum, BOOL redraw)
{
    m_nMin = minimum;
    m_nMax = std::max(minimum, maximum);
    m_nPos = std::clamp(m_nPos, m_nMin, m_nMax);
    if (redraw)
        update();
}

void CBitmapSlider::SetPos(int position)
{
    m_nPos = std::clamp(position, m_nMin, m_nMax);
    update();
}

int CBitmapSlider::ThumbLeft() const
{
    const int travel = std::max(0, width() - m_bmThumb.width());
    const int span = m_nMax - m_nMin;
    return span > 0 ? int(int64_t(travel) * (m_nPos - m_nMin) / span) : 0;
}

void CBitmapSlider::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (!m_bmChannel.isNull())
        painter.drawPixmap(0, 0, m_bmChannel);
    const int thumbLeft = ThumbLeft();
    const int activeWidth = thumbLeft + m_bmThumb.width() / 2;
    if (!m_bmChannelActive.isNull() && activeWidth > 0)
        painter.drawPixmap(QPoint(0, 0), m_bmChannelActive, QRect(0, 0, activeWidth, height()));
    if (!m_bmThumb.isNull())
        painter.drawPixmap(thumbLeft, (height() - m_bmThumb.height()) / 2, m_bmThumb);
}
