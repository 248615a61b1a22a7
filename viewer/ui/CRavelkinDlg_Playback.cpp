// The main window's side of playback: what it does with each engine
// acknowledgement, how a list row or a recording name becomes an open
// request, the transport buttons, the position, speed and volume sliders,
// the playback tick and the video window's per-frame message, and the zoom
// and pan of the video. Everything here runs on the UI thread; the engine's
// acknowledgements and the video window's frames arrive as posted messages.

#include "CRavelkinDlg.h"

#include "CBitmapSlider.h"
#include "CBottomDlg.h"
#include "CInformation.h"
#include "CMyListCtrl.h"
#include "CRavelkinApp.h"
#include "CRegistry.h"
#include "CTrackLookButton.h"
#include "CTransparentGraph.h"
#include "CTransparentStatic.h"
#include "CDetailDlg.h"
#include "COvrWnd.h"
#include "QVRMME.h"

#include <QFileInfo>
#include <QMouseEvent>
#include <QWheelEvent>

#include <cstdio>

namespace {

// These numbers must agree with MessageOfAck, which spells them out again as WM_USER offsets. A
// number changed in one place alone leaves the acknowledgement posted to a message with no
// handler, and whatever waits for it stays waiting.
constexpr UINT WM_QM_ACK_URLOPEN = WM_USER + 52;
constexpr UINT WM_QM_ACK_URLCLOSE = WM_USER + 53;
constexpr UINT WM_QM_ACK_SETSTREAMCONFIG = WM_USER + 54;
constexpr UINT WM_QM_ACK_URLPLAY = WM_USER + 55;
constexpr UINT WM_QM_ACK_URLPAUSE = WM_USER + 57;
constexpr UINT WM_QM_ACK_URLRESUME = WM_USER + 58;
constexpr UINT WM_QM_ACK_EXCEPTION = WM_USER + 63;
constexpr UINT WM_QM_ACK_PREVFRAME = WM_USER + 65;
constexpr UINT WM_QM_ACK_NEXTFRAME = WM_USER + 66;
constexpr UINT WM_QM_ACK_URLPLAYEND = WM_USER + 67;
constexpr UINT WM_QM_ACK_URLSEEK = WM_USER + 68;
constexpr UINT WM_QM_ACK_CURRENTFRAME = WM_USER + 73;
constexpr UINT WM_QM_ACK_RECOVEREND = WM_USER + 74;
constexpr UINT WM_QM_ACK_RECOVERENDMP4 = WM_USER + 75;

constexpr UINT kTimerFrameStepGuard = 4;
constexpr UINT kTimerCloseFallback = 44;
constexpr UINT kTimerAdvanceAfterEnd = 45;
constexpr UINT kTimerPlayStartHold = 46;
constexpr UINT kTimerDblClk = 219;

// What an open is for, kept in m_nOpenPurpose until the acknowledgements have carried it out: play
// from the start, seek and then play, or seek and show the picture there. The seeking purposes
// take their second from m_nPendingSec, where -1 means that no seek is pending.
constexpr int kPurposeNone = 0, kPurposeStill = 5, kPurposeSeekPlay = 6, kPurposePlay = 7;

// The video zone: the 640 x 480 video window at (53, 82) and 40 pixels on
// either side; right and bottom lie outside.
const QRect kVideoZone(QPoint(13, 82), QPoint(732, 561));

const char* const kUserAgent = "Halvion";

// Silent unless the environment variable is set; its value does not matter, so even an empty one
// turns the output on.
void DebugLine(const char* text)
{
    if (qEnvironmentVariableIsSet("QUORVANE_DEBUG"))
        std::fputs(text, stderr);
}

// Does nothing. It fills the callback slot of the stream configurations built below; motion
// reaches the main window as WM_OVR_MOTION from the video window instead.
void MotionCallback(QVRMME_CTX*, void*, uint16_t, QM_STREAM_TYPE, uint64_t, uint8_t) {}

QString OpenErrorText(uint32_t error)
{
    switch (error) {
    case QM_ERR_SYSTEM: return "Socket API error";
    case QM_ERR_UNAUTHORIZED: return "Unauthorized";
    case QM_ERR_AUTH_FAILED: return "Authentication error";
    case QM_ERR_NOT_CONNECTED: return "Not connected";
    case QM_ERR_CONNECTION_CLOSED: return "Connection close";
    case QM_ERR_TIMEOUT: return "Open timeout";
    case QM_ERR_VERSION_MISMATCH: return "Protocol version mismatch";
    default: return "Open fail";
    }
}

// The address is printed from the highest byte down, so the caller passes it as a number with the
// first part in bits 24 to 31. It is used for QM_ERR_NEW_CONNECTION alone.
QString ExceptionText(uint32_t error, uint32_t clientIp)
{
    switch (error) {
    case QM_ERR_INVALID_DATA: return "Invalid data";
    case QM_ERR_SYSTEM: return "System API error";
    case QM_ERR_CONNECTION_CLOSED: return "Connection close";
    case QM_ERR_TIMEOUT: return "Timeout error";
    case QM_ERR_NEW_CONNECTION:
        return QString::asprintf("New connected IP address : %d.%d.%d.%d", int(clientIp >> 24), int((clientIp >> 16) & 0xFF),
                                 int((clientIp >> 8) & 0xFF), int(clientIp & 0xFF));
    default: return "Exception error";
    }
}

// One slider position is 0.05 of normal speed: 20 gives x1.0 and 40 gives x2.0. The text has one
// decimal, so position 1 reads x0.1 while the engine is given 0.05.
QString SpeedText(int position)
{
    return QString::asprintf("x%.1f", double(float(position * 0.05)));
}

// Window message of each acknowledgement the main window serves; 0 = none.
unsigned MessageOfAck(unsigned ack)
{
    switch (ack) {
    case QM_CMD_ACK_URLOPEN: return WM_USER + 52;
    case QM_CMD_ACK_URLCLOSE: return WM_USER + 53;
    case QM_CMD_ACK_SETSTREAMCONFIG: return WM_USER + 54;
    case QM_CMD_ACK_URLPLAY: return WM_USER + 55;
    case QM_CMD_ACK_URLPAUSE: return WM_USER + 57;
    case QM_CMD_ACK_URLRESUME: return WM_USER + 58;
    case QM_CMD_ACK_URLSEEK: return WM_USER + 68;
    case QM_CMD_ACK_URLPLAYEND: return WM_USER + 67;
    case QM_CMD_ACK_CURRENTFRAME: return WM_USER + 73;
    case QM_CMD_ACK_NEXTFRAME: return WM_USER + 66;
    case QM_CMD_ACK_PREVFRAME: return WM_USER + 65;
    case QM_CMD_ACK_EXCEPTION: return WM_USER + 63;
    case QM_CMD_ACK_EXPORT_END: return WM_USER + 72;
    case QM_CMD_ACK_RECOVERQVR_END: return WM_USER + 74;
    case QM_CMD_ACK_RECOVERMP4_END: return WM_USER + 75;
    default: return 0;
    }
}

}  // namespace

// The upper 16 bits of the parameter carry the URL handle: 0x00030000 belongs to handle 3.
uint16_t CRavelkinDlg::AckHandle(LPARAM param)
{
    return uint16_t(uint32_t(param) >> 16);
}

// The engine's acknowledgement callback. It runs on an engine thread, so it
// only posts the window message that the main window serves on its own
// thread; the user value is the main window.
void QVRMME_CmdACKCallback(QVRMME_CTX*, void* user, uint32_t code, uint32_t param, uint64_t)
{
    // The top byte of the code says which acknowledgement it is, the low byte holds the error. The
    // whole code is posted on, so handlers that want the error mask it with 0xFF.
    const unsigned message = MessageOfAck(code >> 24);
    if (message != 0)
        static_cast<CRavelkinDlg*>(user)->PostMessage(message, code, param);
}

// 3725 seconds come out as "62 : 05".
QString CRavelkinDlg::FormatClock(int seconds)
{
    // Minutes are not wrapped at the hour: a recording may run longer.
    return QString::asprintf("%02d : %02d", seconds / 60, seconds % 60);
}

