#pragma once

// A horizontal slider drawn from skin pictures: a channel for the track
// (with an optional active picture for the part left of the thumb) and a
// thumb (with an optional picture while it is held). It is moved with the
// mouse or the keys and posts to its parent 10449 while the thumb is dragged
// and 10450 when a move has ended; wParam is the control id, lParam the
// position.

#include "afxwin.h"

constexpr UINT WM_BITMAPSLIDER_MOVING = 10449;
constexpr UINT WM_BITMAPSLIDER_MOVED = 10450;

class CBitmapSlider : public CWnd {
public:
    explicit CBitmapSlider(QWidget* parent = nullptr, int id = 0);

    // Pictures by skin id (0 clears the part); the control takes the
    // channel's size. Transparency is never asked for: pictures are opaque.
    BOOL SetBitmapChannel(UINT channel, UINT activeChannel, BOOL transparent = FALSE,
                          COLORREF transparentColour = 0xFF000000, int pixelX = 0, int pixelY = 0);
    BOOL SetBitmapThumb(UINT thumb, UINT activeThumb, BOOL transparent = FALSE,
                        COLORREF transparentColour = 0xFF000000, int pixelX = 0, int pixelY = 0);
    // The position is not clamped to a new range until the next SetPos.
    void SetRange(int minimum, int maximum, BOOL redraw = FALSE);
    void SetRangeMin(int minimum, BOOL redraw = FALSE);
    void SetRangeMax(int maximum, BOOL redraw = FALSE);
    void SetPos(int position);
    int GetPos() const { return m_nPos; }
    int GetRangeMin() const { return m_nMin; }
    int GetRangeMax() const { return m_nMax; }
    bool IsDragging() const { return m_bLButtonDown; }
    void DrawFocusRect(BOOL draw = TRUE, BOOL redraw = FALSE);

    int Pos2Pixel(int pos) const;
    int Pixel2Pos(int pixel) const;

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void focusInEvent(QFocusEvent*) override;
    void focusOutEvent(QFocusEvent*) override;

private:
    void OnMouseMove(int x);
    void Notify(UINT message);

    int m_nMax = 100;
    int m_nMin = 0;
    int m_nPos = 0;
    int m_nPage = 20;
    int m_nWidth = 0, m_nHeight = 0;
    int m_nThumbWidth = 0, m_nThumbHeight = 0;
    int m_nMouseOffset = 0;
    bool m_bChannel = false, m_bChannelActive = false;
    bool m_bThumb = false, m_bThumbActive = false;
    bool m_bLButtonDown = false;
    bool m_bFocus = false;
    BOOL m_bDrawFocusRect = TRUE;
    QPixmap m_bmChannel, m_bmChannelActive, m_bmThumb, m_bmThumbActive;
};
