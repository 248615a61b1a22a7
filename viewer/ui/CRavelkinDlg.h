#pragma once

// The viewer's main window: a captionless skinned dialog of 1026 x 770
// pixels with the recording list, the transport controls and the bottom
// navigation panel. It owns the state the other viewer windows share.

#include "CWebPage.h"
#include "afxwin.h"
#include "gps_track.h"

#include "PL_Display.h"
#include "PL_Sound.h"
#include "QVRMME_Types.h"

#include <QElapsedTimer>
#include <QStringList>

#include <array>
#include <atomic>
#include <memory>
#include <ctime>
#include <thread>
#include <vector>

class CBitmapSlider;
class CBottomDlg;
class CDetailDlg;
class COvrWnd;
class CMyListCtrl;
class CTrackLookButton;
class CTransparentGraph;
class CTransparentStatic;
class CWebBrowser2;
namespace desktop { class WindowEndpoint; }

// Shared by the recording lists of the main window and the tuning dialog:
// the placeholder row's name, the class icon of a class letter, the date
// text of a name's first field ("%s.%s.%s."), the list's set-up (class
// icons, background, font, columns "A" to "E" with the widths of the first
// three) and the sort by name (column 2).
extern const QString kPlaceholderName;
int ClassIcon(const QString& cls);
QString DateText(const QString& field0);
void SetUpRecordingList(CMyListCtrl* list, const QFont& font, std::array<int, 3> widths);
void SortListByName(CMyListCtrl* list, bool ascending);

// The engine's acknowledgement callback the main window registers: posts
// WM_USER+52..75 to the window given as the user value.
void QVRMME_CmdACKCallback(QVRMME_CTX* engine, void* user, uint32_t code, uint32_t param, uint64_t value);

class CRavelkinDlg : public CDialog {
public:
    CRavelkinDlg();
    ~CRavelkinDlg() override;

    // Busy guard: FALSE blocks the transport controls (FALSE when they
    // already are), TRUE gives them back 800 ms later.
    BOOL SetButtonBlock(BOOL release);

    // Localised texts.
    DWORD GetPrivateProfileString2(const QString& section, const QString& key, const QString& defaultText,
                                   char* buffer, int size, const QString& path);
    void GetProfileValue();

    // Skin layouts by language and edition.
    void InitialBitmapButton();
    void InitialBitmapButton2();
    void InitialBitmapButton3();
    void InitialBitmapButton4();
    void InitialBitmapButton5();
    void InitialBitmapButton6();
    void OnTabFile();
    void OnTabMap();

    // Recording list.
    void OnButtonOpen();
    BOOL SetDrive();
    BOOL MyDrive();
    void Open1(const QString& folder);
    void LoadFileList(const QString& folder, int level);
    void Open2();
    static QString GetItem(int n, const QString& name, const QString& separator);
    static QString GetItem2(int n, const QString& text, const QString& separator);
    // A file name of the recording form: date, time, class and container,
    // as 20100921_153000_N.qvr, whose date and time exist.
    static bool IsRecordingName(const QString& name);
    void InsertListItem(int row, const QString& name, int seconds, const QString& start, int withDate);
    void OnStaticFilename();
    void OnStaticFilename2();
    void OnStaticYuhyung() {}
    void OnStaticDate() {}
    void OnButtonCheck1();
    void OnButtonCheck2();
    void OnButtonCheck3();
    void OnButtonCheck4();
    void OnButtonCheck5();
    QString GetFullPath(const QString& name) const;
    DWORD GetCalendarData(int year, int month, DWORD* days) const;
    static int GetLastDay(int year, int month);
    // The date and time of a recording name (YYYYMMDD_HHMMSS...): the
    // recorder's wall clock, counted as UTC seconds so that no time zone or
    // daylight-saving rule of this machine moves it. Every use of a name's
    // time (list days, the panel, the clock) goes through here.
    static time_t NameTime(const QString& name, bool* valid);
    // Fills the list at once from the folder's names: with class filters
    // only the classes whose buttons are pushed, with a day key (yyyymmdd)
    // only that day.
    void RefillList(bool classFilters, const QString& dayKey);
    void OnStopBtn();
    // Recorder settings: pauses the duration worker and stops playback
    // while the editor is open.
    void OnButtonSetup();

