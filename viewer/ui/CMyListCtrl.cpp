/*
 * Keeps the rows in memory, paints them itself and reports clicks to the parent window. The scroll
 * bar's value is the index of the first row shown, and painting, hit testing and scrolling into
 * view all start from it. Inserting, deleting and resizing therefore go through UpdateScrollRange.
 * Calls that a worker may make run their body through CallOnOwnerThread, so the rows are changed
 * on the UI thread without a lock. Sorting finds rows by their item data, which has to be set
 * beforehand.
 */
#include "CMyListCtrl.h"

#include "SkinTable.h"

#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>

namespace {
const QColor kRowText("#e8ebef");
const QColor kWindowColour("#1b1f25");
constexpr int kSelectBarId = 150;
}  // namespace

CMyListCtrl::CMyListCtrl(QWidget* parent, int id) : CWnd(parent), m_pScroll(new QScrollBar(Qt::Vertical, this))
{
    SetDlgCtrlID(id);
    m_pScroll->hide();
    QObject::connect(m_pScroll, &QScrollBar::valueChanged, this, [this] { update(); });
}

void CMyListCtrl::InsertColumn(int column, const QString& caption, int align, int width)
{
    CallOnOwnerThread(this, [&] {
        // The position is clamped, so column 5 in a list of two is appended as column 2. Texts
        // already in rows are not shifted.
        size_t at = std::min(size_t(std::max(column, 0)), m_columns.size());
        m_columns.insert(m_columns.begin() + long(at), Column{caption, align, width});
        update();
    });
}

void CMyListCtrl::SetImageList(std::vector<QPixmap> images)
{
    m_images = std::move(images);
}

BOOL CMyListCtrl::SetBkImage(UINT id)
{
    m_bmpBack = LoadSkinBitmap(int(id));
    m_bmpSelect = LoadSkinBitmap(kSelectBarId);
    update();
    // Only the background decides the result; without the selection bar's picture DrawRow just
    // leaves the bar out.
    return m_bmpBack.isNull() ? FALSE : TRUE;
}

void CMyListCtrl::SetListFont(const QFont& font)
{
    setFont(font);
    update();
}

int CMyListCtrl::InsertItem(int row, const QString& text, int image)
{
    return CallOnOwnerThread(this, [&] {
        int at = std::clamp(row, 0, int(m_rows.size()));
        Row r;
        // At least one text is made even before any column exists, so that writing column 0 is
        // valid.
        r.texts.assign(std::max<size_t>(m_columns.size(), 1), QString());
        r.texts[0] = text;
        r.image = image;
        m_rows.insert(m_rows.begin() + at, std::move(r));
        // The selection stays on the same recording: with row 3 selected, an insert at 1 makes it
        // row 4.
        if (m_nSelected >= at)
            ++m_nSelected;
        UpdateScrollRange();
        update();
        return at;
    });
}

BOOL CMyListCtrl::SetItemText(int row, int column, const QString& text)
{
    return CallOnOwnerThread(this, [&] {
        if (row < 0 || row >= int(m_rows.size()) || column < 0)
            return FALSE;
        auto& texts = m_rows[size_t(row)].texts;
        // A row may have been inserted before later columns were added, so its texts grow on
        // demand.
        if (size_t(column) >= texts.size())
            texts.resize(size_t(column) + 1);
        texts[size_t(column)] = text;
        update();
        return TRUE;
    });
}

QString CMyListCtrl::GetItemText(int row, int column) const
{
    // The cast only satisfies the helper, which takes a non-const window; the body just reads.
    return CallOnOwnerThread(const_cast<CMyListCtrl*>(this), [&] {
        if (row < 0 || row >= int(m_rows.size()) || column < 0)
            return QString();
        const auto& texts = m_rows[size_t(row)].texts;
        return size_t(column) < texts.size() ? texts[size_t(column)] : QString();
    });
}

int CMyListCtrl::GetItemCount() const
{
    return CallOnOwnerThread(const_cast<CMyListCtrl*>(this), [&] { return int(m_rows.size()); });
}

int CMyListCtrl::GetItemImage(int row) const
{
    return row >= 0 && row < int(m_rows.size()) ? m_rows[size_t(row)].image : -1;
}

BOOL CMyListCtrl::DeleteAllItems()
{
    return CallOnOwnerThread(this, [&] {
        m_rows.clear();
        m_nSelected = -1;
        m_nSelectionMark = -1;
        UpdateScrollRange();
        update();
        return TRUE;
    });
}

