#pragma once

// The main window's G-sensor graph: three scrolling curves of the last 114
// samples (one per axis, two pixels apart) on a black field with grid
// lines, and under them the values of the sample drawn last.

#include "afxwin.h"

#include <QColor>

class CTransparentGraph : public CWnd {
public:
    static constexpr int kPoints = 114;

    // lastSample is the main window's sample text ("time_x_y_z_") whose
    // values the graph writes.
    CTransparentGraph(QWidget* parent, int id, const QString* lastSample);

    void ResetData();
    // Stores one sample at the first free point, scrolling by one point
    // when all are in use; values beyond +-250 sit at the edge.
    void AddSample(int x, int y, int z);
    // Pixel row of a reading: +250 at the top (7), 0 on the centre line (45).
    static int PointY(int value);

    int m_nX[kPoints] = {};
    int m_nY[kPoints] = {};
    int m_nZ[kPoints] = {};
    int m_bValid[kPoints] = {};
    const QColor m_crX{71, 126, 179};
    const QColor m_crY{179, 171, 41};
    const QColor m_crZ{179, 40, 142};

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void DrawCurve(QPainter& dc, const int* points, const QColor& colour);
    void DrawValues(QPainter& dc);

    const QString* m_pLastSample;
};