QVRMME_CTX* CRavelkinDlg::Engine() const
{
    return static_cast<QVRMME_CTX*>(m_hMME);
}

CBitmapSlider* CRavelkinDlg::Slider(int id) const
{
    return Item<CBitmapSlider>(id);
}

// An empty name stands for "no recording". The open acknowledgement, the playback tick and the
// frame message test it to ignore what still arrives after a close, so name and video window are
// changed together here.
void CRavelkinDlg::SetCurFile(const QString& name)
{
    m_strCurFile = name;
    m_pOvrWnd->SetHasRecording(!name.isEmpty());
}

// Of the two buttons exactly one is visible: 1015 starts or resumes, 1005 pauses.
void CRavelkinDlg::ShowPlayButton(bool play)
{
    GetDlgItem(1015)->setVisible(play);
    GetDlgItem(1005)->setVisible(!play);
}

// ---- Set-up ------------------------------------------------------------------------

void CRavelkinDlg::InitPlayback()
{
    m_pOvrWnd = new COvrWnd(this, 1002);
    m_pOvrWnd->MoveWindow(53, 82, 640, 480);
    m_pOvrWnd->Attach(&m_DisplayParam, this);
    m_pOvrWnd->hide();

    using Handler = std::pair<UINT, LRESULT (CRavelkinDlg::*)(WPARAM, LPARAM)>;
    // Acknowledgements that change the open recording's state. One that
    // names another URL than the open one (a close or seek answered after
    // the close, or after a newer open) is stale and changes nothing.
    const Handler urlAcks[] = {
        {WM_QM_ACK_URLOPEN, &CRavelkinDlg::OnQMAckURLOpen},
        {WM_QM_ACK_URLCLOSE, &CRavelkinDlg::OnQMAckURLClose},
        {WM_QM_ACK_SETSTREAMCONFIG, &CRavelkinDlg::OnQMAckSetStreamConfig},
        {WM_QM_ACK_URLPLAY, &CRavelkinDlg::OnQMAckURLPlay},
        {WM_QM_ACK_URLPAUSE, &CRavelkinDlg::OnQMAckURLPause},
        {WM_QM_ACK_URLRESUME, &CRavelkinDlg::OnQMAckURLResume},
        {WM_QM_ACK_URLSEEK, &CRavelkinDlg::OnQMAckURLSeek},
        {WM_QM_ACK_URLPLAYEND, &CRavelkinDlg::OnQMAckURLPlayEnd},
    };
    // The handle is compared when the message is served, not when it is posted. CloseURL therefore
    // leaves m_nURLHandle set; cleared any earlier, it would make the close acknowledgement look
    // stale and the next recording would not be opened.
    for (const auto& [message, handler] : urlAcks)
        OnMessage(message, [this, handler](WPARAM w, LPARAM l) {
            return AckHandle(l) == m_nURLHandle ? (this->*handler)(w, l) : 0;
        });
    const Handler acks[] = {
        {WM_QM_ACK_CURRENTFRAME, &CRavelkinDlg::OnQMAckCurrentFrame},
        {WM_QM_ACK_NEXTFRAME, &CRavelkinDlg::OnQMAckURLNextFrmae},
        {WM_QM_ACK_PREVFRAME, &CRavelkinDlg::OnQMAckURLPrevFrmae},
        {WM_QM_ACK_EXCEPTION, &CRavelkinDlg::OnQMAckException},
        {WM_QM_ACK_RECOVEREND, &CRavelkinDlg::OnQMAckRecoverEnd},
        {WM_QM_ACK_RECOVERENDMP4, &CRavelkinDlg::OnQMAckRecoverEndMP4},
        {WM_BITMAPSLIDER_MOVING, &CRavelkinDlg::OnBitmapSliderMoving},
        {WM_BITMAPSLIDER_MOVED, &CRavelkinDlg::OnBitmapSliderMoved},
        {WM_OVR_FRAME, &CRavelkinDlg::OnOvrFrame},
        {WM_OVR_MOTION, &CRavelkinDlg::OnOvrMotion},
    };
    // These are served whatever URL they name. An exception may carry handle 0 and does its own
    // check, and the current-frame answer must get through even after a close, because it frees
    // m_bCurFrameBusy.
    for (const auto& [message, handler] : acks)
        OnMessage(message, [this, handler](WPARAM w, LPARAM l) { return (this->*handler)(w, l); });
    // The list's clicks arrive with the control id in the low word, the kind of click in the high
    // word and the row as the second parameter.
    OnMessage(WM_NOTIFY, [this](WPARAM w, LPARAM row) {
        if (LOWORD(w) == 1018 && HIWORD(w) == NM_DBLCLK)
            OnDblclkListFile(int(row));
        else if (LOWORD(w) == 1018 && HIWORD(w) == NM_CLICK)
            OnClickList1();
        return LRESULT(0);
    });
    OnCommand(1005, [this] { OnPauseBtn(); });
    OnCommand(1015, [this] { OnStopBtn2(); });
    OnCommand(1007, [this] { OnLeftBtn(); });
    OnCommand(1008, [this] { OnRightBtn(); });
    OnCommand(1013, [this] { OnButtonFrame(); });
    OnCommand(1014, [this] { OnButtonFramePrev(); });
    OnCommand(1029, [this] { OnVolumeOn(); });
    OnCommand(1030, [this] { OnVolumeOff(); });
}

void CRavelkinDlg::StartPlayback()
{
    m_pOvrWnd->CreateDDrawobject(0);
    m_pOvrWnd->show();
    GetVolume();
}

void CRavelkinDlg::OnPlaybackTimer(UINT id)
{
    // With absolute times the tick does nothing, and OnOvrFrame updates clock and slider at each
    // new second of the picture instead.
    if (id == m_nPlayTimer) {
        if (!m_bAbsTime)
            TimerWorking();
    } else if (id == kTimerAdvanceAfterEnd) {
        // Killed before the call, because AdvanceAfterEnd may set this same timer again while the
        // guard is held; killing it afterwards would cancel the retry.
        KillTimer(id);
        AdvanceAfterEnd();
    } else if (id == kTimerDblClk) {
        KillTimer(id);
        m_bDblClkWait = 0;
    } else if (id == kTimerPlayStartHold) {
        // Ends the 700 ms hold that OnQMAckURLPlay began, and with it the guard taken when the
        // recording was started.
        KillTimer(id);
        SetButtonBlock(TRUE);
    }
}

// The quit path: the close acknowledgement ends the dialog, or the 5000 ms
// timer does when the engine never answers.
void CRavelkinDlg::QuitAfterClose()
{
    // Set before the close is asked for, so that its acknowledgement ends the dialog instead of
    // opening the next recording. A refused close brings no acknowledgement, so the dialog then
    // ends at once.
    m_bQuitting = 1;
    if (QVRMME_URLClose(Engine(), m_nURLHandle) == QM_ERR_OK) {
        SetTimer(kTimerCloseFallback, 5000);
        return;
    }
    EndDialog(1);
}

// The structure is zeroed after the engine has freed its streams. With streamCount 0,
// FirstVideoStream finds nothing and no freed stream pointer is followed later.
void CRavelkinDlg::ReleaseURLInfo()
{
    QVRMME_FreeURLInfo(&m_URLInfo);
    m_URLInfo = {};
}

// ---- Engine client --------------------------------------------------------------------

void CRavelkinDlg::CloseURL(bool)
{
    // Closing is finished in OnQMAckURLClose, which clears the handle. Here the name and path go
    // at once, so an open still on its way is taken as abandoned. If the engine refuses the close,
    // no acknowledgement will free the guard, so it is freed here.
    if (m_nURLHandle == 0)
        return;
    if (QVRMME_URLClose(Engine(), m_nURLHandle) != QM_ERR_OK)
        SetButtonBlock(TRUE);
    SetCurFile("");
    m_strCurPath.clear();
}

