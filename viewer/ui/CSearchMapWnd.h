#pragma once

// A time strip: a row of equal cells across the window, one per time unit,
// each drawn in the colours of the recording class stored for it, with one
// cell highlighted as the current one. A click on a coloured cell makes it
// current and tells the parent window (WM_SEARCHMAP_CLICK, wParam the strip,
// lParam the cell). The strip draws no background: where it leaves gaps the
// parent's face shows.

#include "afxwin.h"

#include <functional>
#include <vector>

constexpr UINT WM_SEARCHMAP_CLICK = WM_USER + 510;

// Cell kinds: the class of the most important recording in a cell.
constexpr BYTE kKindNone = 0, kKindNormal = 2, kKindManual = 8, kKindParking = 64, kKindEvent = 128;

class CSearchMapWnd : public CWnd {
public:
    explicit CSearchMapWnd(QWidget* parent = nullptr);

    // N cells, all of kind 0; nothing is repainted.
    void SetUnitCount(int n);
    // Stores one cell's kind; nothing is repainted.
    void SetMapItem(int index, BYTE kind);
    BYTE GetMapItem(int index) const;
    // Makes index current and repaints, unless it is outside the strip or
    // already current.
    void SetCurMap(int index);
    int GetCurMap() const { return m_nCurMap; }
    int GetUnitCount() const { return m_nUnitCount; }

    // Right edges of the n cells of a strip width pixels wide: cell i spans
    // [edge(i-1), edge(i)), cell 0 starts at 0. An odd remainder makes the
    // first cell one pixel wider; the rest of it is spread evenly.
    static std::vector<int> CellEdges(int width, int n);

    // Asked before a click is taken; clicks are dropped while the main
    // window's busy guard is held.
    std::function<bool()> m_acceptsInput;

    std::vector<BYTE> m_pMapItem;
    int m_nUnitCount = 0;
    int m_nCurMap = -1;

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;

private:
    void DrawMapItem(QPainter& dc);
    int CellAt(const QPoint& point) const;
};
