#pragma once

// The video window. The engine's render thread hands every decoded frame to
// DisplaySearchVideo; the window converts it into its frame surface, composes
// the shown part (rcZoom of the frame into rcSource of the window) with the
// date/time and zoom texts into its composition surface, and asks the UI
// thread to repaint. Frames wider than 640 pixels are composed scaled into
// the 640 x 480 window; the zoom rectangles stay in frame coordinates. The
// window shows a picture only while the main window has a current
// recording. The surfaces are images of our own guarded by m_csDraw;
// nothing touches a widget off the UI thread. The per-frame work of the main
// window goes to the UI thread as the posted message WM_OVR_FRAME.
//
// While the sensitivity-tuning dialog borrows the window (detail view) the
// whole frame is shown in 320 x 240 without texts, and in its motion mode the
// recorder's own motion detector tests the frames at the recorder's pace; a
// detection posts WM_OVR_MOTION with the detector's block (wParam left and
// top, lParam right and bottom, in frame pixels) and the block is outlined
// on the frames until the next test finds no motion.

#include "afxwin.h"

#include "PL_Display.h"

#include <QImage>

#include <atomic>
#include <ctime>
#include <vector>
#include <mutex>

constexpr UINT WM_OVR_FRAME = WM_USER + 200;
constexpr UINT WM_OVR_MOTION = WM_USER + 201;

// dst = min(src + 36, 255) for width x height samples.
int Plus_Y(BYTE* src, BYTE* dst, int width, int height);

class COvrWnd : public CWnd {
public:
    explicit COvrWnd(QWidget* parent = nullptr, int id = 0);
    ~COvrWnd() override;

    // The display record the window draws by and the window that receives
    // WM_OVR_FRAME; both outlive the engine's streams.
    void Attach(PL_DISPLAY_PARAM* param, CWnd* notify);

    int CreateDDrawobject(int unused = 0);
    void ResetOverlay();
    void FreeDDrawObjects(int all = 1);

    static void DisplaySearchVideo(uint32_t reserved, int width, int height, void* frame, void* user, int flags,
                                   uint64_t timestamp);
    void DisplaySearchVideo2(int reserved, int width, int height, void* frame, int flags, uint64_t timestamp);
    void FrameOperation(uint64_t timestamp);
    void DrawNonOverlay(int width, int height);

    void DrawTime(QPainter& dc);
    void DrawZoomRatio(QPainter& dc);
    void WriteOutlineText(QPainter& dc, const QString& text);
    void EraseScreen(QPainter& dc);

    // Clock of the recording shown; the render thread writes it, others read
    // it under m_csDraw.
    void ResetPlayPosition();
    // Tells whether the main window has a current recording; without one the
    // shown picture is forgotten and frames still arriving are not shown.
    void SetHasRecording(bool has);
    int PlayPosMs();
    time_t CurrentSecond();
    uint64_t FrameTimeMs();
    // Frames presented since the window was made.
    uint64_t PresentedFrames() const { return m_nPresented.load(); }
    // A copy of what the window shows (UI thread).
    QImage Screen();

    static double ZoomFactor(int step);

    // Motion test at sensitivity 0..100 (0: off) with a new reference: the
    // next tested frame becomes it. UI thread.
    int MotionDetectInit(int sensitivity);
    // Tests a frame's luma plane when the recorder would (more than 100 ms
    // of frame time after the last test); 1 when it found motion. Render
    // thread, under m_csDraw.
    int MotionDetectFrame(const BYTE* luma, int width, int height, uint64_t timestamp);

    // Written by the main window, read on the render thread as they stand.
    std::atomic<int> m_nZoomStep{7};
    std::atomic<time_t> m_tStart{0};
    std::atomic<int> m_nStartMs{0};
    std::atomic<int> m_bShowDateTime{1};
    std::atomic<int> m_bAbsTime{0};
    std::atomic<int> m_bRotate180{0};
    std::atomic<int> m_bHasRecording{0};  // the main window has a current recording; set through SetHasRecording
    std::atomic<int> m_bRebuilding{0};
    std::atomic<int> m_bDetailView{0};    // the tuning dialog shows the window
    std::atomic<int> m_bMotionDetect{0};  // run the motion test on the frames

    std::recursive_mutex m_csDraw;

    // Guarded by m_csDraw.
    int m_nPlayPosMs = 0;
    uint64_t m_nFrameTimeMs = 0;
    time_t m_tCurrent;
    bool m_bHalfSize = false;
    int m_nConverter = 7;  // 32-bit RGB
    int m_nMotionSens = 0;
    int m_nMoDResult = 0;           // result of the last test
    int m_nMoDWidth = 0, m_nMoDHeight = 0;  // frame size the detector is set up for; 0: set up at the next test
    uint64_t m_nMoDLastTest = 0;    // frame time of the last test
    QRect m_rcMotionBlock;          // block of the last detection, frame pixels

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    bool FrameFits(int width, int height);
    QSize ShownSize(int width, int height) const;
    void WritePicture(const BYTE* frame, int width, int height);
    void Present(int width, int height);
    void RequestRepaint(const QRect& area);
    void DrawMotionBlock(QPainter& dc, int width, int height);

    PL_DISPLAY_PARAM* m_pParam = nullptr;
    CWnd* m_pNotify = nullptr;
    QImage m_imgFrame;     // the frame surface
    QImage m_imgBlitting;  // the composition surface, what the window shows
    std::vector<BYTE> m_convBuf;  // one converted frame, grown for wide frames
    int m_nShownWidth = 0, m_nShownHeight = 0;
    std::atomic<int> m_nWindowWidth{640};  // read by the render thread's texts
    std::atomic<uint64_t> m_nPresented{0};
};
