#include "CSearchMapWnd.h"

#include <QMouseEvent>
#include <QPainter>

#include <optional>

namespace {

constexpr int kBarTop = 3;  // the bars lie between y 3 and y height - 3

struct CellColours {
    QColor light, dark;
};

// The colours of a kind, chosen by its bits in the order parking, normal,
// event, manual; none for a kind without any of them.
std::optional<CellColours> ColoursOf(BYTE kind)
{
    if (kind & kKindParking)
        return CellColours{QColor(35, 180, 255), QColor(0, 152, 232)};
    if (kind & kKindNormal)
        return CellColours{QColor(95, 162, 27), QColor(63, 141, 0)};
    if (kind & kKindEvent)
        return CellColours{QColor(255, 105, 10), QColor(212, 82, 0)};
    if (kind & kKindManual)
        return CellColours{QColor(111, 59, 187), QColor(78, 46, 125)};
    return std::nullopt;
}

// Fills x from..to and y from..to, both ends exclusive.
void Fill(QPainter& dc, int x0, int x1, int y0, int y1, const QColor& colour)
{
    if (x1 > x0 && y1 > y0)
        dc.fillRect(QRect(x0, y0, x1 - x0, y1 - y0), colour);
}

}  // namespace

CSearchMapWnd::CSearchMapWnd(QWidget* parent) : CWnd(parent) {}

void CSearchMapWnd::SetUnitCount(int n)
{
    m_nUnitCount = std::max(n, 0);
    m_pMapItem.assign(size_t(m_nUnitCount), kKindNone);
}

void CSearchMapWnd::SetMapItem(int index, BYTE kind)
{
    if (index >= 0 && index < m_nUnitCount)
        m_pMapItem[size_t(index)] = kind;
}

BYTE CSearchMapWnd::GetMapItem(int index) const
{
    return index >= 0 && index < m_nUnitCount ? m_pMapItem[size_t(index)] : kKindNone;
}

void CSearchMapWnd::SetCurMap(int index)
{
    if (index < 0 || index >= m_nUnitCount || index == m_nCurMap)
        return;
    m_nCurMap = index;
    update();
}

std::vector<int> CSearchMapWnd::CellEdges(int width, int n)
{
    std::vector<int> edges;
    if (n <= 0)
        return edges;
    const int w = width / n;
    int r = width % n;
    int right = 0;
    if (r % 2 == 1) {
        --r;
        right = 1;
    }
    int widened = 0;
    for (int i = 0; i < n; ++i) {
        right += w;
        if (r > 0 && widened < r && (i + 1) % (n / r) == 0) {
            ++right;
            ++widened;
        }
        edges.push_back(right);
    }
    return edges;
}

void CSearchMapWnd::paintEvent(QPaintEvent*)
{
    QPainter dc(this);
    DrawMapItem(dc);
}

void CSearchMapWnd::DrawMapItem(QPainter& dc)
{
    const int H = height(), T = kBarTop, B = H - kBarTop, half = (B - T) / 2;
    const std::vector<int> edges = CellEdges(width(), m_nUnitCount);
    for (int i = 0; i < m_nUnitCount; ++i) {
        const auto colours = ColoursOf(m_pMapItem[size_t(i)]);
        if (!colours)
            continue;
        const int L = i == 0 ? 0 : edges[size_t(i - 1)], R = edges[size_t(i)];
        if (i == m_nCurMap) {
            Fill(dc, L - 2, R + 2, 0, H, Qt::white);
            Fill(dc, L - 1, R + 1, 1, H - 1, QColor(246, 142, 7));
            Fill(dc, L + 1, R - 1, T, B, Qt::white);
            Fill(dc, L + 2, R - 2, T + 1, T + 4, colours->light);
            Fill(dc, L + 2, R - 2, T + 4, T + 7, colours->dark);
            continue;
        }
        // The frame of a current cell just before this one reaches one pixel in.
        const int left = (i > 0 && i - 1 == m_nCurMap && ColoursOf(m_pMapItem[size_t(i - 1)])) ? L + 2 : L + 1;
        Fill(dc, left, R - 1, T, T + half, colours->light);
        Fill(dc, left, R - 1, T + half, T + 2 * half, colours->dark);
    }
}

int CSearchMapWnd::CellAt(const QPoint& point) const
{
    if (point.y() < 0 || point.y() >= height())
        return -1;
    const std::vector<int> edges = CellEdges(width(), m_nUnitCount);
    for (int i = 0; i < m_nUnitCount; ++i) {
        const int L = i == 0 ? 0 : edges[size_t(i - 1)], R = edges[size_t(i)];
        if (point.x() >= L && point.x() < R)
            return ColoursOf(m_pMapItem[size_t(i)]) ? i : -1;
    }
    return -1;
}

// The click is resolved here, not while painting: a coloured cell becomes
// current and is reported to the parent; any other point leaves the current
// cell as it was.
void CSearchMapWnd::mousePressEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton || (m_acceptsInput && !m_acceptsInput()))
        return;
    const int hit = CellAt(e->position().toPoint());
    if (hit < 0)
        return;
    m_nCurMap = hit;
    update();
    if (auto* parent = dynamic_cast<CWnd*>(parentWidget()))
        parent->SendMessage(WM_SEARCHMAP_CLICK, reinterpret_cast<WPARAM>(this), hit);
}
