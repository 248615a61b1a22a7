#pragma once

// A transparent control that draws one curve of up to 125 points over what
// its parent paints behind it. The owner fills the points and valid flags
// and redraws the control; point i lies at x = 2i.

#include "afxwin.h"

class CTransparentGraph2 : public CWnd {
public:
    static constexpr int kPoints = 125;

    explicit CTransparentGraph2(QWidget* parent = nullptr, int id = 0);

    // Pen colour by index (0 x axis, 1 y axis, 2 z axis); any other index
    // keeps the current colour.
    void CreatePen(int index);
    // Clears every point and valid flag; the parent's face shows again.
    void ResetData();
    void SetWindowText(const QString& text) override;

    int m_nPoint[kPoints] = {};
    int m_bValid[kPoints] = {};
    COLORREF m_crPen = 0;

protected:
    void paintEvent(QPaintEvent*) override;
};