    // ---- The sensitivity-tuning dialog borrows the engine and the video
    // window while it is open (dlg, or null when it closes).
    void SetDetailView(CDetailDlg* dlg);
    void OnPauseForDetailView();
    void OnResumeForDetailView();
    // Opens and plays a recording for the dialog, or closes the open one first.
    void PlayFilePrevStageForDetailView(const QString& path, const QString& name);
    // Seeks to start + seconds x 1000.
    void SeekProc(int seconds, uint64_t start);
    LRESULT OnOvrMotion(WPARAM topLeft, LPARAM bottomRight);
    CDetailDlg* m_pDetailDlg = nullptr;

    // Recording durations and start times.
    static uint64_t GetUINT64(const BYTE* p);
    static uint32_t GetUINT32(const BYTE* p);
    static short GetUINT16(const BYTE* p);
    void GetMilli(const QString& name, int* seconds, QString* start) const;
    void GetDurationForMP4(const QString& name, int* seconds, QString* start) const;
    // The same for a recording's full path; ReadHeaderAt picks the reader by
    // the extension.
    static void GetMilliAt(const QString& path, int* seconds, QString* start);
    static void GetDurationForMP4At(const QString& path, int* seconds, QString* start);
    static void ReadHeaderAt(const QString& path, int* seconds, QString* start);
    static UINT LoadFileListForTh(void* window);
    void LoadFileDura();
    void SetListDura(int row, const QString& name, int seconds, const QString& start);
    // Asks the duration worker to stop and waits, serving the UI thread's
    // messages, until it has ended.
    void StopDurationWorker();

    void OnButtonQuit();
    void OnButtonIcon();
    void OnSysCommand(UINT id);

    std::atomic<int> m_bDuraBusy{0};
    std::atomic<int> m_bDuraStop{0};
    std::atomic<int> m_bDuraPause{0};
    // Time the worker reads headers for before it hands them to the list in
    // one visit of the UI thread.
    int m_nDuraBudgetMs = 10;
    QString m_strCardFolder;
    QString m_strMyDriveFolder;
    QString m_strFoundFolder;
    int m_bKmh = 1;
    int m_bOnline = 0;
    int m_bOverlayOption = 0;
    int m_bDateTime = 0;
    int m_bExportDone = 0;
    bool m_bLensChecked = false;  // hidden check box 1042
    // Entries of [string] that name their use; the others are used by number.
    enum TextKey {
        kTextAboutMenu = 23,        // the About entry of the caption's menu
        kTextDamagedSettings = 24,  // the settings editor read a damaged record
        kTextFileAccess = 25,       // a card file could not be written: access denied
        kTextFileHardware = 26,     // ... a hardware input/output error
        kTextDiskFull = 27,         // ... the disk is full
        kTextFileUnknown = 28,      // ... any other cause
        kTextCount = 28
    };
    QString m_strText[kTextCount + 1];  // entries 1..28 hold s1..s28
    QString m_strTip[20];         // entries 1..19 hold s1..s19
    CBottomDlg* m_pBottomDlg;
    UINT m_nPlayTimer = 1;
    void* m_hMME = nullptr;
    uint16_t m_nURLHandle = 0;
    uint8_t m_bQuitting = 0;
    uint8_t m_bPaused = 0;
    int m_bSeekEnable = 1;
    int m_bListRefreshPending = 0;
    QStringList m_arrFileName;
    QString m_strFolder;
    QString m_strCurFile;
    QString m_strCurPath;
    int m_bSortAscending = 1;
    std::vector<QPixmap> m_bmpGps;
    QPixmap m_dcBack;