BOOL CMyListCtrl::SetItemData(int row, LPARAM data)
{
    if (row < 0 || row >= int(m_rows.size()))
        return FALSE;
    m_rows[size_t(row)].data = data;
    return TRUE;
}

LPARAM CMyListCtrl::GetItemData(int row) const
{
    return row >= 0 && row < int(m_rows.size()) ? m_rows[size_t(row)].data : 0;
}

int CMyListCtrl::FindItemByData(LPARAM data) const
{
    // During SortItems the index answers without a scan, which matters because the comparator may
    // look up two rows per comparison. At other times the index is empty and the rows are searched
    // in order.
    if (!m_sortIndex.empty()) {
        auto it = m_sortIndex.find(data);
        return it == m_sortIndex.end() ? -1 : it->second;
    }
    for (size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].data == data)
            return int(i);
    return -1;
}

BOOL CMyListCtrl::SortItems(PFNLVCOMPARE compare, LPARAM param)
{
    return CallOnOwnerThread(this, [&] {
        // The comparator looks rows up in the list by their data, so the
        // rows stay in place until the new order is known.
        std::vector<size_t> order(m_rows.size());
        for (size_t i = 0; i < order.size(); ++i) {
            order[i] = i;
            // emplace keeps the first row for a repeated value, the same answer the linear search
            // gives.
            m_sortIndex.emplace(m_rows[i].data, int(i));
        }
        // Stable, so rows that compare equal keep their present order.
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return compare(m_rows[a].data, m_rows[b].data, param) < 0;
        });
        // The index holds the old positions, so it must be emptied before the rows move; the
        // lookup of the selection below then scans the new order.
        m_sortIndex.clear();
        LPARAM selectedData = m_nSelected >= 0 ? m_rows[size_t(m_nSelected)].data : 0;
        std::vector<Row> sorted;
        sorted.reserve(m_rows.size());
        for (size_t i : order)
            sorted.push_back(std::move(m_rows[i]));
        m_rows = std::move(sorted);
        if (m_nSelected >= 0)
            m_nSelected = FindItemByData(selectedData);
        update();
        return TRUE;
    });
}

int CMyListCtrl::GetSelectionMark() const
{
    return CallOnOwnerThread(const_cast<CMyListCtrl*>(this), [&] { return m_nSelectionMark; });
}

int CMyListCtrl::SetSelectionMark(int row)
{
    return CallOnOwnerThread(this, [&] {
        int old = m_nSelectionMark;
        m_nSelectionMark = row;
        return old;
    });
}

void CMyListCtrl::SelectItem(int row)
{
    CallOnOwnerThread(this, [&] {
        // A row out of range clears the selection. The selection mark and the scroll position are
        // left alone.
        m_nSelected = (row >= 0 && row < int(m_rows.size())) ? row : -1;
        update();
    });
}

int CMyListCtrl::GetSelectedItem() const
{
    return CallOnOwnerThread(const_cast<CMyListCtrl*>(this), [&] { return m_nSelected; });
}

BOOL CMyListCtrl::EnsureVisible(int row)
{
    return CallOnOwnerThread(this, [&] {
        // Only whole rows count, and at least one. At height 200 that is 10 rows: with row 5 on
        // top, asking for row 20 scrolls to 11, which shows 11 to 20.
        const int visible = std::max(1, height() / kRowHeight);
        const int top = m_pScroll->value();
        if (row < top)
            m_pScroll->setValue(row);
        else if (row >= top + visible)
            m_pScroll->setValue(row - visible + 1);
        return TRUE;
    });
}

int CMyListCtrl::GetTopIndex() const
{
    return m_pScroll->value();
}

void CMyListCtrl::UpdateScrollRange()
{
    const int visible = std::max(1, height() / kRowHeight);
    // With 25 rows and 10 visible the range is 0 to 15, so the last row can just reach the bottom.
    // Qt pulls the current value back into a shortened range, which returns the list to the top
    // after a delete.
    const int hidden = std::max(0, int(m_rows.size()) - visible);
    m_pScroll->setRange(0, hidden);
    m_pScroll->setPageStep(visible);
    m_pScroll->setVisible(hidden > 0);
}

void CMyListCtrl::resizeEvent(QResizeEvent*)
{
    const int barWidth = 14;
    m_pScroll->setGeometry(width() - barWidth, 0, barWidth, height());
    UpdateScrollRange();
}

void CMyListCtrl::wheelEvent(QWheelEvent* e)
{
    // A usual wheel notch is 120 units, so it moves three rows; turning away from the user gives a
    // positive delta and scrolls up.
    m_pScroll->setValue(m_pScroll->value() - e->angleDelta().y() / 40);
}

