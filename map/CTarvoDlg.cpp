#include "CTarvoDlg.h"

#include "CRegistry.h"
#include "CTrackLookButton.h"
#include "CTransparentStatic.h"
#include "CWebBrowser2.h"
#include "MapData.h"
#include "SkinLoad.h"
#include "gps_track.h"
#include "log_text.h"
#include "platform.h"
#include "window_link.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWindow>

#include <xcb/xcb.h>

#include <cmath>
#include <ctime>
#include <utility>

namespace {

const char* const kColours[] = {"#ff0000", "#00ff00", "#0000ff"};
// FileList_S keys of the five slots.
const char* const kSlotKeys[CTarvoDlg::kSlots] = {"0", "1", "B1", "2", "B2"};
// The slot whose first fix ends each track, so neighbouring tracks join.
const int kJoinFrom[CTarvoDlg::kSlots] = {1, 3, 0, -1, 2};

// Seconds since 1970 of a local wall-clock time, the daylight-saving rule
// left to the system.
time_t LocalTime(int year, int month, int day, int hour, int minute, int second)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// Degrees as the page takes them: six decimals, "-" for south and west,
// the same in every locale.
QString DegreesText(double degrees)
{
    return QString::number(degrees, 'f', 6);
}

// Runs destroyed when the X server reports that the window with the given
// id was destroyed.
class DestroyNotifyFilter : public QAbstractNativeEventFilter {
public:
    DestroyNotifyFilter(std::function<WId()> window, std::function<void()> destroyed)
        : m_window(std::move(window)), m_destroyed(std::move(destroyed))
    {
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_DESTROY_NOTIFY)
            return false;
        const WId window = m_window();
        if (window && static_cast<const xcb_destroy_notify_event_t*>(message)->window == window)
            m_destroyed();
        return false;
    }

private:
    std::function<WId()> m_window;
    std::function<void()> m_destroyed;
};

}  // namespace

CTarvoDlg::CTarvoDlg(ScriptHost* scriptHost, QWidget* parent) : CDialog(parent), m_pScript(scriptHost)
{
    setWindowFlag(Qt::FramelessWindowHint);
    m_nCaptionHeight = 40;
    setMinimumSize(320, 280);
    setMaximumSize(1680, 1050);
    setMouseTracking(true);  // the cursor shows where a border resizes
    OnMessage(RegisterWindowMessage(mapdata::kSndSelectPos), [this](WPARAM, LPARAM) {
        ReloadFileList();
        return LRESULT(0);
    });
    OnMessage(RegisterWindowMessage(mapdata::kSndCarPos), [this](WPARAM, LPARAM) {
        OnSndCarPos();
        return LRESULT(0);
    });
    OnMessage(WM_TIMER, [this](WPARAM id, LPARAM) {
        if (id == kStartTimer)
            OnStartTimer();
        else if (id == kDrainTimer)
            DrainOneSlot();
        return LRESULT(0);
    });
}

CTarvoDlg::~CTarvoDlg()
{
    if (m_pDestroyedWatch)
        QCoreApplication::instance()->removeNativeEventFilter(m_pDestroyedWatch.get());
}

BOOL CTarvoDlg::GetLocalIP()
{
    return desktop::HasNetworkAddress();
}

