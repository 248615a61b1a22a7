/*
 * Draws a horizontal slider from pictures and turns mouse and key input into positions. Pos2Pixel
 * and Pixel2Pos convert between a position and the x of the thumb's centre, and both painting and
 * dragging go through them. Input ends in SetPos, which clamps and repaints, and then in Notify,
 * which posts the new position to the parent. The range and the picture sizes have to be set
 * before positions map to useful pixels.
 */
#include "CBitmapSlider.h"

#include "SkinTable.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cstdlib>

CBitmapSlider::CBitmapSlider(QWidget* parent, int id) : CWnd(parent)
{
    SetDlgCtrlID(id);
    // The slider takes the focus by a click but not by the Tab key, so the keys work only once it
    // has been clicked or given the focus by code.
    setFocusPolicy(Qt::ClickFocus);
}

// A picture that cannot be loaded leaves its part undrawn until a later
// call succeeds.
BOOL CBitmapSlider::SetBitmapChannel(UINT channel, UINT activeChannel, BOOL, COLORREF, int, int)
{
    m_bmChannel = channel ? LoadSkinBitmap(int(channel)) : QPixmap();
    m_bmChannelActive = activeChannel ? LoadSkinBitmap(int(activeChannel)) : QPixmap();
    m_bChannel = !m_bmChannel.isNull();
    // The active picture counts only together with the plain one, because painting draws the two
    // side by side.
    m_bChannelActive = m_bChannel && !m_bmChannelActive.isNull();
    if (channel == 0)
        return TRUE;
    if (!m_bChannel || (activeChannel && !m_bChannelActive))
        return FALSE;
    m_nWidth = m_bmChannel.width();
    m_nHeight = m_bmChannel.height();
    resize(m_nWidth, m_nHeight);
    update();
    return TRUE;
}

BOOL CBitmapSlider::SetBitmapThumb(UINT thumb, UINT activeThumb, BOOL, COLORREF, int, int)
{
    m_bmThumb = thumb ? LoadSkinBitmap(int(thumb)) : QPixmap();
    m_bmThumbActive = activeThumb ? LoadSkinBitmap(int(activeThumb)) : QPixmap();
    m_bThumb = !m_bmThumb.isNull();
    m_bThumbActive = m_bThumb && !m_bmThumbActive.isNull();
    if (thumb == 0)
        return TRUE;
    if (!m_bThumb || (activeThumb && !m_bThumbActive))
        return FALSE;
    m_nThumbWidth = m_bmThumb.width();
    m_nThumbHeight = m_bmThumb.height();
    // Without a channel picture the travel comes from the control's size at this moment, so the
    // control should have its final size before the thumb is set.
    if (!m_bChannel) {
        m_nWidth = width();
        m_nHeight = height();
    }
    update();
    return TRUE;
}

void CBitmapSlider::SetRange(int minimum, int maximum, BOOL redraw)
{
    SetRangeMin(minimum, FALSE);
    SetRangeMax(maximum, redraw);
}

void CBitmapSlider::SetRangeMin(int minimum, BOOL redraw)
{
    m_nMin = minimum;
    if (redraw)
        update();
}

void CBitmapSlider::SetRangeMax(int maximum, BOOL redraw)
{
    m_nMax = maximum;
    if (redraw)
        update();
}

void CBitmapSlider::SetPos(int position)
{
    // The minimum is applied last, so it wins if the range is reversed; std::clamp would be
    // undefined there.
    m_nPos = std::max(std::min(position, m_nMax), m_nMin);
    update();
}

void CBitmapSlider::DrawFocusRect(BOOL draw, BOOL redraw)
{
    m_bDrawFocusRect = draw;
    if (redraw)
        update();
}

// Without travel (an empty range, or a thumb as wide as the channel) the
// thumb stays at the left end and every pixel means the lowest position.
int CBitmapSlider::Pos2Pixel(int pos) const
{
    const int travel = m_nWidth - m_nThumbWidth;
    if (m_nMax == m_nMin || travel <= 0)
        return m_nThumbWidth / 2;
    // With width 200, thumb 20 and range 0 to 100 the travel is 180, so position 50 gives 10 + 90
    // = 100.
    return m_nThumbWidth / 2 + int(double(pos - m_nMin) / double(m_nMax - m_nMin) * double(travel));
}

int CBitmapSlider::Pixel2Pos(int pixel) const
{
    const int travel = m_nWidth - m_nThumbWidth;
    if (m_nMax == m_nMin || travel <= 0)
        return m_nMin;
    // The fraction is cut off in both directions, so a round trip can lose a step: with the same
    // sizes position 1 maps to pixel 11, and pixel 11 maps back to 0.
    return int(double(pixel - m_nThumbWidth / 2) / double(travel) * double(m_nMax - m_nMin) + m_nMin);
}

