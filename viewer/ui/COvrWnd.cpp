#include "COvrWnd.h"

#include "UT_ColorConv.h"
#include "motion_detect.h"

#include <QMetaObject>
#include <QPainter>

#include <algorithm>
#include <cstring>

namespace {

const QColor kKeyColour(5, 0, 5);
constexpr int kMaxWidth = 640, kMaxHeight = 480;
constexpr int kBytesPerPixel = 4;
constexpr int kDetailWidth = 320, kDetailHeight = 240;  // the picture in the tuning dialog
// The recorder tests a frame for motion at most every 100 ms.
constexpr uint64_t kMotionTestIntervalMs = 100;
const QColor kMotionColour(43, 147, 250);

const double kZoomFactors[18] = {0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.2,
                                 1.4, 1.6, 1.8, 2.0, 2.4, 2.8, 3.2, 3.6, 4.0};

// 1971-01-01 01:01:01: the clock before any recording set it. The clock
// counts the recordings' wall-clock time as UTC, as their names and frame
// times do.
time_t UnsetClock()
{
    struct tm fields = {};
    fields.tm_year = 71;
    fields.tm_mday = 1;
    fields.tm_hour = fields.tm_min = fields.tm_sec = 1;
    return timegm(&fields);
}

QRect ToQRect(const PL_RECT& r)
{
    return QRect(QPoint(r.left, r.top), QPoint(r.right - 1, r.bottom - 1));
}

// White text with a one-pixel black outline, its top left at (x, y).
void OutlineText(QPainter& dc, int x, int y, const QString& text)
{
    const QPoint outline[] = {{-1, -1}, {0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}};
    const int baseline = y + dc.fontMetrics().ascent();
    dc.setPen(Qt::black);
    for (const QPoint& d : outline)
        dc.drawText(x + d.x(), baseline + d.y(), text);
    dc.setPen(Qt::white);
    dc.drawText(x, baseline, text);
}

}  // namespace

int Plus_Y(BYTE* src, BYTE* dst, int width, int height)
{
    const size_t samples = size_t(width) * size_t(height);
    for (size_t i = 0; i < samples; ++i)
        dst[i] = BYTE(std::min(src[i] + 36, 255));
    return 0;
}

COvrWnd::COvrWnd(QWidget* parent, int id)
    : CWnd(parent), m_tCurrent(UnsetClock()), m_convBuf(size_t(kMaxWidth * kMaxHeight * kBytesPerPixel))
{
    SetDlgCtrlID(id);
    m_tStart = m_tCurrent;
    setAttribute(Qt::WA_OpaquePaintEvent);
}

COvrWnd::~COvrWnd()
{
    FreeDDrawObjects(1);
}

void COvrWnd::Attach(PL_DISPLAY_PARAM* param, CWnd* notify)
{
    std::lock_guard lock(m_csDraw);
    m_pParam = param;
    m_pNotify = notify;
}

double COvrWnd::ZoomFactor(int step)
{
    return kZoomFactors[std::clamp(step, 0, 17)];
}

// ---- Surfaces -----------------------------------------------------------------

int COvrWnd::CreateDDrawobject(int)
{
    std::lock_guard lock(m_csDraw);
    const QSize size = m_bHalfSize ? QSize(320, 240) : QSize(kMaxWidth, kMaxHeight);
    m_imgFrame = QImage(size, QImage::Format_RGB32);
    m_imgBlitting = QImage(size, QImage::Format_RGB32);
    m_imgFrame.fill(kKeyColour);
    m_imgBlitting.fill(kKeyColour);
    m_nShownWidth = m_nShownHeight = 0;
    if (m_pParam)
        m_pParam->surfaceKind = 0;  // composed and blitted, never a hardware overlay
    return 1;
}

void COvrWnd::FreeDDrawObjects(int)
{
    std::lock_guard lock(m_csDraw);
    m_imgFrame = QImage();
    m_imgBlitting = QImage();
}

void COvrWnd::ResetOverlay()
{
    std::lock_guard lock(m_csDraw);
    FreeDDrawObjects(1);
    CreateDDrawobject(0);
    m_bRebuilding = 0;
    RequestRepaint(QRect(0, 0, kMaxWidth, kMaxHeight));
}

// ---- The frame path (render thread) -----------------------------------------------

void COvrWnd::DisplaySearchVideo(uint32_t reserved, int width, int height, void* frame, void* user, int flags,
                                 uint64_t timestamp)
{
    if (user)
        static_cast<COvrWnd*>(user)->DisplaySearchVideo2(int(reserved), width, height, frame, flags, timestamp);
}