BOOL CTarvoDlg::OnInitDialog()
{
    setWindowIcon(QIcon(LoadSkinBitmap(149)));
    m_bOnline = GetLocalIP();
    CreateControls();
    m_imgBack = LoadSkinBitmap(130).toImage();
    m_imgCorner = LoadSkinBitmap(140).toImage();
    {
        QPainter painter(&m_imgBack);
        painter.drawPixmap(0, 0, LoadSkinBitmap(142));
    }
    LoadWindowPos();
    if (m_bOnline) {
        if (m_pScript) {
            m_page.SetDocument(m_pScript);
        } else {
            const QString page = QDir::currentPath() + "/Data/googlemap2_e.html";
            if (!desktop::FileExists(page.toStdString())) {
                AfxMessageBox("Data file not found");
                EndDialog(IDCANCEL);
                return TRUE;
            }
            m_pBrowser = new CWebBrowser2(this, 1000);
            m_pBrowser->OnTitleChange = [this](const QString& title) { OnTitleChangeBrowser(title); };
            m_pBrowser->OnLoadFinished = [this](bool ok) {
                if (!ok)
                    return;
                if (m_bStartDue)
                    OnStartTimer();
                DrawWhatCameWhileLoading();
            };
            m_pBrowser->Navigate(mapdata::PageUrl(QDir::currentPath(), "googlemap2_e.html"));
            m_page.SetDocument(m_pBrowser);
        }
    }
    m_bKmh = LoadSpeedUnitKmh();
    ShowUnit();
    const QString start = mapdata::Load("SavePos", "S1") + "_";
    m_strStartLat = GetItem(start, 0, "_");
    m_strStartLon = GetItem(start, 1, "_");
    m_nDivCount = mapdata::LoadNumber("DBWINDOWPOS", "DIVCOUNT").value_or(4);
    if (m_nDivCount < 1 || m_nDivCount > 9)
        m_nDivCount = 4;
    Item<CComboBox>(1012)->SetCurSel(m_nDivCount - 1);
    SetTimer(kStartTimer, 3000);
    SetWindowText(mapdata::kMapTitle);
    setWindowTitle(mapdata::kMapTitle);
    setGeometry(-100, -100, 101, 101);
    hide();  // until the viewer shows it: the modal loop leaves it hidden
    if (!ListenForViewer()) {
        EndDialog(IDCANCEL);  // a window no viewer can reach is of no use
        return TRUE;
    }
    if (m_bFollowViewer) {
        FollowViewer();
        WatchForDestroyedWindow();
    }
    return TRUE;
}

void CTarvoDlg::WatchForDestroyedWindow()
{
    m_pDestroyedWatch = std::make_unique<DestroyNotifyFilter>([this] { return internalWinId(); },
                                                              [this] { OnWindowDestroyed(); });
    QCoreApplication::instance()->installNativeEventFilter(m_pDestroyedWatch.get());
}

// Another X client destroyed the window (as `xdotool windowclose`, some task
// bars and session tools do): no show brings it back. The program stops
// answering as the map window at once and ends, so that the viewer's next
// map press starts a new one.
void CTarvoDlg::OnWindowDestroyed()
{
    std::fprintf(stderr, "Tarvo: its window was destroyed by another program; ending\n");
    m_pEndpoint.reset();
    EndDialog(IDCANCEL);
}

// The map window lives as long as its viewer: it ends when the viewer's
// window cannot be reached or the connection to it ends, however the viewer
// ended.
void CTarvoDlg::FollowViewer()
{
    m_pViewerWatch = std::make_unique<desktop::WindowWatch>(mapdata::kViewerTitle, [this] {
        std::fprintf(stderr, "Tarvo: the viewer \"%s\" is gone; ending\n", mapdata::kViewerTitle);
        EndDialog(IDCANCEL);
    });
}

void CTarvoDlg::CreateControls()
{
    auto button = [this](int id, std::initializer_list<UINT> ids, const char* tip) {
        auto* b = new CTrackLookButton(this, id);
        const auto* i = ids.begin();
        b->LoadBitmaps(i[0], i[1], 0, i[2]);
        b->setToolTip(tip);
        return b;
    };
    button(1013, {148, 146, 147}, "Unit Change");
    button(1003, {136, 131, 135}, "Quit");
    button(1004, {133, 134, 132}, "Minimize");
    button(1005, {139, 137, 138}, "Maximize");
    button(1009, {145, 143, 144}, "Find My Car");
    auto label = [this](int id, const QFont& font, COLORREF colour, QRect place) {
        auto* l = new CTransparentStatic(this, id);
        l->setFont(font);
        l->m_bSetTextColor = TRUE;
        l->m_crText = colour;
        l->MoveWindow(place.x(), place.y(), place.width(), place.height());
        // Texts take no clicks, so the unit button under the unit text
        // answers on its whole face.
        l->setAttribute(Qt::WA_TransparentForMouseEvents);
    };
    const QFont value = LogFont("Tahoma", 16, 700), caption = LogFont("Arial", 12, 700);
    label(1006, value, RGB(255, 255, 255), {60, 45, 33, 20});
    label(1007, value, RGB(255, 255, 255), {176, 45, 145, 20});
    label(1008, value, RGB(255, 255, 255), {350, 45, 145, 20});
    label(1010, caption, RGB(0, 0, 0), {16, 47, 40, 20});
    label(1011, caption, RGB(0, 0, 0), {118, 45, 36, 20});  // on its plate, beside the unit button
    Item<CTransparentStatic>(1011)->SetWindowText("mph");
    Item<CTransparentStatic>(1010)->SetWindowText("SPEED");
    OnCommand(1003, [this] { OnBtnQuit(); });
    OnCommand(1004, [this] { showMinimized(); });
    OnCommand(1005, [this] { isMaximized() ? showNormal() : showMaximized(); });
    OnCommand(1009, [this] { OnBtnFindMyCar(); });
    OnCommand(1013, [this] { OnBtnUnitChange(); });
    // The division count, kept in the exchange file; the list is never shown.
    auto* divisions = new CComboBox(this, 1012);
    for (int count = 2; count <= 10; ++count)
        divisions->AddString(QString::number(count));
    divisions->hide();
    OnCommand(1012, CBN_SELCHANGE, [this, divisions] {
        if (divisions->GetCurSel() >= 0)
            m_nDivCount = divisions->GetCurSel() + 1;
    });
}