// Starts the repair and returns; the recover acknowledgement for the QVR or MP4 engine call later
// leads to ReplayAfterRepair. A path with another ending starts no repair.
void CRavelkinDlg::OnRecoverBtn(const QString& path)
{
    const QByteArray local = path.toLocal8Bit();
    if (path.endsWith("qvr"))
        QVRMME_RecoverQVROpen(Engine(), local.constData());
    else if (path.endsWith("mp4"))
        QVRMME_RecoverMP4Open(Engine(), local.constData());
    for (int id : {1005, 1006, 1007, 1008, 1013, 1014, 1015})
        GetDlgItem(id)->EnableWindow(TRUE);
    // Frees the guard directly, as the failed open left it held and OnStopBtn2 must be able to
    // take it for the replay.
    m_bSeekEnable = 1;
}

// The rows of the list the recording was started from: the tuning
// dialog's while it is open.
void CRavelkinDlg::RememberRows()
{
    // Column 4 holds the start time in milliseconds that later seeks are based on. A start of 0
    // means the recording has no absolute time, and positions then count from its beginning.
    CMyListCtrl* list = m_bDetailView ? m_pDetailDlg->m_List : m_List;
    const int row = list->GetSelectionMark();
    m_nCurStartTime = list->GetItemText(row, 4).toULongLong();
    const QString next = list->GetItemText(row + 1, 2);
    // Without a next row both start times become 0, which switches off the early advance in
    // OnOvrFrame. A next name without a readable time does the same for the comparison by name
    // time.
    if (next.isEmpty()) {
        m_tNextStart = 0;
        m_nNextStartTime = 0;
    } else {
        bool valid = false;
        m_tNextStart = NameTime(next, &valid);
        if (!valid)
            m_tNextStart = 0;
        m_nNextStartTime = list->GetItemText(row + 1, 4).toULongLong();
    }
    m_bAbsTime = m_nCurStartTime != 0 ? 1 : 0;
    m_pOvrWnd->m_bAbsTime = m_bAbsTime;
}

LRESULT CRavelkinDlg::OnQMAckURLOpen(WPARAM code, LPARAM param)
{
    if (m_strCurFile.isEmpty() || m_strCurPath.isEmpty())
        return 0;  // the open was abandoned
    // The rows come first, because the stream set-up below needs m_nCurStartTime and m_bAbsTime
    // for the start time of the picture.
    RememberRows();
    Get3G(m_strCurPath);
    if (nGPS)
        GetGPS(m_strCurPath);
    const uint32_t error = uint32_t(code) & 0xFF;
    // The failed URL still has to be closed. Its acknowledgement clears the handle, and until it
    // comes ReplayAfterRepair hands the repaired recording over through m_strNextFile.
    if (error != QM_ERR_OK) {
        QVRMME_URLClose(Engine(), m_nURLHandle);
        ReportOpenError(error);
        return 0;
    }
    ReleaseURLInfo();
    // The engine finds the URL by the handle in the structure, so it is filled in before the
    // query.
    m_URLInfo.handle = uint16_t(uint32_t(param) >> 16);
    if (QVRMME_GetURLInfo(Engine(), &m_URLInfo) != QM_ERR_OK)
        return 0;
    AnnounceMovedSelection();
    // Only the first stream is configured here. The engine's acknowledgement configures the next
    // one, and after the last stream StartConfiguredURL begins playback.
    m_nConfigIndex = 0;
    if (m_URLInfo.streamCount > 0)
        ConfigureFirstStream();
    ShowDuration();
    Slider(1032)->EnableWindow(TRUE);
    Slider(1032)->SetRange(1, 40, TRUE);
    Slider(1032)->SetPos(m_nSpeedPos);
    Label(1035)->SetWindowText(SpeedText(m_nSpeedPos));
    // The chosen speed is given again after an open, so it carries over from one recording to the
    // next: position 30 asks for 1.5.
    QVRMME_URLSetPlaySpeed(Engine(), m_nURLHandle, float(m_nSpeedPos * 0.05), 0);
    const bool motionMode = m_bDetailView && m_pDetailDlg->m_nTuneMode == 1;
    m_pOvrWnd->MotionDetectInit(motionMode ? m_pDetailDlg->m_nMotionSens : 0);
    return 0;
}

// A damaged recording is repaired once; other errors are told as they are.
// The repair takes the recording that failed to open, whatever row the list
// has selected meanwhile.
void CRavelkinDlg::ReportOpenError(uint32_t error)
{
    if (error != QM_ERR_INVALID_DATA) {
        m_strErrMsg = OpenErrorText(error);
        AfxMessageBox(m_strErrMsg);
        return;
    }
    // m_strLastRepair breaks the circle of open, repair and open again. If the path repaired last
    // fails once more as damaged, the user gets a message instead of another repair.
    const QString path = m_strCurPath;
    if (path == m_strLastRepair) {
        CInformation box(this);
        box.m_strMessage = m_strText[16];
        box.DoModal();
        return;
    }
    m_strLastRepair = path;
    if (!path.isEmpty())
        OnRecoverBtn(path);
}

void CRavelkinDlg::FillDisplayParam(const QVRMME_STREAM_INFO& stream)
{
    m_DisplayParam.hWnd = m_pOvrWnd;
    m_DisplayParam.rcDest = {0, 0, stream.width, stream.height};
    // The zoom is reset only when the width changes, so moving between recordings of equal width
    // keeps it: step 10 survives from 640 to 640, while 640 to 1280 goes back to step 7, the whole
    // picture. The lock keeps the drawing side from seeing half-changed rectangles.
    if (stream.width != m_nZoomBaseWidth) {
        std::lock_guard lock(m_pOvrWnd->m_csDraw);
        m_nZoomBaseWidth = stream.width;
        m_DisplayParam.rcZoom = m_DisplayParam.rcDest;
        m_DisplayParam.rcSource = m_DisplayParam.rcZoom;
        SetZoomStep(7);
    }
}

// The step is held in three places, which must stay equal: here for the next zoom action, in the
// display parameters and in the video window. The callers hold m_csDraw.
void CRavelkinDlg::SetZoomStep(int step)
{
    m_nZoomLevel = step;
    m_DisplayParam.zoomStep = uint32_t(step);
    m_pOvrWnd->m_nZoomStep = step;
}

void CRavelkinDlg::ConfigureFirstStream()
{
    // Requires at least one stream, which the caller has checked. The drawing callback and lens
    // setting are filled in here for a decodable video stream; a stream that is neither decodable
    // video nor decodable audio is configured without a render target.
    const QVRMME_STREAM_INFO& stream = *m_URLInfo.pStream[0];
    QVRMME_STREAM_CONFIG config{0, 0, nullptr, 0, &MotionCallback, nullptr};
    if (stream.type == QM_STREAM_VIDEO && QM_IsDecodableCodec(stream.codec)) {
        m_DisplayParam.pfnDisplay = &COvrWnd::DisplaySearchVideo;
        m_DisplayParam.pUser = m_pOvrWnd;
        m_DisplayParam.rectify = m_bLensChecked ? 1 : 0;
        FillDisplayParam(stream);
        bool valid = false;
        // The recording's start comes from its name, or is 0 when the name has no readable time.
        // The name has whole seconds only, so with absolute times the milliseconds come from the
        // row: a start of 1700000000123 adds 123.
        const time_t start = NameTime(m_strCurFile, &valid);
        m_pOvrWnd->m_tStart = valid ? start : 0;
        m_pOvrWnd->m_nStartMs = m_bAbsTime ? int(m_nCurStartTime % 1000) : 0;
        // A wider picture is shown scaled into the whole window; the tuning
        // dialog places the window itself.
        if (!m_bDetailView) {
            // The smaller position centres a 320 x 240 picture in the usual area: 53 + (640 - 320)
            // / 2 = 213 and 82 + (480 - 240) / 2 = 202.
            if (stream.width > 640)
                m_pOvrWnd->MoveWindow(53, 82, 640, 480);
            else if (stream.width == 640)
                m_pOvrWnd->MoveWindow(53, 82, 640, stream.height);
            else
                m_pOvrWnd->MoveWindow(213, 202, stream.width, stream.height);
        }
        m_nVideoWidth = stream.width;
        config.pRenderTarget = &m_DisplayParam;
    } else if (stream.type == QM_STREAM_AUDIO && QM_IsDecodableCodec(stream.codec)) {
        config.pRenderTarget = &m_SoundParam;
    }
    // Stream 0 is dealt with, so the acknowledgement handler continues at 1.
    m_nConfigIndex = 1;
    QVRMME_SetStreamConfig(Engine(), m_nURLHandle, stream.streamId, &config);
}