void COvrWnd::DisplaySearchVideo2(int, int width, int height, void* frame, int, uint64_t timestamp)
{
    if (width <= 0 || height <= 0 || m_bRebuilding)
        return;
    std::lock_guard lock(m_csDraw);
    if (!m_bHasRecording)
        return;  // a frame of a recording being closed
    if (m_imgFrame.isNull()) {
        ResetOverlay();
        return;
    }
    FrameOperation(timestamp);
    auto* luma = static_cast<BYTE*>(frame);
    if (m_bDetailView && MotionDetectFrame(luma, width, height, timestamp) && m_pNotify)
        m_pNotify->PostMessage(WM_OVR_MOTION, MAKEWPARAM(m_rcMotionBlock.left(), m_rcMotionBlock.top()),
                               LPARAM(MAKEWPARAM(m_rcMotionBlock.right() + 1, m_rcMotionBlock.bottom() + 1)));
    if (!FrameFits(width, height))
        return;
    if (m_pParam && m_pParam->brightBoost)
        Plus_Y(luma, luma, width, height);
    WritePicture(luma, width, height);
    Present(width, height);
}

// The half size follows 320-wide frames; each switch rebuilds the surfaces
// and drops the frame. A frame wider than the window gets a frame surface
// of its own size; other frames taller than the surfaces are dropped.
bool COvrWnd::FrameFits(int width, int height)
{
    const bool wantHalf = m_bHalfSize ? width <= 320 : width == 320;
    if (wantHalf != m_bHalfSize) {
        m_bHalfSize = wantHalf;
        ResetOverlay();
        return false;
    }
    if (width > kMaxWidth && (width > m_imgFrame.width() || height > m_imgFrame.height())) {
        m_imgFrame = QImage(width, height, QImage::Format_RGB32);
        m_imgFrame.fill(kKeyColour);
    }
    return height <= m_imgFrame.height();
}

// The part of the window a frame's composition covers: 320 x 240 in the
// tuning dialog, else the frame's own size, or the whole 640 x 480 window for
// a frame wider than it.
QSize COvrWnd::ShownSize(int width, int height) const
{
    if (m_bDetailView)
        return QSize(kDetailWidth, kDetailHeight);
    return width > kMaxWidth ? QSize(kMaxWidth, kMaxHeight) : QSize(width, height);
}

void COvrWnd::WritePicture(const BYTE* luma, int width, int height)
{
    const BYTE* u = luma + width * height;
    const BYTE* v = u + width * height / 4;
    const int line = width * kBytesPerPixel;
    if (m_convBuf.size() < size_t(line) * size_t(height))
        m_convBuf.resize(size_t(line) * size_t(height));
    BYTE* rgb = m_convBuf.data();
    yuv2rgb_32(luma, width, u, v, width / 2, rgb, width, height);
    if (!m_bRotate180) {
        for (int y = 0; y < height; ++y)
            std::memcpy(m_imgFrame.scanLine(y), rgb + y * line, size_t(line));
        return;
    }
    for (int y = 0; y < height; ++y) {
        auto* out = reinterpret_cast<uint32_t*>(m_imgFrame.scanLine(y));
        const auto* in = reinterpret_cast<const uint32_t*>(rgb + (height - 1 - y) * line);
        for (int x = 0; x < width; ++x)
            out[x] = in[width - 1 - x];
    }
}

void COvrWnd::Present(int width, int height)
{
    DrawNonOverlay(width, height);
    const QSize shown = ShownSize(width, height);
    m_nShownWidth = shown.width();
    m_nShownHeight = shown.height();
    ++m_nPresented;
    RequestRepaint(QRect(QPoint(0, 0), shown));
}

void COvrWnd::DrawNonOverlay(int width, int height)
{
    QPainter dc(&m_imgBlitting);
    const QSize shown = ShownSize(width, height);
    dc.fillRect(QRect(QPoint(0, 0), shown), kKeyColour);
    if (m_bDetailView) {
        // The whole frame, without zoom and texts.
        dc.setRenderHint(QPainter::SmoothPixmapTransform);
        dc.drawImage(QRect(QPoint(0, 0), shown), m_imgFrame, QRect(0, 0, width, height));
        dc.scale(double(shown.width()) / width, double(shown.height()) / height);
        DrawMotionBlock(dc, width, height);
        return;
    }
    if (shown.width() != width) {
        dc.setRenderHint(QPainter::SmoothPixmapTransform);
        dc.scale(double(shown.width()) / width, double(shown.height()) / height);
    }
    const QRect whole(0, 0, width, height);
    const QRect source = m_pParam ? ToQRect(m_pParam->rcZoom) : whole;
    const QRect target = m_pParam ? ToQRect(m_pParam->rcSource) : whole;
    if (source.isValid() && target.isValid())
        dc.drawImage(target, m_imgFrame, source);
    dc.resetTransform();
    DrawZoomRatio(dc);
    DrawTime(dc);
}

// The block of the last detection while the last test found motion, turned
// with the picture when it is shown rotated.
void COvrWnd::DrawMotionBlock(QPainter& dc, int width, int height)
{
    if (!m_bMotionDetect || !m_nMoDResult)
        return;
    QRect block = m_rcMotionBlock;
    if (m_bRotate180)
        block = QRect(QPoint(width - 1 - block.right(), height - 1 - block.bottom()), block.size());
    QPen pen(kMotionColour, 2);
    pen.setCosmetic(true);  // two screen pixels at any scale
    dc.setPen(pen);
    dc.setBrush(Qt::NoBrush);
    dc.drawRect(block);
}