void CTarvoDlg::PlaceControls()
{
    if (!GetDlgItem(1003))
        return;
    const int r = width();
    Item<CTrackLookButton>(1013)->MoveWindow(97, 51, 15, 14);
    Item<CTrackLookButton>(1003)->MoveWindow(r - 35, 10, 22, 22);
    Item<CTrackLookButton>(1004)->MoveWindow(r - 95, 10, 22, 22);
    Item<CTrackLookButton>(1005)->MoveWindow(r - 65, 10, 22, 22);
    Item<CTrackLookButton>(1009)->MoveWindow(r - 35, 41, 24, 24);
    GetDlgItem(1008)->setVisible(r > 599);
    GetDlgItem(1007)->setVisible(r > 429);
    if (m_pBrowser)
        m_pBrowser->MoveWindow(4, 70, width() - 8, height() - 74);
}

void CTarvoDlg::resizeEvent(QResizeEvent* e)
{
    CDialog::resizeEvent(e);
    PlaceControls();
    if (m_bCanvasReady && !isMinimized())
        TellCanvasSize();
}

// The page is told the size its view really has.
void CTarvoDlg::TellCanvasSize()
{
    const QSize canvas = m_pBrowser ? m_pBrowser->size() : QSize(width() - 8, height() - 74);
    if (m_bOnline)
        m_page.CallJScript("setcanvassize", {QString::number(canvas.width()), QString::number(canvas.height())});
}

// Runs once the start delay has passed and the page has loaded, whichever
// comes last, so that no start-up call reaches a page without its script.
void CTarvoDlg::OnStartTimer()
{
    KillTimer(kStartTimer);
    if (m_pBrowser && !m_pBrowser->IsLoaded()) {
        m_bStartDue = true;
        return;
    }
    m_bStartDue = false;
    if (m_bOnline && !m_strStartLat.isEmpty() && !m_strStartLon.isEmpty())
        m_page.CallJScript("SetCenter", {m_strStartLat, m_strStartLon});
    TellCanvasSize();
    m_bCanvasReady = TRUE;
}

// The page takes calls once its script has loaded; a window without an
// embedded browser has its page from the start (or none at all, offline).
bool CTarvoDlg::PageReady() const
{
    return !m_pBrowser || m_pBrowser->IsLoaded();
}

// The viewer tells a map program as soon as it can reach it, which for a
// program just started is while its page still loads. What it told then
// reaches the page now, read again from the exchange file (the viewer's
// latest).
void CTarvoDlg::DrawWhatCameWhileLoading()
{
    if (std::exchange(m_bTracksDue, false))
        ReloadFileList();
    if (std::exchange(m_bCarDue, false))
        OnSndCarPos();
}

bool CTarvoDlg::ListenForViewer()
{
    m_pEndpoint = std::make_unique<desktop::WindowEndpoint>(mapdata::kMapTitle);
    for (const char* name : {mapdata::kSndSelectPos, mapdata::kSndCarPos})
        m_pEndpoint->On(name, 2, [this, name](const std::vector<long>& v) {
            PostMessage(RegisterWindowMessage(name), WPARAM(v[0]), LPARAM(v[1]));
        });
    m_pEndpoint->On(desktop::kQuitCommand, 0, [this](const std::vector<long>&) { EndDialog(IDOK); });
    m_pEndpoint->On(desktop::kShowCommand, 1, [this](const std::vector<long>& v) { ShowFromViewer(v[0] != SW_HIDE); });
    m_pEndpoint->On(desktop::kRestoreCommand, 0, [this](const std::vector<long>&) { ShowFromViewer(true); });
    m_pEndpoint->On(desktop::kPlaceCommand, 4, [this](const std::vector<long>& v) {
        showNormal();
        setGeometry(int(v[0]), int(v[1]), int(v[2]), int(v[3]));
        ShowFromViewer(true);
    });
    if (m_pEndpoint->Listen())
        return true;
    std::fprintf(stderr, "Tarvo: cannot listen as \"%s\"\n", mapdata::kMapTitle);
    return false;
}