void CRavelkinDlg::ShowDuration()
{
    // Milliseconds become whole seconds by cutting off the rest, 59999 giving 59. The position
    // slider gets this range, so its positions are seconds and a seek multiplies them by 1000.
    const int seconds = int(m_URLInfo.duration / 1000);
    // The main list's row is the recording's only when the main window
    // started it; the tuning dialog lists its rows with their durations.
    const int row = m_List->GetSelectionMark();
    // "0" in column 3 means that the length was not known when the row was listed; it is filled in
    // now, and the panel's month is marked stale.
    if (!m_bDetailView && m_List->GetItemText(row, 3) == "0") {
        m_List->SetItemText(row, 3, QString::number(seconds));
        m_pBottomDlg->m_nSelMonth = 0;
    }
    Label(1010)->SetWindowText(FormatClock(seconds));
    Slider(1019)->EnableWindow(TRUE);
    Slider(1019)->SetRange(0, seconds, TRUE);
    if (m_bDetailView)
        m_pDetailDlg->SetRange(seconds);
}

LRESULT CRavelkinDlg::OnQMAckSetStreamConfig(WPARAM, LPARAM)
{
    // A stream the engine refuses at once gets no acknowledgement; the
    // chain goes on with the next one.
    while (m_nConfigIndex < m_URLInfo.streamCount) {
        const QVRMME_STREAM_INFO& stream = *m_URLInfo.pStream[m_nConfigIndex];
        QVRMME_STREAM_CONFIG config{0, 0, nullptr, 0, &MotionCallback, nullptr};
        if (stream.type == QM_STREAM_VIDEO) {
            FillDisplayParam(stream);
            config.pRenderTarget = &m_DisplayParam;
        } else if (stream.type == QM_STREAM_AUDIO && QM_IsDecodableCodec(stream.codec)) {
            config.pRenderTarget = &m_SoundParam;
        }
        // Advanced before the request, so an accepted stream and a refused one both count as done.
        // With three streams the handler runs for 1, then 2, and on the next call finds the index
        // at 3 and starts playback.
        ++m_nConfigIndex;
        if (QVRMME_SetStreamConfig(Engine(), m_URLInfo.handle, stream.streamId, &config) == QM_ERR_OK)
            return 0;
    }
    StartConfiguredURL();
    return 0;
}

// Runs once the streams are configured. A seek purpose does not play here: OnQMAckURLSeek starts
// playing for kPurposeSeekPlay and leaves kPurposeStill on its picture.
void CRavelkinDlg::StartConfiguredURL()
{
    QVRMME_URLSetBuffering(Engine(), m_nURLHandle, m_bIsFile ? QM_SYNC_POST_DECODE : QM_SYNC_NONE, m_bIsFile ? 30 : 0);
    uint32_t result = QM_ERR_OK;
    if (m_nOpenPurpose == kPurposePlay) {
        result = QVRMME_URLPlay(Engine(), m_nURLHandle);
    } else if ((m_nOpenPurpose == kPurposeStill || m_nOpenPurpose == kPurposeSeekPlay) && m_nPendingSec >= 0) {
        // The engine's position is the recording's start plus the offset. With a row start of
        // 1000000 ms, second 12 is asked for as 1012000; with no absolute time it is 12000.
        result = QVRMME_URLSeek(Engine(), m_nURLHandle, m_nCurStartTime + uint64_t(m_nPendingSec) * 1000);
        m_nPendingSec = 0;
    }
    if (result != QM_ERR_OK)
        DebugLine("Play Error\n");
}

LRESULT CRavelkinDlg::OnQMAckURLPlay(WPARAM, LPARAM)
{
    SetTimer(m_nPlayTimer, 500);
    m_bSeekPaused = 0;
    m_bPaused = 0;
    GetDlgItem(1005)->EnableWindow(TRUE);
    ShowPlayButton(false);
    m_pOvrWnd->show();
    m_nOpenPurpose = kPurposeNone;
    // Unlocks the position slider and also calls off an advance still waiting on its timer, since
    // AdvanceAfterEnd does nothing once this is 0.
    m_bPlayEnd = 0;
    if (m_bDetailView)
        m_pDetailDlg->AckStart();
    // A start holds the busy guard 700 ms longer than other acknowledgements
    // do; the window keeps answering meanwhile.
    SetTimer(kTimerPlayStartHold, 700);
    return 0;
}

// Unlike a start, a resume frees the guard at once.
LRESULT CRavelkinDlg::OnQMAckURLResume(WPARAM, LPARAM)
{
    SetTimer(m_nPlayTimer, 500);
    m_bSeekPaused = 0;
    m_bPaused = 0;
    GetDlgItem(1005)->EnableWindow(TRUE);
    SetButtonBlock(TRUE);
    ShowPlayButton(false);
    return 0;
}

LRESULT CRavelkinDlg::OnQMAckURLPause(WPARAM, LPARAM)
{
    m_bSeekPaused = 0;
    m_bPaused = 1;
    SetButtonBlock(TRUE);
    // A still picture asked for while the URL was playing is fetched now that it is paused. The
    // purpose is cleared so that a later pause does not repeat the seek. A pending second of 0 is
    // a real target; -1 is the value for none.
    if (m_nPendingSec >= 0 && m_nOpenPurpose == kPurposeStill) {
        QVRMME_URLSeek(Engine(), m_nURLHandle, m_nCurStartTime + uint64_t(m_nPendingSec) * 1000);
        m_nPendingSec = 0;
        m_nOpenPurpose = kPurposeNone;
    } else {
        ShowPlayButton(true);
    }
    return 0;
}

LRESULT CRavelkinDlg::OnQMAckURLSeek(WPARAM, LPARAM)
{
    // A seek made while playing leaves the engine buffering, and its
    // renderers may have moved it on to playing before this arrives: both
    // play on. A seek made while paused leaves the state as it was.
    uint32_t state = 0;
    QVRMME_GetURLState(Engine(), m_nURLHandle, &state);
    if (state == QM_URL_STATE_BUFFERING || state == QM_URL_STATE_PLAYING) {
        SetTimer(m_nPlayTimer, 500);
        ShowPlayButton(false);
        m_bSeekPaused = 0;
    } else {
        // The tick is stopped with the picture, and m_bSeekPaused records that the picture stands
        // still because of a seek, separately from m_bPaused.
        KillTimer(m_nPlayTimer);
        ShowPlayButton(true);
        m_bSeekPaused = 1;
    }
    // The graph's collected data belongs to the position before the jump, so it starts again.
    m_Graph->ResetData();
    Label(1011)->SetWindowText(FormatClock(m_pOvrWnd->PlayPosMs() / 1000));
    GetDlgItem(1007)->EnableWindow(TRUE);
    GetDlgItem(1008)->EnableWindow(TRUE);
    // The position slider sets this flag when it sends a seek; clearing it here lets the slider
    // seek again.
    m_bPlayEnd = 0;
    m_pOvrWnd->show();
    SetButtonBlock(TRUE);
    // The second half of seek and play: the engine is at the target and is now told to play. The
    // purpose is cleared, so later seeks do not start playback by themselves.
    if (m_nOpenPurpose == kPurposeSeekPlay) {
        if (QVRMME_URLPlay(Engine(), m_nURLHandle) != QM_ERR_OK)
            SetButtonBlock(TRUE);
        m_nOpenPurpose = kPurposeNone;
    }
    return 0;
}

LRESULT CRavelkinDlg::OnQMAckURLNextFrmae(WPARAM, LPARAM)
{
    SetTimer(kTimerFrameStepGuard, 300);
    return 0;
}

LRESULT CRavelkinDlg::OnQMAckURLPrevFrmae(WPARAM, LPARAM)
{
    SetTimer(kTimerFrameStepGuard, 300);
    return 0;
}

LRESULT CRavelkinDlg::OnQMAckCurrentFrame(WPARAM, LPARAM)
{
    // Lets DrawCurrentFrame make its next request; until then further redraws are dropped.
    m_bCurFrameBusy = 0;
    return 0;
}

