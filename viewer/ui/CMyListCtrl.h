#pragma once

// The skinned report list of recordings: rows of 20 pixels over a tiled
// background picture that scrolls with the rows, a picture bar behind the
// selected row, a class icon in column 0 and the texts of the other
// columns. The row operations (insert, texts, count, delete, sort, selection
// and scrolling into view) may be called from a worker thread; they then run
// on the UI thread while the caller waits, as the list's messages would. The
// set-up calls, item data and images are for the UI thread only.

#include "afxwin.h"

#include <QScrollBar>

#include <functional>
#include <unordered_map>
#include <vector>

constexpr UINT WM_NOTIFY = 0x004E;
constexpr unsigned NM_CLICK = 0xFFFE;   // -2 as a 16-bit code
constexpr unsigned NM_DBLCLK = 0xFFFD;  // -3 as a 16-bit code

// Compares two rows by their item data; the third value is the caller's.
using PFNLVCOMPARE = int (*)(LPARAM, LPARAM, LPARAM);

class CMyListCtrl : public CWnd {
public:
    explicit CMyListCtrl(QWidget* parent = nullptr, int id = 0);

    void InsertColumn(int column, const QString& caption, int align, int width);
    void SetImageList(std::vector<QPixmap> images);
    BOOL SetBkImage(UINT id);
    void SetListFont(const QFont& font);

    int InsertItem(int row, const QString& text, int image);
    BOOL SetItemText(int row, int column, const QString& text);
    QString GetItemText(int row, int column) const;
    int GetItemCount() const;
    int GetItemImage(int row) const;
    BOOL DeleteAllItems();
    BOOL SetItemData(int row, LPARAM data);
    LPARAM GetItemData(int row) const;
    int FindItemByData(LPARAM data) const;
    BOOL SortItems(PFNLVCOMPARE compare, LPARAM param);
    int GetSelectionMark() const;
    int SetSelectionMark(int row);
    // Selects and focuses row (-1 clears the selection).
    void SelectItem(int row);
    int GetSelectedItem() const;
    BOOL EnsureVisible(int row);
    int GetTopIndex() const;

    // Asked before a click is taken; the main window drops clicks while it
    // blocks user actions.
    std::function<bool()> m_acceptsInput;

    static constexpr int kRowHeight = 20;

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void wheelEvent(QWheelEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent*) override;

private:
    struct Column {
        QString caption;
        int align;
        int width;
    };
    struct Row {
        std::vector<QString> texts;
        int image = 0;
        LPARAM data = 0;
    };

    int RowAt(int y) const;
    void UpdateScrollRange();
    void Notify(unsigned code, int row);
    void SelectAndNotify(QMouseEvent* e, unsigned code);
    void DrawRow(QPainter& painter, int row, const QRect& bounds);

    std::unordered_map<LPARAM, int> m_sortIndex;  // item data -> row while sorting
    std::vector<Column> m_columns;
    std::vector<Row> m_rows;
    std::vector<QPixmap> m_images;
    QPixmap m_bmpBack;
    QPixmap m_bmpSelect;
    int m_nSelected = -1;
    int m_nSelectionMark = -1;
    QScrollBar* m_pScroll;
};