int CMyListCtrl::RowAt(int y) const
{
    int row = m_pScroll->value() + y / kRowHeight;
    // y is tested itself because integer division rounds toward zero: -5 / 20 is 0 and would pass
    // for the top row.
    return (y >= 0 && row < int(m_rows.size())) ? row : -1;
}

void CMyListCtrl::Notify(unsigned code, int row)
{
    if (auto* parent = dynamic_cast<CWnd*>(parentWidget()))
        parent->SendMessage(WM_NOTIFY, MAKEWPARAM(unsigned(GetDlgCtrlID()), code), row);
}

void CMyListCtrl::mousePressEvent(QMouseEvent* e)
{
    SelectAndNotify(e, NM_CLICK);
}

void CMyListCtrl::mouseDoubleClickEvent(QMouseEvent* e)
{
    // Qt delivers a normal press first, so the parent gets NM_CLICK before NM_DBLCLK.
    SelectAndNotify(e, NM_DBLCLK);
}

// A left click (single or double) selects the row under the pointer and tells
// the parent, unless input is refused just now.
void CMyListCtrl::SelectAndNotify(QMouseEvent* e, unsigned code)
{
    if (e->button() != Qt::LeftButton || (m_acceptsInput && !m_acceptsInput()))
        return;
    int row = RowAt(int(e->position().y()));
    // A click below the last row keeps the selection, yet the parent is still told, with row -1.
    if (row >= 0) {
        m_nSelected = row;
        m_nSelectionMark = row;
        update();
    }
    Notify(code, row);
}

void CMyListCtrl::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const int top = m_pScroll->value();
    const int clientRight = m_pScroll->isVisible() ? m_pScroll->x() : width();
    int boundsRight = 0;
    for (const Column& c : m_columns)
        boundsRight += c.width;
    if (m_bmpBack.isNull())
        painter.fillRect(rect(), kWindowColour);
    for (int row = top; row < int(m_rows.size()); ++row) {
        const int y = (row - top) * kRowHeight;
        if (y >= height())
            break;
        const bool last = row == int(m_rows.size()) - 1;
        // The last row's band runs to the bottom edge, so the background also fills the space
        // below the list.
        QRect band(0, y, clientRight, last ? height() - y : kRowHeight);
        if (!m_bmpBack.isNull()) {
            // Tiles start at row 0's corner, so the picture scrolls with the rows.
            painter.save();
            painter.setClipRect(band);
            // With row 3 on top the tiling starts at -60; tiles that end above the band are
            // skipped.
            const int originY = -top * kRowHeight;
            for (int ty = originY; ty < height(); ty += m_bmpBack.height())
                if (ty + m_bmpBack.height() > band.top())
                    for (int tx = 0; tx < clientRight; tx += m_bmpBack.width())
                        painter.drawPixmap(tx, ty, m_bmpBack);
            painter.restore();
        }
        DrawRow(painter, row, QRect(0, y, boundsRight, kRowHeight));
    }
}

void CMyListCtrl::DrawRow(QPainter& painter, int row, const QRect& bounds)
{
    const Row& r = m_rows[size_t(row)];
    const int offset = 2 * painter.fontMetrics().horizontalAdvance(' ');
    // QRect's right edge is inclusive, hence the + 1 to cover the full width of the columns.
    if (row == m_nSelected && !m_bmpSelect.isNull())
        painter.drawPixmap(QPoint(0, bounds.top()), m_bmpSelect, QRect(0, 0, bounds.right() + 1, kRowHeight));

    painter.setPen(kRowText);
    int left = 0;
    for (size_t column = 0; column < m_columns.size(); ++column) {
        const Column& c = m_columns[column];
        QRect cell(left, bounds.top(), c.width, kRowHeight);
        // Advanced before any skip below, so an empty cell still takes up its width.
        left += c.width;
        if (column == 0) {
            painter.save();
            painter.setClipRect(cell);
            if (r.image >= 0 && r.image < int(m_images.size()))
                painter.drawPixmap(cell.left() + 5, cell.top() + 2, m_images[size_t(r.image)]);
            painter.restore();
        }
        // A column of width 0 shows no text, and a row may hold fewer texts than there are
        // columns.
        if (c.width <= 0 || column >= r.texts.size() || r.texts[column].isEmpty())
            continue;
        QRect textRect = cell.adjusted(offset, 0, -offset, 0);
        QString text = painter.fontMetrics().elidedText(r.texts[column], Qt::ElideRight, textRect.width());
        painter.drawText(textRect, c.align | Qt::AlignVCenter | Qt::TextSingleLine, text);
    }
}
