#pragma once

// A text label without background, drawn over its parent's skin,
// optionally in a colour of its own.

#include "afxwin.h"

class CTransparentStatic : public CWnd {
public:
    explicit CTransparentStatic(QWidget* parent = nullptr, int id = 0, int align = Qt::AlignLeft | Qt::AlignVCenter);

    // Sets the text; the parent's face shows again under the old text.
    void SetWindowText(const QString& text) override;
    void SetTextAlign(int align) { m_nAlign = align; update(); }
    // Long texts wrap onto further lines instead of running out of the label.
    void SetWordWrap(bool wrap) { m_bWordWrap = wrap; update(); }

    BOOL m_bSetTextColor = FALSE;
    COLORREF m_crText = 0;

protected:
    void paintEvent(QPaintEvent*) override;
    // A click on a label reaches the parent as the label's command.
    void mouseReleaseEvent(QMouseEvent*) override;

private:
    int m_nAlign;
    bool m_bWordWrap = false;
};