// Shown, the window comes to the front and takes the focus, as the viewer
// asks it to be on top of its own window.
void CTarvoDlg::ShowFromViewer(bool show)
{
    if (!show) {
        hide();
        return;
    }
    if (isMinimized())
        showNormal();
    else
        this->show();
    raise();
    activateWindow();
    m_bEverShown = true;
}

void CTarvoDlg::OnDestroy()
{
    KillTimer(kDrainTimer);
    KillTimer(kStartTimer);
    SaveWindowPos();
    m_pViewerWatch.reset();
    m_pEndpoint.reset();
}

// Keeps the placement the user gave the window; a window that was never on
// screen has only its parked placement, which is not worth keeping.
void CTarvoDlg::SaveWindowPos()
{
    if (m_bEverShown) {
        const QRect normal = isMaximized() || isMinimized() ? normalGeometry() : geometry();
        mapdata::SavePosData(QString::number(normal.x()), "DBWINDOWPOS", "X");
        mapdata::SavePosData(QString::number(normal.y()), "DBWINDOWPOS", "Y");
        mapdata::SavePosData(QString::number(normal.width()), "DBWINDOWPOS", "CX");
        mapdata::SavePosData(QString::number(normal.height()), "DBWINDOWPOS", "CY");
    }
    mapdata::SavePosData(QString::number(m_nDivCount), "DBWINDOWPOS", "DIVCOUNT");
}

void CTarvoDlg::LoadWindowPos()
{
    const auto x = mapdata::LoadNumber("DBWINDOWPOS", "X"), y = mapdata::LoadNumber("DBWINDOWPOS", "Y");
    const auto cx = mapdata::LoadNumber("DBWINDOWPOS", "CX"), cy = mapdata::LoadNumber("DBWINDOWPOS", "CY");
    if (x && y && cx && cy && *x >= 0 && *y >= 0) {
        setGeometry(*x, *y, *cx, *cy);
        return;
    }
    QRect place(0, 0, 640, 480);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        place.moveCenter(screen->availableGeometry().center());
    setGeometry(place);
}

void CTarvoDlg::OnBtnQuit()
{
    SaveWindowPos();
    hide();
}

// The choice is stored for both programs.
void CTarvoDlg::OnBtnUnitChange()
{
    m_bKmh = !m_bKmh;
    SaveSpeedUnit(m_bKmh);
    ShowUnit();
}

// The unit shown, and the one the button switches to as its tip.
void CTarvoDlg::ShowUnit()
{
    Item<CTransparentStatic>(1011)->SetWindowText(m_bKmh ? "Km/h" : "mph");
    GetDlgItem(1013)->setToolTip(m_bKmh ? "mph" : "Km/h");
}

bool CTarvoDlg::PreTranslateKey(int key)
{
    return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape;
}

void CTarvoDlg::OnEraseBkgnd(QPainter& painter)
{
    painter.drawImage(0, 0, m_imgBack);
    painter.drawImage(width() - m_imgCorner.width(), 0, m_imgCorner);
}

void CTarvoDlg::mouseDoubleClickEvent(QMouseEvent* e)
{
    if (e->position().y() < 40)
        isMaximized() ? showNormal() : showMaximized();
}

CTarvoDlg::Hit CTarvoDlg::HitTest(QPoint point, QSize size, bool maximized)
{
    if (maximized)
        return kHitClient;
    const int x = point.x(), y = point.y(), w = size.width(), h = size.height();
    if (y < 5)
        return kHitTop;
    if (y < 40)
        return kHitCaption;
    if (x > w - 50 && y > h - 50)
        return kHitBottomRight;
    if (x < 50 && y > h - 50)
        return kHitBottomLeft;
    if (x < 10)
        return kHitLeft;
    if (y > h - 10)
        return kHitBottom;
    if (x > w - 10)
        return kHitRight;
    return kHitClient;
}