LRESULT CRavelkinDlg::OnQMAckURLPlayEnd(WPARAM, LPARAM)
{
    m_bPlayEnd = 1;
    // While the tuning dialog is open, the recording came from its list, so the dialog moves on to
    // its own next row.
    if (m_bDetailView) {
        m_pDetailDlg->AckStop();
        m_pDetailDlg->OnRightBtn();
        return 0;
    }
    AdvanceAfterEnd();
    return 0;
}

// The end of a recording moves to the next row. While the busy guard is
// held (an action still settling) the move waits for the guard instead of
// being dropped, which would leave playback standing at the end.
void CRavelkinDlg::AdvanceAfterEnd()
{
    // Both conditions are tested again at each retry, 100 ms apart. A play or seek acknowledged
    // meanwhile, or a completed close, makes the advance pointless.
    if (!m_bPlayEnd || m_nURLHandle == 0)
        return;
    if (m_bSeekEnable)
        OnRightBtn();
    else
        SetTimer(kTimerAdvanceAfterEnd, 100);
}

// An exception names the URL it ended, or none when the engine itself failed.
LRESULT CRavelkinDlg::OnQMAckException(WPARAM code, LPARAM param)
{
    if (AckHandle(param) != 0 && AckHandle(param) != m_nURLHandle)
        return 0;
    m_strErrMsg = ExceptionText(uint32_t(code) & 0xFF, m_dwNewClientIP);
    // The close is requested before the box appears, so it does not wait for the user to dismiss
    // the message.
    QVRMME_URLClose(Engine(), m_nURLHandle);
    AfxMessageBox(m_strErrMsg);
    return 0;
}

LRESULT CRavelkinDlg::OnQMAckURLClose(WPARAM, LPARAM)
{
    m_bSeekPaused = 0;
    m_bPaused = 0;
    m_strCurPath.clear();
    m_pOvrWnd->ResetPlayPosition();
    m_Graph->ResetData();
    KillTimer(m_nPlayTimer);
    Label(1010)->SetWindowText("00 : 00");
    Label(1011)->SetWindowText("00 : 00");
    // Cleared before OpenNextFile, whose open stores the new handle in the same member; clearing
    // it later would lose that handle.
    m_nURLHandle = 0;
    ReleaseURLInfo();
    if (m_bDetailView)
        m_pDetailDlg->AckStop();
    if (m_bQuitting) {
        // Nothing more is opened on an engine that is about to go.
        EndDialog(1);
        return 0;
    }
    // Dragging the speed slider does not change m_nSpeedPos. It is read here, so the next open
    // uses the speed the user left.
    m_nSpeedPos = Slider(1032)->GetPos();
    for (int id : {1032, 1019}) {
        Slider(id)->EnableWindow(FALSE);
        Slider(id)->update();
    }
    OpenNextFile();
    if (m_bListRefreshPending)
        RefreshListAfterClose();
    return 0;
}

void CRavelkinDlg::OpenNextFile()
{
    if (m_strNextFile.isEmpty()) {
        // Nothing plays any more: the position goes back to the start with
        // the clock texts.
        Slider(1019)->SetPos(0);
        SetButtonBlock(TRUE);
        ShowPlayButton(true);
        return;
    }
    const QString next = m_strNextFile;
    // Taken out before the open, so one request opens one recording and a later close does not
    // open it again.
    m_strNextFile.clear();
    // A pending seek is opened directly, because PlayFile would replace the purpose and reset the
    // second. The stored values then reach StartConfiguredURL unchanged.
    if (m_nPendingSec >= 0 && (m_nOpenPurpose == kPurposeStill || m_nOpenPurpose == kPurposeSeekPlay)) {
        m_bIsFile = 1;
        m_strCurPath = next;
        SetCurFile(QFileInfo(next).completeBaseName());
        if (OpenURL(next) != QM_ERR_OK)
            SetButtonBlock(TRUE);
    } else {
        PlayFile(next);
    }
}

void CRavelkinDlg::RefreshListAfterClose()
{
    m_bListRefreshPending = 0;
    // The marked row's name supplies the day for the panel; with no marked recording there is
    // nothing to go by and the refresh ends. Depending on button 1045 the folder is opened again
    // or a calendar click on that day is sent.
    const QString name = m_List->GetItemText(m_List->GetSelectionMark(), 2);
    if (name.isEmpty())
        return;
    bool valid = false;
    const time_t when = NameTime(name, &valid);
    m_pBottomDlg->m_nSelMonth = 0;
    if (!Button(1045)->GetCheckBut()) {
        if (!m_strFolder.isEmpty())
            Open1(m_strFolder);
        if (valid)
            m_pBottomDlg->SettingEventMap(when);
    } else if (valid) {
        m_pBottomDlg->SettingEventMap(when);
        // Marked stale again, or the panel takes the day as listed already.
        m_pBottomDlg->m_nSelMonth = 0;
        m_pBottomDlg->SendMessage(WM_CALENDAR_CLICK, 0, 0);
    }
}

LRESULT CRavelkinDlg::OnQMAckRecoverEnd(WPARAM, LPARAM)
{
    // The repair is closed before the recording is opened for playing.
    QVRMME_RecoverQVRClose(Engine());
    ReplayAfterRepair();
    return 0;
}

LRESULT CRavelkinDlg::OnQMAckRecoverEndMP4(WPARAM, LPARAM)
{
    QVRMME_RecoverMP4Close(Engine());
    ReplayAfterRepair();
    return 0;
}

// The repaired recording plays again at 1.0x. When the close of the failed
// open has not been acknowledged yet, a play now would meet the closing URL
// and be refused; the close acknowledgement opens the recording instead.
void CRavelkinDlg::ReplayAfterRepair()
{
    // Position 20 times 0.05 is 1.0x.
    m_nSpeedPos = 20;
    if (m_nURLHandle != 0) {
        Slider(1032)->SetPos(m_nSpeedPos);  // the close acknowledgement takes the speed from it
        m_strNextFile = m_strLastRepair;
        // Without a seek purpose OpenNextFile takes its PlayFile path, so the repaired recording
        // plays from the start.
        m_nOpenPurpose = kPurposeNone;
        return;
    }
    OnStopBtn2();
}

// ---- Playback control ------------------------------------------------------------

uint32_t CRavelkinDlg::OpenURL(const QString& path)
{
    // The length handed over includes the terminating zero, so a path of 20 bytes is passed as 21.
    // A caller that holds the guard must free it on an error, since a refused open brings no
    // acknowledgement.
    const QByteArray local = path.toLocal8Bit();
    return QVRMME_URLOpen(Engine(), 1, local.constData(), uint32_t(local.size() + 1), &m_nURLHandle, kUserAgent);
}

void CRavelkinDlg::OnDblclkListFile(int row)
{
    if (m_bDblClkWait)
        return;
    // For 1500 ms further double clicks are ignored, even if this one could not take the guard.
    m_bDblClkWait = 1;
    SetTimer(kTimerDblClk, 1500);
    if (row >= 0 && SetButtonBlock(FALSE))
        PlayFilePrevStage(row);
}

// Called with the busy guard held. An accepted play or open keeps it until the engine answers; the
// other paths free it themselves, or the buttons would stay blocked.
void CRavelkinDlg::PlayFilePrevStage(int row)
{
    const QString name = m_List->GetItemText(row, 2);
    if (m_List->GetItemText(row, 1).isEmpty()) {
        SetButtonBlock(TRUE);
        return;
    }
    const QString path = GetFullPath(name);
    // The listed recording can no longer be found, so the list is out of date: playback is closed
    // and the list is replaced by a placeholder.
    if (path.isEmpty()) {
        KillTimer(m_nPlayTimer);
        CloseURL(false);
        SetButtonBlock(TRUE);
        ResetList();
        InsertPlaceholder(0);
        return;
    }
    if (m_nURLHandle == 0) {
        PlayFile(path);
    } else if (path == m_strCurPath) {
        SetCurFile(name);
        if (QVRMME_URLPlay(Engine(), m_nURLHandle) != QM_ERR_OK)
            SetButtonBlock(TRUE);
    } else {
        // Another recording is open. An engine URL must be closed before the next is opened, so
        // the path waits in m_strNextFile for the close acknowledgement.
        m_strNextFile = path;
        m_nOpenPurpose = kPurposeNone;
        KillTimer(m_nPlayTimer);
        CloseURL(false);
        SetButtonBlock(TRUE);
    }
}

