/*
 * Keeps the recent G-sensor readings as ready pixel rows and paints them as three curves.
 * AddSample converts each reading through PointY and fills the arrays from the left; the shared
 * m_bValid flags tell paintEvent how far the curves reach. The printed values come from the
 * owner's sample text instead of the arrays, so the owner must keep that string alive and in step
 * with the samples it adds.
 */
#include "CTransparentGraph.h"

#include "CRavelkinApp.h"
#include "CRavelkinDlg.h"

#include <QPainter>

#include <algorithm>
#include <cstring>

namespace {

const QColor kCentreColour(49, 49, 49);
const QColor kGridColour(26, 26, 26);
constexpr int kWidth = 230;
constexpr int kLabelY = 75;

struct Labels {
    const char* text[3];
    int x[3];
};

// The axis labels of a language; null for a language without labels.
const Labels* LabelsOf(int language)
{
    static const Labels korean{{"상하:", "좌우:", "전후:"}, {60, 115, 170}};
    static const Labels english{{"TB:", "LR:", "FB:"}, {95, 140, 190}};
    static const Labels chinese{{"上下:", "左右:", "前後:"}, {60, 115, 170}};
    switch (language) {
    case 1: return &korean;
    case 2: return &english;
    case 3: return &chinese;
    default: return nullptr;
    }
}

}  // namespace

CTransparentGraph::CTransparentGraph(QWidget* parent, int id, const QString* lastSample)
    : CWnd(parent), m_pLastSample(lastSample)
{
    SetDlgCtrlID(id);
    // Qt does not clear the background of an opaque widget, so paintEvent has to fill the whole
    // rectangle itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    if (nLANGUAGE >= 1 && nLANGUAGE <= 3) {
        QFont font(nLANGUAGE == 1 ? QString::fromUtf8("돋움") : QString("Tahoma"));
        font.setPointSizeF(8.5);
        setFont(font);
    }
}

int CTransparentGraph::PointY(int value)
{
    // The offset 1300 keeps the dividend positive over the clamped range, so the division always
    // rounds the same way: -250 gives 50 * 32 / 1040 = 1, hence row 84.
    return 85 - ((5 * value + 1300) * 32) / 1040;
}

void CTransparentGraph::ResetData()
{
    std::fill(std::begin(m_nX), std::end(m_nX), 0);
    std::fill(std::begin(m_nY), std::end(m_nY), 0);
    std::fill(std::begin(m_nZ), std::end(m_nZ), 0);
    std::fill(std::begin(m_bValid), std::end(m_bValid), 0);
    update();
}

void CTransparentGraph::AddSample(int x, int y, int z)
{
    // Flags are set without gaps from slot 0, so the first zero is the next free slot; with none
    // left, n equals kPoints.
    int n = int(std::find(std::begin(m_bValid), std::end(m_bValid), 0) - std::begin(m_bValid));
    if (n == kPoints) {
        // The flags can shift along with the points because all four arrays are int arrays of
        // equal length.
        for (int* a : {m_nX, m_nY, m_nZ, m_bValid})
            std::memmove(a, a + 1, sizeof(int) * (kPoints - 1));
        n = kPoints - 1;
    }
    m_nX[n] = PointY(std::clamp(x, -250, 250));
    m_nY[n] = PointY(std::clamp(y, -250, 250));
    m_nZ[n] = PointY(std::clamp(z, -250, 250));
    m_bValid[n] = 1;
    update();
}

void CTransparentGraph::paintEvent(QPaintEvent*)
{
    QPainter dc(this);
    dc.fillRect(rect(), Qt::black);
    dc.setPen(kCentreColour);
    dc.drawLine(0, 45, kWidth, 45);
    dc.setPen(kGridColour);
    for (int y : {5, 25, 65, 85})
        dc.drawLine(0, y, kWidth, y);
    DrawCurve(dc, m_nX, m_crX);
    DrawCurve(dc, m_nY, m_crY);
    DrawCurve(dc, m_nZ, m_crZ);
    if (m_bValid[0])
        DrawValues(dc);
}

void CTransparentGraph::DrawCurve(QPainter& dc, const int* points, const QColor& colour)
{
    dc.setPen(colour);
    // A segment needs its right end valid, so a single sample draws no curve, though its values
    // are still written.
    for (int i = 0; i + 1 < kPoints && m_bValid[i + 1]; ++i)
        dc.drawLine(2 * i, points[i], 2 * i + 2, points[i + 1]);
}

void CTransparentGraph::DrawValues(QPainter& dc)
{
    const Labels* labels = LabelsOf(nLANGUAGE);
    if (!labels || !m_pLastSample)
        return;
    const QColor colours[3] = {m_crX, m_crY, m_crZ};
    // drawText places text by its baseline, so the ascent is added to make kLabelY the top of the
    // line.
    const int baseline = kLabelY + dc.fontMetrics().ascent();
    for (int axis = 0; axis < 3; ++axis) {
        dc.setPen(colours[axis]);
        // Item 0 of the sample text is the time, so the axes are items 1 to 3.
        const QString value = CRavelkinDlg::GetItem2(axis + 1, *m_pLastSample, "_");
        dc.drawText(labels->x[axis], baseline, QString::fromUtf8(labels->text[axis]) + value);
    }
}