    CMyListCtrl* m_List;

    // ---- Playback: engine client, transport, sliders, clock, zoom and pan
    // (CRavelkinDlg_Playback.cpp).
    void CloseURL(bool byUser);
    void OnRecoverBtn(const QString& path);
    // The URL handle an acknowledgement names.
    static uint16_t AckHandle(LPARAM param);
    LRESULT OnQMAckURLOpen(WPARAM code, LPARAM param);
    LRESULT OnQMAckURLClose(WPARAM code, LPARAM param);
    LRESULT OnQMAckSetStreamConfig(WPARAM code, LPARAM param);
    LRESULT OnQMAckURLPlay(WPARAM code, LPARAM param);
    LRESULT OnQMAckURLPause(WPARAM code, LPARAM param);
    LRESULT OnQMAckURLResume(WPARAM code, LPARAM param);
    LRESULT OnQMAckURLSeek(WPARAM code, LPARAM param);
    LRESULT OnQMAckURLPlayEnd(WPARAM code, LPARAM param);
    LRESULT OnQMAckCurrentFrame(WPARAM code, LPARAM param);
    LRESULT OnQMAckURLNextFrmae(WPARAM code, LPARAM param);
    LRESULT OnQMAckURLPrevFrmae(WPARAM code, LPARAM param);
    LRESULT OnQMAckException(WPARAM code, LPARAM param);
    LRESULT OnQMAckRecoverEnd(WPARAM code, LPARAM param);
    LRESULT OnQMAckRecoverEndMP4(WPARAM code, LPARAM param);
    void OnDblclkListFile(int row);
    void PlayFilePrevStage(int row);
    void PlayFile(const QString& path);
    void PlayFileSeek(const QString& name, int seconds);
    void OnPauseBtn();
    void OnStopBtn2();
    void OnLeftBtn();
    void OnRightBtn();
    void OnButtonFrame();
    void OnButtonFramePrev();
    LRESULT OnBitmapSliderMoved(WPARAM id, LPARAM position);
    LRESULT OnBitmapSliderMoving(WPARAM id, LPARAM position);
    void GetVolume();
    void SetVolume(int level);
    void OnVolumeOn();
    void OnVolumeOff();
    void TimerWorking();
    void OnCheck1();
    LRESULT OnOvrFrame(WPARAM newSecond, LPARAM);
    void vOverlayZoom(int bIn);
    BOOL OnMouseWheel(UINT flags, short delta, QPoint screenPoint);
    void OnLButtonDown(UINT flags, QPoint point);
    void OnMouseMove(UINT flags, QPoint point);
    void OnLButtonUp(UINT flags, QPoint point);
    void OnMButtonDown(UINT flags, QPoint point);
    void OnMove();
    void DrawCurrentFrame();
    // "%02d : %02d" of minutes and seconds; minutes go past 59.
    static QString FormatClock(int seconds);

    COvrWnd* m_pOvrWnd = nullptr;
    QVRMME_URL_INFO m_URLInfo{};
    int m_nConfigIndex = 0;
    PL_DISPLAY_PARAM m_DisplayParam{};
    PL_SOUND_PARAM m_SoundParam;
    int m_nOpenPurpose = 0;
    int m_nPendingSec = 0;
    QString m_strNextFile;
    QString m_strMapSeekSec;

