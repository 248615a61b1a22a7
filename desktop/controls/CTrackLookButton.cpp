/*
 * Turns mouse events into hover, pressed and pushed-in flags, draws the skin picture that fits
 * them and reports clicks to the parent. The handlers set the flags and repaint where the look may
 * change; paintEvent then draws whatever CurrentPicture picks from them. MoveWindow must have run
 * once, because until the button has its region nothing is drawn and no point counts as over it.
 */
#include "CTrackLookButton.h"

#include "SkinLoad.h"

#include <QMouseEvent>
#include <QPainter>

CTrackLookButton::CTrackLookButton(QWidget* parent, int id) : CWnd(parent)
{
    SetDlgCtrlID(id);
    setMouseTracking(true);
    setAttribute(Qt::WA_Hover);
}

BOOL CTrackLookButton::LoadBitmaps(UINT normal, UINT hover, UINT disabled, UINT down, UINT)
{
    // All four pictures are cleared first, so a failed load never leaves old pictures among new
    // ones; those loaded before the failing one stay.
    m_bmNormal = m_bmHover = m_bmDisabled = m_bmDown = QPixmap();
    const std::pair<UINT, QPixmap*> order[] = {
        {normal, &m_bmNormal}, {hover, &m_bmHover}, {disabled, &m_bmDisabled}, {down, &m_bmDown}};
    if (normal == 0)
        return FALSE;
    for (const auto& [id, picture] : order) {
        if (id == 0)
            continue;
        *picture = LoadSkinBitmap(int(id));
        if (picture->isNull())
            return FALSE;
    }
    update();
    return TRUE;
}

void CTrackLookButton::MoveWindow(int x, int y, int width, int height, BOOL repaint)
{
    if (!m_bHasRgn) {
        SetWindowRgn(QRegion(0, 0, width, height));
        m_bHasRgn = true;
    }
    CWnd::MoveWindow(x, y, width, height, repaint);
}

void CTrackLookButton::SetButtonPush(BOOL pushed)
{
    // BOOL is an integer, so both sides are reduced to truth values: 2 on a button already pushed
    // in changes nothing. A disabled button keeps its state.
    if ((pushed != 0) == (m_bPushed != 0) || !isEnabled())
        return;
    m_bPushed = pushed ? TRUE : FALSE;
    m_bHover = FALSE;
    if (isVisible())
        update();
}

const QPixmap& CTrackLookButton::CurrentPicture() const
{
    // Disabled wins over pressed or pushed in, and those over hover. A state without a picture of
    // its own falls back to the normal one.
    const QPixmap* chosen = &m_bmNormal;
    if (!isEnabled())
        chosen = &m_bmDisabled;
    else if (m_bPressed || m_bPushed)
        chosen = &m_bmDown;
    else if (m_bHover)
        chosen = &m_bmHover;
    return chosen->isNull() ? m_bmNormal : *chosen;
}

void CTrackLookButton::paintEvent(QPaintEvent*)
{
    if (!m_bHasRgn)
        return;  // without its region the button shows nothing
    const QPixmap& picture = CurrentPicture();
    if (picture.isNull())
        return;
    QPainter painter(this);
    painter.drawPixmap(QPoint(0, 0), picture, QRect(0, 0, width(), height()));
}

bool CTrackLookButton::IsOverButton(const QPoint& point) const
{
    return m_bHasRgn && mask().boundingRect().contains(point) && mask().contains(point);
}

void CTrackLookButton::SetHover(bool hover)
{
    m_bHover = hover ? TRUE : FALSE;
    repaint();
}

void CTrackLookButton::enterEvent(QEnterEvent*)
{
    m_bTracking = TRUE;
}

void CTrackLookButton::leaveEvent(QEvent*)
{
    m_bTracking = FALSE;
    // Leaving ends the press, so a release that comes afterwards is not reported as a click.
    m_bPressed = FALSE;
    SetHover(false);
}

void CTrackLookButton::mouseMoveEvent(QMouseEvent* e)
{
    m_bTracking = TRUE;
    if (!m_bPressed) {
        if (IsOverButton(e->position().toPoint())) {
            if (!m_bHover)
                SetHover(true);
            m_nClickState = 2;
        } else {
            SetHover(false);
        }
    }
    CWnd::mouseMoveEvent(e);
}

void CTrackLookButton::mousePressEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton)
        return;
    if (m_bPushed && !m_bToggle)
        return;  // a pushed-in plain button takes no clicks
    m_bPressed = TRUE;
    m_nClickState = 1;
    repaint();
}

void CTrackLookButton::mouseReleaseEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton)
        return;
    const bool wasPressed = m_bPressed;
    const bool over = IsOverButton(e->position().toPoint());
    m_bPressed = FALSE;
    // A single press leaves the click state at 1, so hover goes off until the next mouse move over
    // the button. A double-click leaves it at 0, so hover comes on at once.
    m_bHover = (m_nClickState == 0 && over) ? TRUE : FALSE;
    m_nClickState = 2;
    repaint();
    if (wasPressed && over)
        NotifyParentClicked();
}

void CTrackLookButton::mouseDoubleClickEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton)
        return;
    // The second click of a double-click acts as a press, also on a
    // pushed-in button.
    m_bPressed = TRUE;
    m_nClickState = 1;
    repaint();
    m_nClickState = 0;
}