void CBitmapSlider::paintEvent(QPaintEvent*)
{
    QPixmap buffer(size());
    buffer.fill(palette().color(backgroundRole()));
    QPainter dc(&buffer);
    const int px = Pos2Pixel(m_nPos);
    if (m_bChannel) {
        if (m_bChannelActive) {
            // The split lies at the thumb's centre: active picture to its left, plain picture to
            // its right.
            dc.drawPixmap(QRect(0, 0, px, m_nHeight), m_bmChannelActive, QRect(0, 0, px, m_nHeight));
            dc.drawPixmap(QRect(px, 0, m_nWidth - px, m_nHeight), m_bmChannel, QRect(px, 0, m_nWidth - px, m_nHeight));
        } else {
            dc.drawPixmap(0, 0, m_bmChannel);
        }
    }
    if (m_bThumb) {
        const QPixmap& thumb = (m_bLButtonDown && m_bThumbActive) ? m_bmThumbActive : m_bmThumb;
        dc.drawPixmap(px - m_nThumbWidth / 2, 0, thumb);
    }
    if (m_bDrawFocusRect && m_bFocus) {
        // Combining white with the picture by XOR inverts it, which keeps the dotted frame visible
        // on dark and light skins.
        dc.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
        dc.setPen(QPen(Qt::white, 1, Qt::DotLine));
        dc.drawRect(rect().adjusted(0, 0, -1, -1));
    }
    dc.end();
    QPainter(this).drawPixmap(0, 0, buffer);
}

void CBitmapSlider::Notify(UINT message)
{
    // A parent that is no CWnd gets no message. The position is read now, so a message handled
    // later still carries the value of this moment.
    if (auto* parent = dynamic_cast<CWnd*>(parentWidget()))
        parent->PostMessage(message, WPARAM(GetDlgCtrlID()), LPARAM(m_nPos));
}

void CBitmapSlider::mousePressEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton)
        return;
    setFocus();
    m_bLButtonDown = true;
    const int x = int(e->position().x());
    const int d = x - Pos2Pixel(m_nPos);
    // A press on the thumb keeps its distance to the centre, so the thumb does not jump: centre
    // 100 and press at 106 give offset 6. A press beside the thumb gives 0 and brings the centre
    // to the mouse.
    m_nMouseOffset = std::abs(d) <= m_nThumbWidth / 2 ? d : 0;
    OnMouseMove(x);
    update();
}

void CBitmapSlider::mouseMoveEvent(QMouseEvent* e)
{
    OnMouseMove(int(e->position().x()));
}

void CBitmapSlider::OnMouseMove(int x)
{
    if (!m_bLButtonDown)
        return;
    // The upper limit is raised to the lower one for a thumb wider than the control, since
    // std::clamp needs low <= high.
    const int low = m_nThumbWidth / 2, high = std::max(low, m_nWidth - m_nThumbWidth / 2);
    const int pixel = std::clamp(x - m_nMouseOffset, low, high);
    // Pixels are compared, not positions, so the parent hears nothing while the thumb would stay
    // in place.
    if (pixel == Pos2Pixel(m_nPos))
        return;
    SetPos(Pixel2Pos(pixel));
    Notify(WM_BITMAPSLIDER_MOVING);
}

void CBitmapSlider::mouseReleaseEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton)
        return;
    m_bLButtonDown = false;
    update();
    // Posted on every left release, even if the position did not change.
    Notify(WM_BITMAPSLIDER_MOVED);
}

void CBitmapSlider::keyPressEvent(QKeyEvent* e)
{
    int pos;
    switch (e->key()) {
    case Qt::Key_PageUp: pos = m_nPos - m_nPage; break;
    case Qt::Key_PageDown: pos = m_nPos + m_nPage; break;
    case Qt::Key_End: pos = m_nMax; break;
    case Qt::Key_Home: pos = m_nMin; break;
    case Qt::Key_Left: case Qt::Key_Up: pos = m_nPos - 1; break;
    case Qt::Key_Right: case Qt::Key_Down: pos = m_nPos + 1; break;
    default:
        CWnd::keyPressEvent(e);
        return;
    }
    // The new position may lie outside the range here; SetPos brings it back. A key sends only the
    // final message, also when the slider is already at its end.
    SetPos(pos);
    Notify(WM_BITMAPSLIDER_MOVED);
}

void CBitmapSlider::focusInEvent(QFocusEvent*)
{
    m_bFocus = true;
    update();
}

void CBitmapSlider::focusOutEvent(QFocusEvent*)
{
    m_bFocus = false;
    update();
}