    // Link with the map program.
    BOOL GetLocalIP();
    void CreatePro(const QString& path);
    // The map window, started first when it is not there; false when it
    // does not appear.
    bool FindOrStartTarvo();
    void ShowTarvo(BOOL bShow);
    void KillTarvo();
    void LoadWindowPos();
    void SavePosData(const QString& value, const char* section, const char* key);
    void SaveiniData();
    void SeekAndPlayWithGPS(const QString& file, const QString& seconds);
    void OnButtonTarvo();
    void OnClickList1();
    LRESULT OnRecvPosData();
    void ListenForMap();
    void AnnounceFileList();
    void AnnounceMovedSelection();
    // The car's position of a shown GPS sample, when online: the map pane's
    // pin, "CarPos_S" and the map program told. s1/s2 signed decimal degrees,
    // speed "%.3d" km/h, tx the degree, minute and second texts of latitude
    // then longitude.
    void ShowCarOnMap(const QString& s1, const QString& s2, const QString& speed, const QStringList& tx);
    bool m_bCarOnMap = false;  // "CarPos_S" holds a position this viewer wrote
    // The map window just shown or started is told the file list and, once
    // the car has a position, the car: a map program started anew knows
    // neither.
    void AnnounceToMap();
    int m_nLastSelMark = -1;
    // The map pane of the GPS edition (online only) and its script bridge.
    BOOL CreateMapPane();
    CWebBrowser2* m_Browser = nullptr;
    CWebPage m_WebPage;
    std::unique_ptr<desktop::WindowEndpoint> m_pMapEndpoint;
    // A show asked of a map program still starting after the wait for its
    // window: looked for again every kMapShowPollMs until it is there and
    // shown, for at most kMapShowWaitMs.
    static constexpr UINT kTimerMapShow = 92;
    static constexpr UINT kMapShowPollMs = 200;
    static constexpr qint64 kMapShowWaitMs = 60000;
    QElapsedTimer m_mapShowWait;
    void ShowStartingTarvo();
    uint64_t m_nCurStartTime = 0;
    uint64_t m_nNextStartTime = 0;
    time_t m_tNextStart = 0;
    int m_bAbsTime = 0;
    uint8_t m_bIsFile = 0;
    uint8_t m_bSeekPaused = 0;
    uint8_t m_bPlayEnd = 0;
    uint8_t m_bDblClkWait = 0;
    int m_bDetailView = 0;
    QString m_strLastRepair;
    QString m_strErrMsg;
    DWORD m_dwNewClientIP = 0;
    int m_nSpeedPos = 20;
    int m_nZoomBaseWidth = 0;
    int m_nVideoWidth = 0;
    int m_nZoomLevel = 7;
    int m_nPrevZoomLevel = 7;
    BOOL m_bPanning = FALSE;
    QPoint m_posPanLast;
    BOOL m_bCurFrameBusy = FALSE;

    // ---- G-sensor graph and GPS readout (CRavelkinDlg_Readouts.cpp).
    void Get3G(const QString& path);
    void Find3gf();
    void Draw3gf(const QString& text);
    void GetGPS(const QString& path);
    void FindGPS();
    void CallGPSFunction(int gga);
    void CallGPSFunction2(int posMs);
    void DrawNumber(const QString& latDegrees, const QString& latMinutes, const QString& lonDegrees,
                    const QString& lonMinutes, const QString& latSeconds, const QString& lonSeconds,
                    const QString& speed, const QString& fix);
    void OnChangeSpeed();

    // ---- Export, snapshot, print and view options (CRavelkinDlg_Outputs.cpp).
    void OnButtonAviout();
    LRESULT OnQMAckCMDExportEnd(WPARAM code, LPARAM param);
    void OnButtonCapture();
    void OnbtnSnapShot(const QString& path, std::vector<BYTE> frame, time_t when);
    void OnButtonPrint();
    void OnReplication();
    void OnReplication2();
    void OnReplication4();
    void OnReplication5();
    void OnButtonInfo();
    // The still picture's recording time: the name's start plus the play
    // position's whole seconds, and its text "%04d-%02d-%02d %02d:%02d:%02d".
    time_t StillPictureTime() const;
    static QString RecordingTimeText(time_t when);
    // What the progress box shows for an export that failed.
    static QString ExportFailedText();