void CRavelkinDlg::PlayFile(const QString& path)
{
    if (!m_hMME) {
        SetButtonBlock(TRUE);
        return;
    }
    m_pBottomDlg->m_nSelMonth = 0;
    m_strCurPath = path;
    m_bPaused = 0;
    SetCurFile(QFileInfo(path).completeBaseName());
    // The name has to begin with a date: "20250314" gives 2025, 03 and 14. Letters convert to 0,
    // so a name without a date is refused before the engine is asked.
    const QString date = GetItem(0, m_strCurFile, "_");
    if (date.left(4).toInt() == 0 || date.mid(4, 2).toInt() == 0 || date.mid(6, 2).toInt() == 0) {
        SetButtonBlock(TRUE);
        return;
    }
    bool valid = false;
    const time_t when = NameTime(m_strCurFile, &valid);
    if (valid)
        m_pBottomDlg->SettingEventMap(when);
    m_bIsFile = 1;
    m_nPendingSec = 0;
    m_nOpenPurpose = kPurposePlay;
    // A second chosen on the map turns this one start into seek and play. The text is cleared at
    // once, or the next recording would jump too.
    if (nGPS && !m_strMapSeekSec.isEmpty()) {
        m_nPendingSec = m_strMapSeekSec.toInt();
        m_nOpenPurpose = kPurposeSeekPlay;
        m_strMapSeekSec.clear();
    }
    if (OpenURL(path) != QM_ERR_OK)
        SetButtonBlock(TRUE);
}

// There are three cases. The recording already open is sought directly; with another one open, the
// target waits for its close; with nothing open, the recording is opened to show a still picture
// at that second.
void CRavelkinDlg::PlayFileSeek(const QString& name, int seconds)
{
    KillTimer(m_nPlayTimer);
    const QString path = GetFullPath(name);
    if (path.isEmpty()) {
        SetButtonBlock(TRUE);  // nothing is asked of the engine, so no acknowledgement releases the guard
        return;
    }
    if (m_nURLHandle != 0 && path == m_strCurPath) {
        QVRMME_URLSeek(Engine(), m_nURLHandle, m_nCurStartTime + uint64_t(seconds) * 1000);
        // The seek has already been sent, so nothing may remain pending for a later pause
        // acknowledgement to send again.
        m_nPendingSec = -1;
        m_nOpenPurpose = kPurposeNone;
    } else {
        if (m_nURLHandle != 0) {
            // The next recording keeps the present mode: a standing picture leads to a standing
            // picture, playback to playback.
            m_nOpenPurpose = (m_bPaused || m_bSeekPaused) ? kPurposeStill : kPurposeSeekPlay;
            m_strNextFile = path;
            m_nPendingSec = seconds;
            QVRMME_URLClose(Engine(), m_nURLHandle);
        } else {
            m_bIsFile = 1;
            m_nOpenPurpose = kPurposeStill;
            m_nPendingSec = seconds;
            OpenURL(path);
        }
        m_strCurPath = path;
        SetCurFile(name);
        if (nGPS)
            GetGPS(path);
    }
    // While the user drags the thumb it is left alone, or it would jump away under the pointer.
    if (!Slider(1019)->IsDragging())
        Slider(1019)->SetPos(seconds);
}

void CRavelkinDlg::OnPauseBtn()
{
    if (!SetButtonBlock(FALSE))
        return;
    // m_bPaused changes in the acknowledgements, not here, so a refused request leaves the state
    // true to the engine. The acknowledgement also frees the guard.
    const uint32_t result =
        m_bPaused ? QVRMME_URLResume(Engine(), m_nURLHandle) : QVRMME_URLPause(Engine(), m_nURLHandle);
    if (result != QM_ERR_OK)
        SetButtonBlock(TRUE);
}

void CRavelkinDlg::OnStopBtn2()
{
    if (!SetButtonBlock(FALSE))
        return;
    // Resumes only after a real pause. A picture held by a seek has m_bPaused 0 and goes on to the
    // marked row, where PlayFilePrevStage plays the open recording from its position in the
    // engine.
    if (m_bPaused) {
        if (QVRMME_URLResume(Engine(), m_nURLHandle) != QM_ERR_OK)
            SetButtonBlock(TRUE);
        return;
    }
    const int row = m_List->GetSelectionMark();
    if (row < 0) {
        SetButtonBlock(TRUE);
        return;
    }
    m_List->SelectItem(row);
    m_List->EnsureVisible(row);
    PlayFilePrevStage(row);
}

// Ends playback with no successor. After an accepted close the guard stays held until OpenNextFile
// finds nothing waiting and frees it.
void CRavelkinDlg::OnStopBtn()
{
    SetCurFile("");
    m_strCurPath.clear();
    KillTimer(m_nPlayTimer);
    if (m_nURLHandle != 0) {
        if (QVRMME_URLClose(Engine(), m_nURLHandle) != QM_ERR_OK)
            SetButtonBlock(TRUE);
    } else {
        SetButtonBlock(TRUE);
    }
    m_bPaused = 0;
    Slider(1019)->SetPos(0);
    m_pOvrWnd->Invalidate();
}

// The caller must hold the guard, which passes on to PlayFilePrevStage. The mark is moved first,
// because RememberRows reads the row from it when the open is acknowledged.
void CRavelkinDlg::PlayRow(int row)
{
    m_List->SetSelectionMark(row);
    m_List->SelectItem(row);
    m_List->EnsureVisible(row);
    PlayFilePrevStage(row);
}

void CRavelkinDlg::OnLeftBtn()
{
    if (!SetButtonBlock(FALSE))
        return;
    const int mark = m_List->GetSelectionMark();
    if (mark < 0) {
        SetButtonBlock(TRUE);
        return;
    }
    // On the first row this stays at row 0 and plays that recording again.
    PlayRow(std::max(mark - 1, 0));
}

void CRavelkinDlg::OnRightBtn()
{
    if (!SetButtonBlock(FALSE))
        return;
    const int mark = m_List->GetSelectionMark();
    if (mark < 0) {
        SetButtonBlock(TRUE);
        return;
    }
    // The last row has no successor: with 5 rows and mark 4, playback stops. OnStopBtn takes over
    // the guard held here.
    if (mark + 1 >= m_List->GetItemCount()) {
        OnStopBtn();
        return;
    }
    PlayRow(mark + 1);
}

void CRavelkinDlg::StepFrame(uint32_t (*step)(QVRMME_CTX*, uint16_t))
{
    if (m_nURLHandle == 0)
        return;
    // While the video plays, the first press only pauses it; the next one steps. m_bPaused is set
    // without waiting for the acknowledgement, so a quick second press already counts as a step.
    if (!m_bPaused && !m_bSeekPaused) {
        QVRMME_URLPause(Engine(), m_nURLHandle);
        m_bPaused = 1;
    } else {
        step(Engine(), m_nURLHandle);
    }
}

void CRavelkinDlg::OnButtonFrame()
{
    StepFrame(&QVRMME_URLDisplayNextVideoFrame);
}

void CRavelkinDlg::OnButtonFramePrev()
{
    StepFrame(&QVRMME_URLDisplayPrevVideoFrame);
}

LRESULT CRavelkinDlg::OnBitmapSliderMoved(WPARAM id, LPARAM)
{
    CBitmapSlider* slider = Slider(int(id));
    switch (id) {
    case 1019:
        if (m_bPlayEnd)
            break;
        // Blocks further seeks from the slider until this one is acknowledged. The tick is stopped
        // too, since it would pull the thumb back to the old position meanwhile.
        m_bPlayEnd = 1;
        KillTimer(m_nPlayTimer);
        QVRMME_URLSeek(Engine(), m_nURLHandle, m_nCurStartTime + uint64_t(std::max(slider->GetPos(), 0)) * 1000);
        break;
    case 1032: {
        const int position = slider->GetPos();
        slider->SetPos(position);
        Label(1035)->SetWindowText(SpeedText(position));
        QVRMME_URLSetPlaySpeed(Engine(), m_nURLHandle, float(position * 0.05), 0);
        break;
    }
    case 1033:
        slider->SetPos(slider->GetPos());
        SetVolume(slider->GetPos());
        break;
    default:
        break;
    }
    return 0;
}