// ---- Motion test ---------------------------------------------------------------------

int COvrWnd::MotionDetectInit(int sensitivity)
{
    std::lock_guard lock(m_csDraw);
    m_nMotionSens = std::clamp(sensitivity, 0, 100);
    m_bMotionDetect = m_nMotionSens > 0 ? 1 : 0;
    m_nMoDWidth = m_nMoDHeight = 0;
    m_nMoDResult = 0;
    return 1;
}

// The recorder's detector keeps one reference frame; it is set up here, on
// the render thread, for the frame size it meets, so a recording of another
// size is tested too.
int COvrWnd::MotionDetectFrame(const BYTE* luma, int width, int height, uint64_t timestamp)
{
    if (!m_bMotionDetect)
        return 0;
    if (width != m_nMoDWidth || height != m_nMoDHeight) {
        mod_rk_fill(width, height, m_nMotionSens);
        ::MotionDetectInit();
        m_nMoDWidth = width;
        m_nMoDHeight = height;
    } else if (timestamp <= m_nMoDLastTest + kMotionTestIntervalMs && timestamp >= m_nMoDLastTest) {
        return 0;
    }
    m_nMoDLastTest = timestamp;
    m_nMoDResult = ::MotionDetectFrame(luma);
    if (m_nMoDResult)
        m_rcMotionBlock = QRect(QPoint(startPoint.left, startPoint.top), QPoint(startPoint.right - 1, startPoint.bottom - 1));
    return m_nMoDResult;
}

void COvrWnd::RequestRepaint(const QRect& area)
{
    QMetaObject::invokeMethod(this, [this, area] { update(area); }, Qt::QueuedConnection);
}

// The play position and the recording's second of this frame; tells the
// main window once per frame, marking the frames that start a new second
// of an absolute-time recording.
void COvrWnd::FrameOperation(uint64_t timestamp)
{
    bool newSecond = false;
    if (!m_bAbsTime) {
        m_nPlayPosMs = int(uint32_t(timestamp));
        m_tCurrent = m_tStart + m_nPlayPosMs / 1000;
    } else {
        const time_t t = time_t(timestamp / 1000);
        m_nPlayPosMs = int((t - m_tStart) * 1000 - m_nStartMs + int(timestamp % 1000));
        if (t != m_tCurrent) {
            m_tCurrent = t;
            newSecond = true;
        }
        m_nFrameTimeMs = timestamp;
    }
    if (m_pNotify)
        m_pNotify->PostMessage(WM_OVR_FRAME, newSecond ? 1 : 0, 0);
}

// ---- Texts and painting -----------------------------------------------------------

void COvrWnd::DrawTime(QPainter& dc)
{
    if (!m_bShowDateTime)
        return;
    struct tm local;
    gmtime_r(&m_tCurrent, &local);
    if (local.tm_year + 1900 == 1971)
        return;  // no recording has set the clock yet
    const QString text = QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                                           local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    OutlineText(dc, 10, 5, text);
}

void COvrWnd::DrawZoomRatio(QPainter& dc)
{
    WriteOutlineText(dc, "Zoom" + QString::asprintf(" %1.1fx", ZoomFactor(m_nZoomStep)));
}

void COvrWnd::WriteOutlineText(QPainter& dc, const QString& text)
{
    const int x = m_bHalfSize ? m_nWindowWidth / 2 : m_nWindowWidth / 2 - 20;
    OutlineText(dc, x, 5, text);
}

void COvrWnd::EraseScreen(QPainter& dc)
{
    dc.fillRect(rect(), kKeyColour);
}

// The window erases to the key colour and shows the last composition, which
// already holds the date/time and zoom texts of its frame.
void COvrWnd::paintEvent(QPaintEvent*)
{
    QPainter dc(this);
    EraseScreen(dc);
    std::lock_guard lock(m_csDraw);
    if (!m_imgBlitting.isNull() && m_nShownWidth > 0)
        dc.drawImage(QPoint(0, 0), m_imgBlitting, QRect(0, 0, m_nShownWidth, m_nShownHeight));
}

void COvrWnd::resizeEvent(QResizeEvent*)
{
    m_nWindowWidth = width();
}

QImage COvrWnd::Screen()
{
    return grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// ---- Clock --------------------------------------------------------------------------

void COvrWnd::ResetPlayPosition()
{
    std::lock_guard lock(m_csDraw);
    m_nPlayPosMs = 0;
}

void COvrWnd::SetHasRecording(bool has)
{
    std::lock_guard lock(m_csDraw);
    m_bHasRecording = has ? 1 : 0;
    if (has)
        return;
    m_nShownWidth = m_nShownHeight = 0;
    update();
}

int COvrWnd::PlayPosMs()
{
    std::lock_guard lock(m_csDraw);
    return m_nPlayPosMs;
}

time_t COvrWnd::CurrentSecond()
{
    std::lock_guard lock(m_csDraw);
    return m_tCurrent;
}

uint64_t COvrWnd::FrameTimeMs()
{
    std::lock_guard lock(m_csDraw);
    return m_nFrameTimeMs;
}