    QString m_strExportSource;
    QString m_strExportTarget;
    QString m_strExportPath;  // the file being written, removed when the export fails
    int m_bExportFailed = 0;
    int m_bRotate180 = 0;

    static constexpr UINT kTimerGps = 91;  // one-shot, arms the GPS readout after a frame
    CTransparentGraph* m_Graph = nullptr;
    QStringList m_arr3GData;
    int m_nLast3gMs = 0;
    QString m_strLast3G;
    GpsSideFile m_gps;  // the open recording's GGA and RMC samples and their track
    uint64_t m_nLastGpsTime = 0;
    uint64_t m_nLastGgaShown = 0;
    int m_nLastGpsSec = -1;
    QString m_strLastSpeed = "0";
    QString m_strLastGps = "0_0_0_0_0N_0E_000_0_";

protected:
    BOOL OnInitDialog() override;
    void OnDestroy() override;
    bool PreTranslateKey(int key) override;
    void OnEraseBkgnd(QPainter& painter) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void moveEvent(QMoveEvent* e) override;

private:
    struct Layout;
    void ApplyLayout(const Layout& layout);
    void CreateControls();
    void MapMessages();
    void OnTimer(UINT id);
    void FirstScreen();
    void LoadViewOptions();
    void LoadSpeedUnit();
    void SaveViewOptions();
    void SetCounter(const QString& text);
    void ResetList();
    void InsertPlaceholder(int row);
    void SortByName(bool ascending);
    void ShowSortMarks(bool ascending);
    void ToggleClassFilter(int buttonId, bool rebuildHidden);
    void ReadHeader(const QString& name, int* seconds, QString* start) const;
    struct RowHeader {
        int seconds = 0;
        QString start = "0";
    };
    std::vector<RowHeader> ReadHeaders(const QStringList& names, int* row) const;
    bool HandOverHeaders(const QStringList& names, int first, const std::vector<RowHeader>& headers);
    void StartDurationWorker();
    void SelectFirstRowIfNone(int* row);
    CTrackLookButton* Button(int id) const;
    CTransparentStatic* Label(int id) const;

    // Playback helpers (CRavelkinDlg_Playback.cpp).
    void InitPlayback();
    void StartPlayback();
    void OnPlaybackTimer(UINT id);
    void QuitAfterClose();
    void AdvanceAfterEnd();
    void ReplayAfterRepair();
    void ReleaseURLInfo();
    QVRMME_CTX* Engine() const;
    CBitmapSlider* Slider(int id) const;
    void SetCurFile(const QString& name);
    void ShowPlayButton(bool play);
    void RememberRows();
    void ReportOpenError(uint32_t error);
    void ConfigureFirstStream();
    void FillDisplayParam(const QVRMME_STREAM_INFO& stream);
    void SetZoomStep(int step);
    void ShowDuration();
    void StartConfiguredURL();
    void OpenNextFile();
    void RefreshListAfterClose();
    uint32_t OpenURL(const QString& path);
    void PlayRow(int row);
    void StepFrame(uint32_t (*step)(QVRMME_CTX*, uint16_t));
    static void KeepInside(PL_RECT& r, int w, int h);

    // Output helpers (CRavelkinDlg_Outputs.cpp).
    QString RowInQuestion();
    bool StillPictureShown() const;
    const QVRMME_STREAM_INFO* FirstVideoStream() const;
    bool FetchStillFrame(const QVRMME_STREAM_INFO& stream, std::vector<BYTE>* frame);
    void ShowSkinnedMessage(const QString& text);
    BOOL ToggleOption(int id);

    // Readout helpers (CRavelkinDlg_Readouts.cpp).
    void EvaluateGps(int gga, int rmc);
    void ShowNoFix();
    void DrawGpsImage(int entry, QPoint at);
    uint64_t m_nGpsWindowEnd = 0;  // upper end of the millisecond window FindGPS is showing

    std::thread m_duraThread;
    bool m_bDestroyed = false;
};
