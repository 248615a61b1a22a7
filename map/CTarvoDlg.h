#pragma once

// The map window: the web map page under a skinned band with the car's
// speed and position, the tracks of the viewer's selected recording and its
// neighbours, and picks on the map handed back to the viewer. The viewer
// shows, hides, places and ends it through the window link.

#include "CWebPage.h"
#include "afxwin.h"
#include "gps_track.h"

#include <QImage>
#include <QPoint>
#include <QSize>

#include <deque>
#include <memory>
#include <vector>

class QAbstractNativeEventFilter;
class CTrackLookButton;
class CTransparentStatic;
class CWebBrowser2;
namespace desktop {
class WindowEndpoint;
class WindowWatch;
}

// One of the five tracks: a recording of the viewer's list and its fixes.
struct TrackSlot {
    QString name;                  // file name with extension, may be empty
    int colour = 0;                // 0 red, 1 green, 2 blue
    std::vector<TrackPoint> track; // the fixes of its track, in file order
    std::deque<size_t> pending;    // the track's points still to be drawn
    bool first = true;             // the next drawn point starts the track
};

class CTarvoDlg : public CDialog {
public:
    // With a script host the page is that host (tests); else the window
    // embeds the web browser and loads the program's map page.
    explicit CTarvoDlg(ScriptHost* scriptHost = nullptr, QWidget* parent = nullptr);
    ~CTarvoDlg() override;

    static constexpr UINT kStartTimer = 2;
    static constexpr UINT kDrainTimer = 0;
    static constexpr int kSlots = 5;
    // Points of a track the page is sent at most: more than a maximised
    // window shows, few enough for the page to take at once.
    static constexpr size_t kTrackPoints = 2000;

    void ReloadFileList();
    void LoadGpsFile(const QString& recordingPath, int slot);
    static QString GetItem(const QString& text, int index, const QString& separator);
    void DrawTrackPoint(const TrackPoint& point, int slot);
    void DrainOneSlot();
    void OnSndCarPos();
    void OnTitleChangeBrowser(const QString& title);
    QString FindNearestRecord(const QString& title);
    void SaveWindowPos();
    void LoadWindowPos();
    void OnBtnQuit();
    void OnBtnFindMyCar() { m_bFindMyCar = TRUE; }
    void OnBtnUnitChange();
    static BOOL GetLocalIP();

    // Where a point of the window (client coordinates) lies for moving and
    // resizing it: the caption band, a border or corner, or the inside. A
    // maximised window has neither band nor borders.
    enum Hit { kHitClient, kHitCaption, kHitTop, kHitLeft, kHitRight, kHitBottom, kHitBottomLeft, kHitBottomRight };
    static Hit HitTest(QPoint point, QSize size, bool maximized);

    // The program's window follows its viewer's life (set before DoModal).
    BOOL m_bFollowViewer = FALSE;
    BOOL m_bOnline = FALSE;
    BOOL m_bKmh = FALSE;
    BOOL m_bCanvasReady = FALSE;
    BOOL m_bFindMyCar = FALSE;
    int m_nDivCount = 4;
    QString m_strStartLat, m_strStartLon;
    QString m_strFolder;
    QString m_strPickedFile;
    TrackSlot m_slots[kSlots];
    CWebPage m_page;
    CWebBrowser2* m_pBrowser = nullptr;

protected:
    BOOL OnInitDialog() override;
    void OnDestroy() override;
    bool PreTranslateKey(int key) override;
    void OnEraseBkgnd(QPainter& painter) override;
    void resizeEvent(QResizeEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;

private:
    void CreateControls();
    void PlaceControls();
    bool ListenForViewer();
    void FollowViewer();
    void OnStartTimer();
    void TellCanvasSize();
    void ShowFromViewer(bool show);
    void ShowUnit();
    bool PageReady() const;
    void DrawWhatCameWhileLoading();
    void WatchForDestroyedWindow();
    void OnWindowDestroyed();

    ScriptHost* m_pScript;
    std::unique_ptr<desktop::WindowEndpoint> m_pEndpoint;
    std::unique_ptr<desktop::WindowWatch> m_pViewerWatch;
    std::unique_ptr<QAbstractNativeEventFilter> m_pDestroyedWatch;
    QImage m_imgBack, m_imgCorner;
    bool m_bStartDue = false;     // the start timer fired before the page loaded
    bool m_bTracksDue = false;    // a file list came before the page loaded
    bool m_bCarDue = false;       // a car position came before the page loaded
    bool m_bEverShown = false;    // the window has been shown on screen
};
