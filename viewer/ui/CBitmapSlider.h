#pragma once

// A slider drawn from skin pictures: a channel, the channel's active part
// up to the thumb, and the thumb. Dragging and keys come with playback.

#include "afxwin.h"

class CBitmapSlider : public CWnd {
public:
    explicit CBitmapSlider(QWidget* parent = nullptr, int id = 0);

    // Pictures by skin id; the slider takes the channel's size. The
    // transparent colour 0xFF000000 means none.
    BOOL SetBitmapChannel(UINT channel, UINT activeChannel, BOOL transparent = FALSE,
                          COLORREF transparentColour = 0xFF000000, BOOL resize = TRUE);
    BOOL SetBitmapThumb(UINT thumb, UINT activeThumb, BOOL transparent = FALSE,
                        COLORREF transparentColour = 0xFF000000);
    void SetRange(int minimum, int maximum, BOOL redraw = FALSE);
    void SetPos(int position);
    int GetPos() const { return m_nPos; }
    int GetRangeMax() const { return m_nMax; }
    void DrawFocusRect(BOOL draw = TRUE) { m_bDrawFocusRect = draw; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    int ThumbLeft() const;

    QPixmap m_bmChannel, m_bmChannelActive, m_bmThumb, m_bmThumbActive;
    int m_nMin = 0;
    int m_nMax = 100;
    int m_nPos = 0;
    BOOL m_bDrawFocusRect = TRUE;
};
