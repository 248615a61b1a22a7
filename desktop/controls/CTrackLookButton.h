#pragma once

// A push button drawn from up to four skin pictures (normal, mouse over,
// disabled, pressed or pushed in), with hover tracking and an optional
// pushed-in state that makes it a toggle.

#include "afxwin.h"

class CTrackLookButton : public CWnd {
public:
    explicit CTrackLookButton(QWidget* parent = nullptr, int id = 0);

    // Skin ids in the order normal, hover, disabled, down (0 = none); the
    // normal picture is required. False at the first picture that is missing.
    BOOL LoadBitmaps(UINT normal, UINT hover = 0, UINT disabled = 0, UINT down = 0, UINT unused = 0);
    // The first call fixes the button's region to {0, 0, width, height}.
    void MoveWindow(int x, int y, int width, int height, BOOL repaint = TRUE) override;
    void SetButtonPush(BOOL pushed);
    BOOL GetCheckBut() const { return m_bPushed; }
    // The picture the button shows now.
    const QPixmap& CurrentPicture() const;

    BOOL m_bPushed = FALSE;
    QPixmap m_bmNormal, m_bmHover, m_bmDisabled, m_bmDown;
    BOOL m_bHover = FALSE;
    BOOL m_bPressed = FALSE;
    int m_nClickState = 0;
    bool m_bHasRgn = false;
    BOOL m_bTracking = FALSE;
    BOOL m_bToggle = FALSE;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent*) override;

private:
    bool IsOverButton(const QPoint& point) const;
    void SetHover(bool hover);
};