namespace {

Qt::Edges EdgesOf(CTarvoDlg::Hit hit)
{
    switch (hit) {
    case CTarvoDlg::kHitTop: return Qt::TopEdge;
    case CTarvoDlg::kHitLeft: return Qt::LeftEdge;
    case CTarvoDlg::kHitRight: return Qt::RightEdge;
    case CTarvoDlg::kHitBottom: return Qt::BottomEdge;
    case CTarvoDlg::kHitBottomLeft: return Qt::BottomEdge | Qt::LeftEdge;
    case CTarvoDlg::kHitBottomRight: return Qt::BottomEdge | Qt::RightEdge;
    default: return {};
    }
}

Qt::CursorShape CursorOf(CTarvoDlg::Hit hit)
{
    switch (hit) {
    case CTarvoDlg::kHitTop:
    case CTarvoDlg::kHitBottom: return Qt::SizeVerCursor;
    case CTarvoDlg::kHitLeft:
    case CTarvoDlg::kHitRight: return Qt::SizeHorCursor;
    case CTarvoDlg::kHitBottomLeft: return Qt::SizeBDiagCursor;
    case CTarvoDlg::kHitBottomRight: return Qt::SizeFDiagCursor;
    default: return Qt::ArrowCursor;
    }
}

}  // namespace

// A press on a border or corner resizes the window through the window
// system; the caption band drags it as every skinned dialog does.
void CTarvoDlg::mousePressEvent(QMouseEvent* e)
{
    const Hit hit = HitTest(e->position().toPoint(), size(), isMaximized());
    if (e->button() == Qt::LeftButton && EdgesOf(hit)) {
        if (windowHandle())
            windowHandle()->startSystemResize(EdgesOf(hit));
        return;
    }
    if (isMaximized())
        return CWnd::mousePressEvent(e);  // no caption band to drag
    CDialog::mousePressEvent(e);
}

void CTarvoDlg::mouseMoveEvent(QMouseEvent* e)
{
    setCursor(CursorOf(HitTest(e->position().toPoint(), size(), isMaximized())));
    CDialog::mouseMoveEvent(e);
}

// ---- Tracks ----------------------------------------------------------------------

QString CTarvoDlg::GetItem(const QString& text, int index, const QString& separator)
{
    const QStringList fields = text.split(separator);
    // A field counts only when a separator follows it.
    return index < fields.size() - 1 ? fields[index] : QString();
}

void CTarvoDlg::ReloadFileList()
{
    if (!PageReady()) {
        m_bTracksDue = true;
        return;
    }
    m_strFolder = mapdata::Load("CFolder_S", "S1");
    if (m_bOnline)
        m_page.CallJScript("clearOvr");
    for (int i = 0; i < kSlots; ++i) {
        TrackSlot& slot = m_slots[i];
        slot = TrackSlot{};
        slot.name = mapdata::Load("FileList_S", kSlotKeys[i]);
        const QChar kind = slot.name.size() > 16 ? slot.name[16] : QChar();
        slot.colour = kind == 'N' ? 1 : kind == 'P' ? 2 : 0;
    }
    for (int i = 0; i < kSlots; ++i)
        if (!m_slots[i].name.isEmpty())
            LoadGpsFile(m_strFolder + "/" + m_slots[i].name, i);
    SetTimer(kDrainTimer, 1);
}

// The recording's track, and the points of it the page is to get.
void CTarvoDlg::LoadGpsFile(const QString& recordingPath, int slot)
{
    TrackSlot& s = m_slots[slot];
    s.track = ReadGpsSideFile(SideFilePathOf(recordingPath.toStdString(), ".gps")).track;
    const std::vector<size_t> drawn = ThinTrack(s.track, kTrackPoints);
    s.pending.assign(drawn.begin(), drawn.end());
}

// Draws the first slot with points left, whole, and ends its track at the
// first fix of the track it joins when the two meet.
void CTarvoDlg::DrainOneSlot()
{
    KillTimer(kDrainTimer);
    int index = 0;
    while (index < kSlots && m_slots[index].pending.empty())
        ++index;
    if (index == kSlots)
        return;
    TrackSlot& slot = m_slots[index];
    for (; !slot.pending.empty(); slot.pending.pop_front())
        DrawTrackPoint(slot.track[slot.pending.front()], index);
    const int join = kJoinFrom[index];
    if (join >= 0 && !m_slots[join].track.empty() && Agree(slot.track.back(), m_slots[join].track.front()))
        DrawTrackPoint(m_slots[join].track.front(), index);
    SetTimer(kDrainTimer, 1);
}

void CTarvoDlg::DrawTrackPoint(const TrackPoint& point, int slot)
{
    if (!m_bOnline)
        return;
    const QString latText = DegreesText(point.lat), lonText = DegreesText(point.lon);
    TrackSlot& track = m_slots[slot];
    if (track.first) {
        m_page.CallJScript("SetCenter2", {latText, lonText, QString::number(slot)});
        track.first = false;
    }
    m_page.CallJScript(QString("move%1").arg(slot + 1), {latText, lonText, kColours[track.colour]});
}