// During a drag the speed is shown as text only and reaches the engine on release, while the
// volume follows the thumb at once.
LRESULT CRavelkinDlg::OnBitmapSliderMoving(WPARAM id, LPARAM)
{
    if (id == 1032)
        Label(1035)->SetWindowText(SpeedText(Slider(1032)->GetPos()));
    else if (id == 1033)
        SetVolume(Slider(1033)->GetPos());
    return 0;
}

// With no stored value the volume is 100. A stored text that is not a number converts to 0, which
// is silence.
void CRavelkinDlg::GetVolume()
{
    QString value;
    const bool stored = CRegistry(HKEY_CURRENT_USER).LoadKey(kSettingsKey, "VOL", value);
    SetVolume(stored ? value.toInt() : 100);
}

// The level is stored on each call, also while the thumb is dragged. Button 1029 is shown for a
// level above 0 and 1030 otherwise.
void CRavelkinDlg::SetVolume(int level)
{
    m_SoundParam.level = level;
    CRegistry(HKEY_CURRENT_USER).SaveKey(kSettingsKey, "VOL", QString::number(level));
    GetDlgItem(1029)->setVisible(level > 0);
    GetDlgItem(1030)->setVisible(level <= 0);
    Slider(1033)->SetPos(level);
}

// Mutes the sound without touching the slider or the stored setting, so OnVolumeOff can return to
// the level before.
void CRavelkinDlg::OnVolumeOn()
{
    m_SoundParam.level = 0;
    GetDlgItem(1029)->hide();
    GetDlgItem(1030)->show();
}

void CRavelkinDlg::OnVolumeOff()
{
    // With the slider at 0 there is no earlier level to go back to, so the sound returns at 100.
    if (Slider(1033)->GetPos() == 0)
        Slider(1033)->SetPos(100);
    GetDlgItem(1029)->show();
    GetDlgItem(1030)->hide();
    SetVolume(Slider(1033)->GetPos());
}

void CRavelkinDlg::TimerWorking()
{
    // A plain pause needs no update, but a picture placed by a seek does. A position below 0
    // counts as 0 on the clock and the slider.
    if (m_nURLHandle == 0 || m_strCurFile.isEmpty() || (m_bPaused && !m_bSeekPaused))
        return;
    const int seconds = std::max(m_pOvrWnd->PlayPosMs(), 0) / 1000;
    Label(1011)->SetWindowText(FormatClock(seconds));
    bool valid = false;
    const time_t start = NameTime(m_strCurFile, &valid);
    if (valid)
        m_pBottomDlg->SettingEventMap(start + seconds);
    if (m_bDetailView)
        m_pDetailDlg->SetPrograss(seconds);
    else if (!Slider(1019)->IsDragging())
        Slider(1019)->SetPos(seconds);
    if (nGPS && !m_bAbsTime)
        CallGPSFunction2(m_pOvrWnd->PlayPosMs());
}

// Takes effect with the next picture drawn, so OnReplication follows it with DrawCurrentFrame to
// change a paused one too.
void CRavelkinDlg::OnCheck1()
{
    m_DisplayParam.rectify = m_bLensChecked ? 1 : 0;
}

LRESULT CRavelkinDlg::OnOvrFrame(WPARAM newSecond, LPARAM)
{
    // Frames are posted, so some can still arrive after the name was cleared by a close; they must
    // not move the clock or the list.
    if (m_strCurFile.isEmpty())
        return 0;
    if (newSecond)
        TimerWorking();
    Find3gf();
    // The next row is the later recording only in an ascending list, so only there may its start
    // time cut this recording short. The tuning dialog moves through its own rows.
    if (!m_bSortAscending || m_bDetailView || m_bDuraBusy)
        return 0;
    if (m_bAbsTime) {
        // Recordings may overlap. With the next one starting at 60000 ms, a frame at 60040 moves
        // on, so the shared stretch is not shown twice.
        if (m_nNextStartTime != 0 && m_pOvrWnd->FrameTimeMs() > m_nNextStartTime)
            OnRightBtn();
        return 0;
    }
    // Within the last 2000 ms the engine's end of playback advances instead.
    const int64_t remaining = int64_t(m_URLInfo.duration) - 2000;
    // For a 60000 ms recording the limit is 58000: a match at 57000 advances, one at 59000 is left
    // to the end of playback. The signed type matters for recordings under 2000 ms, whose limit is
    // negative and never exceeds a position of 0 or more.
    if (m_tNextStart != 0 && m_pOvrWnd->CurrentSecond() == m_tNextStart && remaining > m_pOvrWnd->PlayPosMs())
        OnRightBtn();
    return 0;
}

// ---- The tuning dialog ----------------------------------------------------------------

void CRavelkinDlg::SetDetailView(CDetailDlg* dlg)
{
    // The flag and the pointer change together, because code elsewhere tests m_bDetailView and
    // then uses m_pDetailDlg without a check of its own.
    m_pDetailDlg = dlg;
    m_bDetailView = dlg ? 1 : 0;
    m_pOvrWnd->m_bDetailView = m_bDetailView;
    if (!dlg)
        m_pOvrWnd->MotionDetectInit(0);
}

void CRavelkinDlg::OnPauseForDetailView()
{
    QVRMME_URLPause(Engine(), m_nURLHandle);
}

void CRavelkinDlg::OnResumeForDetailView()
{
    if (QVRMME_URLResume(Engine(), m_nURLHandle) != QM_ERR_OK)
        SetButtonBlock(TRUE);
}

// The tuning dialog's counterpart of PlayFilePrevStage, given the path and name instead of a row
// of the main list. If another recording is open, its close acknowledgement opens the new one.
void CRavelkinDlg::PlayFilePrevStageForDetailView(const QString& path, const QString& name)
{
    if (path.isEmpty()) {
        SetButtonBlock(TRUE);
        return;
    }
    if (m_nURLHandle != 0) {
        if (path == m_strCurPath) {
            SetCurFile(QFileInfo(name).completeBaseName());
            if (QVRMME_URLPlay(Engine(), m_nURLHandle) != QM_ERR_OK)
                SetButtonBlock(TRUE);
            return;
        }
        m_strNextFile = path;
        m_nOpenPurpose = kPurposeNone;
        KillTimer(m_nPlayTimer);
        CloseURL(false);
        return;
    }
    if (!m_hMME) {
        SetButtonBlock(TRUE);
        return;
    }
    // With nothing open before, the recording starts at normal speed, position 20.
    m_nSpeedPos = 20;
    Slider(1032)->SetPos(m_nSpeedPos);
    m_strCurPath = path;
    m_bPaused = 0;
    SetCurFile(QFileInfo(path).completeBaseName());
    m_nPendingSec = 0;
    m_nOpenPurpose = kPurposePlay;
    m_bIsFile = 1;
    if (OpenURL(path) != QM_ERR_OK)
        SetButtonBlock(TRUE);
}

// The caller supplies the start time, as the tuning dialog's row may differ from the one in
// m_nCurStartTime. Seconds below 0 seek to the start.
void CRavelkinDlg::SeekProc(int seconds, uint64_t start)
{
    QVRMME_URLSeek(Engine(), m_nURLHandle, start + uint64_t(std::max(seconds, 0)) * 1000);
}

LRESULT CRavelkinDlg::OnOvrMotion(WPARAM topLeft, LPARAM bottomRight)
{
    // Each corner is packed as two 16-bit values. The right and bottom edges lie outside the area
    // while QRect counts its corners as inside, hence the 1 subtracted: (0, 0) and (640, 480) give
    // 640 x 480.
    if (m_bDetailView)
        m_pDetailDlg->MotionisOn(QRect(QPoint(int(LOWORD(topLeft)), int(HIWORD(topLeft))),
                                       QPoint(int(LOWORD(bottomRight)) - 1, int(HIWORD(bottomRight)) - 1)));
    return 0;
}