// ---- Exchange with the viewer ------------------------------------------------------

void CTarvoDlg::OnSndCarPos()
{
    const QString s1 = mapdata::Load("CarPos_S", "S1"), s2 = mapdata::Load("CarPos_S", "S2");
    const QString speed = mapdata::Load("CarPos_S", "Speed");
    m_bKmh = LoadSpeedUnitKmh();
    ShowUnit();
    const QString shown = QString::fromStdString(SpeedText(speed.toInt(), m_bKmh));
    auto tx = [](int k) { return mapdata::Load("CarPos_S", QString("Tx%1").arg(k).toLatin1().constData()); };
    Item<CTransparentStatic>(1006)->SetWindowText(shown);
    Item<CTransparentStatic>(1007)->SetWindowText(QString("%1'  %2'  %3").arg(tx(1), tx(2), tx(3)));
    Item<CTransparentStatic>(1008)->SetWindowText(QString("%1'  %2'  %3").arg(tx(4), tx(5), tx(6)));
    if (!m_bOnline)
        return;
    if (!PageReady()) {
        m_bCarDue = true;
        return;
    }
    m_page.CallJScript("setpin", {s1, s2});
    if (m_bFindMyCar) {
        m_bFindMyCar = FALSE;
        m_page.CallJScript("SetCenter", {s1, s2});
    }
}

void CTarvoDlg::OnTitleChangeBrowser(const QString& title)
{
    QString seconds;
    QString file;
    if (title.size() == 9 && title.startsWith("__marker") && title[8] >= '1' && title[8] <= '5') {
        seconds = "0";
        file = m_slots[title[8].digitValue() - 1].name;
    } else if (title.startsWith("__") && !m_slots[0].name.isEmpty()) {
        seconds = FindNearestRecord(title);
        if (seconds == "-1")
            return;
        file = m_strPickedFile;
    } else {
        return;
    }
    mapdata::SavePosData(seconds, "Data1", "s1");
    mapdata::SavePosData(file, "CurrentFile", "s1");
    desktop::PostToWindow(mapdata::kViewerTitle, mapdata::kSelectPos, {0, 0});
}

QString CTarvoDlg::FindNearestRecord(const QString& title)
{
    if (m_slots[0].track.empty())
        return "-1";
    const QString text = title.mid(2) + "_";
    bool latOk = false, lonOk = false;
    const double lat = GetItem(text, 0, "_").toDouble(&latOk);
    const double lon = GetItem(text, 1, "_").toDouble(&lonOk);
    if (!latOk || !lonOk || !GetItem(text, 2, "_").isNull()) {
        std::fprintf(stderr, "Tarvo: pick \"%s\" is not a position\n", LogSafe(title.toStdString()).c_str());
        return "-1";
    }
    // Every fix of the tracks counts, not only those drawn, so a pick comes
    // to the second of the fix nearest to it; longitudes are compared around
    // the globe, so a pick just past 180 degrees finds the fixes there.
    const TrackPoint* nearest = nullptr;
    int bestSlot = -1;
    double best = 0;
    for (int s = 0; s < kSlots; ++s)
        for (const TrackPoint& point : m_slots[s].track) {
            const double distance = std::hypot(lat - point.lat, LongitudeStep(point.lon, lon));
            if (!nearest || distance < best) {
                best = distance;
                bestSlot = s;
                nearest = &point;
            }
        }
    if (bestSlot < 0)
        return "-1";
    m_strPickedFile = m_slots[bestSlot].name;
    const QString name = m_strPickedFile + "_";
    const QString day = GetItem(name, 0, "_"), clock = GetItem(name, 1, "_");
    const time_t start = LocalTime(day.mid(0, 4).toInt(), day.mid(4, 2).toInt(), day.mid(6, 2).toInt(),
                                   clock.mid(0, 2).toInt(), clock.mid(2, 2).toInt(), clock.mid(4, 2).toInt());
    const time_t stamp = time_t(nearest->stamp / 1000);
    std::tm wall{};
    gmtime_r(&stamp, &wall);
    const time_t point = LocalTime(wall.tm_year + 1900, wall.tm_mon + 1, wall.tm_mday, wall.tm_hour, wall.tm_min,
                                   wall.tm_sec);
    // A point before the start the name gives plays from the start.
    return QString::number(std::max<long long>(0, (long long)(point - start)));
}