// ---- Zoom and pan ------------------------------------------------------------------

void CRavelkinDlg::vOverlayZoom(int bIn)
{
    // Steps run from 2 to 17, and 7 shows the whole picture. Above 7 rcZoom shrinks to a part of
    // the picture; below 7 it stays whole and rcSource shrinks instead.
    const int level = m_nZoomLevel + (bIn ? 1 : -1);
    if (level > 17 || level < 2)
        return;
    {
        std::lock_guard lock(m_pOvrWnd->m_csDraw);
        PL_RECT& zoom = m_DisplayParam.rcZoom;
        const PL_RECT& dest = m_DisplayParam.rcDest;
        const int w = dest.right, h = dest.bottom;
        if (level >= 8) {
            m_DisplayParam.rcSource = dest;
            // One step takes 5 percent off each side. For 640 x 480 that is 32 and 24, so step 8
            // shows {32, 24, 608, 456}. By step 16 only 64 x 48 remain, and another full step
            // would leave nothing, so the step between 16 and 17 is halved in both directions.
            int dx = int(w * 0.1 * 0.5), dy = int(h * 0.1 * 0.5);
            if (m_nPrevZoomLevel < level) {
                if (level == 17)
                    dx /= 2, dy /= 2;
                zoom = {zoom.left + dx, zoom.top + dy, zoom.right - dx, zoom.bottom - dy};
            } else if (m_nPrevZoomLevel > level) {
                if (level == 16)
                    dx /= 2, dy /= 2;
                zoom = {zoom.left - dx, zoom.top - dy, zoom.right + dx, zoom.bottom + dy};
            }
            // After panning to an edge, zooming out can reach past it. At step 9 a 640 x 480
            // picture with {0, 0, 512, 384} grows to {-32, -24, 544, 408} and is moved back to {0,
            // 0, 576, 432}.
            KeepInside(zoom, w, h);
            m_nPrevZoomLevel = level;
        } else if (level == 7) {
            zoom = dest;
            m_DisplayParam.rcSource = dest;
            m_nPrevZoomLevel = 7;
        } else {
            zoom = dest;
            const double r = COvrWnd::ZoomFactor(level);
            // The margins centre the reduced rectangle: a factor of 0.5 on 640 x 480 would give
            // margins of 160 and 120.
            const int mx = (w - int(w * r)) / 2, my = (h - int(h * r)) / 2;
            m_DisplayParam.rcSource = {mx, my, w - mx, h - my};
        }
        SetZoomStep(level);
    }
    if (m_DisplayParam.surfaceKind == 1)
        m_pOvrWnd->Invalidate();
    DrawCurrentFrame();
}

// Moves r, without resizing, back inside {0, 0, w, h}.
void CRavelkinDlg::KeepInside(PL_RECT& r, int w, int h)
{
    // The rectangle must be no larger than w x h; otherwise pushing one edge in would push the
    // opposite one out.
    auto shift = [&](int dx, int dy) { r = {r.left + dx, r.top + dy, r.right + dx, r.bottom + dy}; };
    if (r.left < 0)
        shift(-r.left, 0);
    if (r.top < 0)
        shift(0, -r.top);
    if (r.right > w)
        shift(w - r.right, 0);
    if (r.bottom > h)
        shift(0, h - r.bottom);
}

BOOL CRavelkinDlg::OnMouseWheel(UINT, short delta, QPoint screenPoint)
{
    if (!m_pOvrWnd->isVisible())
        return TRUE;
    if (kVideoZone.contains(mapFromGlobal(screenPoint)))
        vOverlayZoom(delta > 0 ? 1 : 0);
    return TRUE;
}

void CRavelkinDlg::OnLButtonDown(UINT, QPoint point)
{
    if (!kVideoZone.contains(point))
        return;
    setFocus();
    // Panning needs a picture larger than its window, so at step 7 and below a press only takes
    // the focus.
    if (m_nZoomLevel > 7) {
        m_bPanning = 1;
        m_posPanLast = point;
    }
}

void CRavelkinDlg::OnMouseMove(UINT, QPoint point)
{
    if (m_bPanning && m_nZoomLevel >= 8) {
        bool moved = false;
        {
            std::lock_guard lock(m_pOvrWnd->m_csDraw);
            const PL_RECT& zoom = m_DisplayParam.rcZoom;
            // The visible part moves against the pointer, so the picture follows it: dragging 10
            // to the right moves rcZoom 10 to the left.
            const int dx = m_posPanLast.x() - point.x(), dy = m_posPanLast.y() - point.y();
            const PL_RECT r = {zoom.left + dx, zoom.top + dy, zoom.right + dx, zoom.bottom + dy};
            const int w = m_DisplayParam.rcDest.right, h = m_DisplayParam.rcDest.bottom;
            auto inside = [&](int x, int y) { return x >= 0 && y >= 0 && x < w && y < h; };
            // A move that would cross an edge is dropped whole, not shortened. The right and
            // bottom edges must stay below the picture's width and height.
            if (inside(r.left, r.top) && inside(r.right, r.bottom)) {
                m_DisplayParam.rcZoom = r;
                moved = true;
            }
        }
        if (moved)
            DrawCurrentFrame();
    }
    // Updated on refused moves too, so each move is measured from the last pointer position.
    m_posPanLast = point;
}

void CRavelkinDlg::OnLButtonUp(UINT, QPoint)
{
    m_bPanning = 0;
    unsetCursor();
}

void CRavelkinDlg::OnMButtonDown(UINT, QPoint point)
{
    if (!kVideoZone.contains(point))
        return;
    {
        std::lock_guard lock(m_pOvrWnd->m_csDraw);
        m_DisplayParam.rcZoom = m_DisplayParam.rcDest;
        m_DisplayParam.rcSource = m_DisplayParam.rcZoom;
        // The previous step is reset along with the rectangles. Left at 12, it would make the next
        // step to 8 look like zooming out, and rcZoom would grow instead of shrink.
        m_nPrevZoomLevel = 7;
        SetZoomStep(7);
    }
    if (m_DisplayParam.surfaceKind == 1)
        m_pOvrWnd->Invalidate();
    DrawCurrentFrame();
}

void CRavelkinDlg::OnMove()
{
    DrawCurrentFrame();
}

void CRavelkinDlg::DrawCurrentFrame()
{
    // Needed only for a standing picture, since playback soon draws a new one. One request is out
    // at a time; if the engine refuses it, no answer will come, so the flag is cleared again at
    // once.
    if (!(m_bPaused || m_bSeekPaused) || m_strCurFile.isEmpty() || m_strCurPath.isEmpty() || m_bCurFrameBusy)
        return;
    if (const QVRMME_STREAM_INFO* stream = FirstVideoStream()) {
        m_bCurFrameBusy = 1;
        if (QVRMME_URLDisplayCurrentVideoFrame(Engine(), m_nURLHandle, stream->streamId) != QM_ERR_OK)
            m_bCurFrameBusy = 0;
    }
}

void CRavelkinDlg::wheelEvent(QWheelEvent* e)
{
    // Qt's global position is passed on, because OnMouseWheel maps it into the dialog before
    // testing the video zone.
    OnMouseWheel(0, short(e->angleDelta().y()), e->globalPosition().toPoint());
}

void CRavelkinDlg::mousePressEvent(QMouseEvent* e)
{
    if (e->button() == Qt::LeftButton)
        OnLButtonDown(0, e->position().toPoint());
    else if (e->button() == Qt::MiddleButton)
        OnMButtonDown(0, e->position().toPoint());
    CDialog::mousePressEvent(e);
}

void CRavelkinDlg::mouseMoveEvent(QMouseEvent* e)
{
    OnMouseMove(0, e->position().toPoint());
    CDialog::mouseMoveEvent(e);
}

void CRavelkinDlg::mouseReleaseEvent(QMouseEvent* e)
{
    if (e->button() == Qt::LeftButton)
        OnLButtonUp(0, e->position().toPoint());
    CDialog::mouseReleaseEvent(e);
}

void CRavelkinDlg::moveEvent(QMoveEvent* e)
{
    // The base class handles the move first; the redraw after it affects a standing picture only.
    CDialog::moveEvent(e);
    OnMove();
}
