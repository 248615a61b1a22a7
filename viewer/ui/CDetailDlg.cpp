/*
 * Runs the dialog in which recordings are listed and played while the G-sensor or the motion
 * sensitivity is tuned. A listing passes through Open1, LoadFileList, Open2 and FillDurations; the
 * names kept in m_arrListNames let the class filters rebuild the rows later. Playback belongs to
 * the main window, whose video window MoveVideoIn borrows and OnDestroy hands back. G-sensor
 * samples arrive in ZProcess, which feeds the graphs and the event lamp, while MotionisOn lights
 * the motion lamp. Dragging a threshold bar changes the sensitivity with which the next sample is
 * judged.
 */
#include "CDetailDlg.h"

#include "CBitmapSlider.h"
#include "CMyListCtrl.h"
#include "COvrWnd.h"
#include "CRavelkinApp.h"
#include "CRavelkinDlg.h"
#include "CTrackLookButton.h"
#include "CTransparentGraph2.h"
#include "CTransparentStatic.h"
#include "SkinTable.h"

#include <QDir>
#include <QFileInfo>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cstdlib>

namespace {

constexpr UINT kTimerMotionLamp = 1;
constexpr UINT kTimerFirstList = 2;
constexpr UINT kTimerEventLamp = 3;
// The middle row of the 101-row band that starts at kBandTop: 473 + 50. Graphs, bands and bar
// drags all measure from it, so the two constants must move together.
constexpr int kGraphCentreY = 523;  // dialog y of a graph's value 0
constexpr int kBandTop = 473;
constexpr int kGraphLeft[3] = {70, 395, 720};
constexpr int kBarLeft[3] = {320, 645, 970};
constexpr int kBarWidth = 14, kBarHeight = 101;
const QRect kVideoArea(162, 67, 316, 236);
// Two pixels larger than kVideoArea on each side (160 to 479 around 162 to 477), so the lamp's
// frame stays visible around the video window.
const QRect kLampRing(QPoint(160, 65), QPoint(479, 304));
const QColor kMotionLampColour(43, 147, 250);
const QColor kEventLampColour(255, 102, 51);

bool English()
{
    return nLANGUAGE == 2;
}

// Skin ids of a button: the English ones when the interface is English.
std::array<UINT, 4> Bitmaps(std::array<UINT, 4> common, std::array<UINT, 4> english = {})
{
    // A button without English pictures passes one set; english[0] is then 0 and the common set
    // serves every language.
    return English() && english[0] ? english : common;
}

QRect BarRect(int axis)
{
    return QRect(kBarLeft[axis], kBandTop, kBarWidth, kBarHeight);
}

// Rows 50 - b to 50 + b of a 101-row picture, pasted with their centre on
// the graphs' centre line.
void PasteBand(QPainter& painter, const QImage& picture, int x, int b)
{
    // With b = 20, picture rows 30 to 69 land on dialog rows 503 to 542. A threshold of 0 leaves
    // nothing to draw.
    if (b <= 0 || picture.isNull())
        return;
    painter.drawImage(QPoint(x, kGraphCentreY - b), picture, QRect(0, 50 - b, picture.width(), 2 * b));
}

}  // namespace

CDetailDlg::CDetailDlg(CRavelkinDlg* mainDlg) : CDialog(mainDlg), m_pMainDlg(mainDlg)
{
    m_nCaptionHeight = 40;
}

void CDetailDlg::SetSensitivities(const int sensitivity[3])
{
    for (int axis = 0; axis < 3; ++axis) {
        // Sensitivity and threshold run in opposite directions: 100 gives threshold 0, 0 gives 50,
        // and 70 gives 15. The base threshold keeps the value set here for comparison, while a bar
        // drag changes only m_nThreshold. InitBitmap takes the label texts from the base values.
        m_nSensitivity[axis] = std::clamp(sensitivity[axis], 0, 100);
        m_nBaseThreshold[axis] = m_nThreshold[axis] = 50 - m_nSensitivity[axis] / 2;
    }
}

void CDetailDlg::GetSensitivities(int sensitivity[3]) const
{
    for (int axis = 0; axis < 3; ++axis)
        sensitivity[axis] = m_nSensitivity[axis];
}

CBitmapSlider* CDetailDlg::Slider(int id) const
{
    return Item<CBitmapSlider>(id);
}

// ---- Opening -------------------------------------------------------------------------

BOOL CDetailDlg::OnInitDialog()
{
    setFixedSize(1014, 686);
    if (m_pMainDlg)
        move(m_pMainDlg->mapToGlobal(QPoint(5, 50)));
    // The controls must exist before the lines below use them: InitBitmap creates the graphs that
    // CreatePen is called on and the folder box 1027 that is filled further down.
    InitBitmap();
    for (int axis = 0; axis < 3; ++axis)
        m_pGraph[axis]->CreatePen(axis);
    BindControls();
    Reset3gf();
    if (m_pMainDlg) {
        GetDlgItem(1027)->SetWindowText(m_pMainDlg->m_strFolder);
        m_pMainDlg->SetDetailView(this);
    }
    // The first listing waits a second, so the dialog can appear before the folder is searched and
    // every header read.
    SetTimer(kTimerFirstList, 1000);
    return TRUE;
}

void CDetailDlg::InitBitmap()
{
    const bool english = English();
    const bool chinese = nLANGUAGE == 3;
    auto button = [this](int id, std::array<UINT, 4> bitmaps, QRect place) {
        auto* b = new CTrackLookButton(this, id);
        b->LoadBitmaps(bitmaps[0], bitmaps[1], bitmaps[2], bitmaps[3]);
        b->MoveWindow(place.x(), place.y(), place.width(), place.height());
        return b;
    };
    button(1021, Bitmaps({502, 0, 0, 502}, {501, 0, 0, 501}), {0, 0, 335, 58});
    // First index: 0 for the common skin, 1 for the English one. Second index: tuning mode 1 to 3
    // less one, clamped so that another mode still picks a valid picture.
    const UINT banner[2][3] = {{500, 504, 506}, {507, 503, 505}};
    const UINT bannerId = banner[english ? 1 : 0][std::clamp(m_nTuneMode, 1, 3) - 1];
    button(1022, {bannerId, 0, 0, bannerId}, {18, 414, 489, chinese ? 24 : 20});
    auto* folder = new CEdit(this, 1027);
    folder->MoveWindow(530, 64, 144, 19);
    button(1012, {438, 439, 0, 437}, {678, 61, 24, 24});
    const std::pair<int, std::array<UINT, 4>> filters[] = {
        {1016, {458, 459, 0, 456}}, {1017, {454, 455, 0, 450}}, {1019, {462, 440, 0, 460}}};
    // The three class filters stand 30 pixels apart and start pushed, which means that their class
    // is shown.
    int filterX = 762;
    for (const auto& [id, bitmaps] : filters) {
        CTrackLookButton* filter = button(id, bitmaps, {filterX, 62, 26, 22});
        filter->m_bToggle = TRUE;
        filter->SetButtonPush(TRUE);
        filterX += 30;
    }
    // Play and pause share one place; ShowPlay keeps exactly one of them visible.
    button(1014, {445, 446, 0, 444}, {296, 325, 46, 46});
    button(1015, {442, 443, 0, 441}, {296, 325, 46, 46})->hide();
    CTrackLookButton* rotation = button(1013, {448, 0, 0, 447}, {165, 330, 31, 32});
    rotation->m_bToggle = TRUE;
    // The rotation belongs to the main window, so the button starts from its state.
    rotation->SetButtonPush(m_pMainDlg && m_pMainDlg->m_bRotate180);
    const int okWidth = chinese ? 117 : 113;
    button(1044, Bitmaps({473, 468, 0, 472}, {521, 516, 0, 520}), {372, 640, okWidth, 30});
    button(1045, Bitmaps({470, 471, 0, 469}, {518, 519, 0, 517}), {529, 640, okWidth, 30});

    auto* position = new CBitmapSlider(this, 1020);
    position->SetBitmapChannel(467, 463);
    position->SetBitmapThumb(465, 466);
    position->MoveWindow(153, 309, 334, 16);
    auto* motion = new CBitmapSlider(this, 1023);
    motion->SetBitmapChannel(285, 285);
    motion->SetBitmapThumb(295, 296);
    motion->DrawFocusRect(FALSE);
    motion->MoveWindow(311, 505, 394, 16);
    motion->SetRange(0, 100);
    motion->SetPos(m_nMotionSens);
    auto* caption = new CTransparentStatic(this, 1105);
    caption->m_bSetTextColor = TRUE;
    caption->m_crText = RGB(157, 157, 157);
    caption->setFont(LogFont("Tahoma", 13, 400));
    caption->MoveWindow(318, 524, 60, 14);
    SetMotionCaption(m_nMotionSens);

    // Both sets of tuning controls are created whatever the mode, and GMode only decides which is
    // visible. Code that looks an item up by its id therefore finds it in either mode.
    for (int axis = 0; axis < 3; ++axis) {
        m_pGraph[axis] = new CTransparentGraph2(this, 1094 + axis);
        m_pGraph[axis]->MoveWindow(kGraphLeft[axis], kBandTop, 250, 101);
        auto* label = new CTransparentStatic(this, 1000 + axis);
        label->setFont(LogFont("Tahoma", 15, 700));
        label->MoveWindow(kGraphLeft[axis] + 101, 588, 70, 20);
        SetThresholdLabel(axis, m_nBaseThreshold[axis]);
        m_pGraph[axis]->setVisible(GMode());
        label->setVisible(GMode());
    }
    motion->setVisible(!GMode());
    caption->setVisible(!GMode());

    // Row layout used throughout: column 0 holds the class icon, 1 the date text, 2 the file name,
    // 3 the length in seconds and 4 the start time as text. The file name is the key from which
    // paths and classes are derived.
    m_List = new CMyListCtrl(this, 1018);
    m_List->MoveWindow(530, 86, 330, 284);
    SetUpRecordingList(m_List, LogFont("Tahoma", 13, 400), {40, 100, 173});
    m_List->show();

    // Ordered by bar state: 0 pointer elsewhere, 1 pointer over the bar, 2 pressed. OnMouseMove
    // sets these states and OnEraseBkgnd uses them as the index.
    const UINT bars[] = {514, 512, 513};
    for (int state = 0; state < 3; ++state)
        m_bmpBar[state] = LoadSkinBitmap(bars[state]).toImage();
}

void CDetailDlg::Reset3gf()
{
    std::fill(std::begin(m_nCurSample), std::end(m_nCurSample), 0);
    std::fill(std::begin(m_nMaxDiff), std::end(m_nMaxDiff), 0);
    for (int axis = 0; axis < 3; ++axis) {
        std::fill(std::begin(m_nHistory[axis]), std::end(m_nHistory[axis]), 0);
        std::fill(std::begin(m_nDiff[axis]), std::end(m_nDiff[axis]), 0);
        std::fill(std::begin(m_nAbsDiff[axis]), std::end(m_nAbsDiff[axis]), 0);
    }
}

void CDetailDlg::BindControls()
{
    OnCommand(1012, [this] { OnButtonOpen(); });
    OnCommand(1013, [this] { OnButtonRota(); });
    OnCommand(1014, [this] { OnButtonPlay(); });
    OnCommand(1015, [this] { OnButtonPause(); });
    OnCommand(1016, [this] { OnAdvNoraml(); });
    OnCommand(1017, [this] { OnAdvEvent(); });
    OnCommand(1019, [this] { OnAdvPark(); });
    OnCommand(1044, [this] { OnButton1(); });
    OnCommand(1045, [this] { OnButton2(); });
    OnMessage(WM_BITMAPSLIDER_MOVED, [this](WPARAM id, LPARAM position) { return OnBitmapSliderMoved(id, position); });
    OnMessage(WM_BITMAPSLIDER_MOVING,
              [this](WPARAM id, LPARAM position) { return OnBitmapSliderMoving(id, position); });
    OnMessage(WM_NOTIFY, [this](WPARAM w, LPARAM row) {
        if (LOWORD(w) == 1018 && HIWORD(w) == NM_DBLCLK)
            OnDblclkList1(int(row));
        return LRESULT(0);
    });
    OnMessage(WM_TIMER, [this](WPARAM id, LPARAM) {
        OnTimer(UINT(id));
        return LRESULT(0);
    });
    // The system close (Alt+F4, the window manager) does nothing.
    OnMessage(WM_SYSCOMMAND, [](WPARAM, LPARAM) { return LRESULT(0); });
}

void CDetailDlg::OnTimer(UINT id)
{
    // Killing the timer first makes each of them fire once. A lamp is thus lit for a single
    // interval and can then be lit again by the next event.
    KillTimer(id);
    if (id == kTimerFirstList && m_pMainDlg) {
        Open1(m_pMainDlg->m_strFolder);
    } else if (id == kTimerMotionLamp && m_bMotionLamp) {
        m_bMotionLamp = 0;
        RedrawFrame();
    } else if (id == kTimerEventLamp && m_bEventLamp) {
        m_bEventLamp = 0;
        RedrawFrame();
    }
}

// ---- Listing -----------------------------------------------------------------------
// The rows' durations and start times are read while listing, as the class
// filters read them, so no worker outlives a listing or the dialog.

void CDetailDlg::Open1(const QString& folder)
{
    m_strSearchFolder = folder;
    // The old rows, names and folder must all go before the search: LoadFileList takes an empty
    // m_strListFolder as leave to adopt a new folder, and an empty list as the sign that nothing
    // has been found yet.
    m_List->DeleteAllItems();
    m_arrListNames.clear();
    m_strListFolder.clear();
    m_List->hide();
    m_strSearchPattern = folder + "/*.*";
    LoadFileList(m_strSearchPattern);
    // Open2 sorts the rows and stores the names, and FillDurations then reads the headers. Until
    // that last step a row has no date text, and Playable refuses it.
    Open2();
    FillDurations();
    m_List->show();
}

void CDetailDlg::LoadFileList(const QString& pattern)
{
    const qsizetype slash = pattern.lastIndexOf('/');
    QString glob = pattern.mid(slash + 1);
    // QDir takes the dot in a pattern literally, so "*.*" would miss names without one, such as
    // most folders. "*" matches them too.
    if (glob == "*.*")
        glob = "*";
    const QFileInfoList entries = QDir(pattern.left(slash))
                                      .entryInfoList({glob}, QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries) {
        if (entry.isDir()) {
            // A folder is searched for recordings of both extensions first. Only while the list is
            // still empty are the two named subfolders tried: the pattern then matches the
            // subfolder itself, which comes back here as a directory entry and is searched in
            // turn.
            LoadFileList(entry.filePath() + "/*.qvr");
            LoadFileList(entry.filePath() + "/*.mp4");
            if (m_List->GetItemCount() == 0)
                LoadFileList(entry.filePath() + "/Record");
            if (m_List->GetItemCount() == 0)
                LoadFileList(entry.filePath() + "/Quorvane");
            continue;
        }
        const QString name = entry.fileName();
        if (!CRavelkinDlg::IsRecordingName(name))
            continue;
        // The first folder that yields a recording name becomes the folder of the whole listing.
        // Entries from other folders are skipped, because a row keeps only its file name and
        // GetFullPath joins it to this one folder.
        if (m_strListFolder.isEmpty())
            m_strListFolder = entry.path();
        // The first four characters are read as the year. Text that is no number gives 0 and is
        // dropped along with years up to 1980.
        if (entry.path() != m_strListFolder || name.left(4).toInt() <= 1980)
            continue;
        InsertListItem(m_List->GetItemCount(), name, 0, "0");
        GetDlgItem(1027)->SetWindowText(entry.path() + "/*.*");
    }
}

void CDetailDlg::Open2()
{
    if (m_List->GetItemCount() == 0) {
        // An empty listing still shows one row. Its name stays out of m_arrListNames, and Playable
        // and FillDurations recognise and pass over it.
        InsertListItem(0, kPlaceholderName, 10, "");
        m_List->SetItemText(0, 1, DateText(CRavelkinDlg::GetItem(0, kPlaceholderName, "_")));
        return;
    }
    SortListByName(m_List, true);
    const int mark = m_List->GetSelectionMark();
    if (mark >= 0) {
        m_List->SelectItem(mark);
        m_List->EnsureVisible(mark);
    }
    // Collected after the sort and before any filtering, so ToggleFilter can bring back rows that
    // an earlier press has hidden.
    for (int row = 0; row < m_List->GetItemCount(); ++row)
        m_arrListNames.append(m_List->GetItemText(row, 2));
}

void CDetailDlg::FillDurations()
{
    for (int row = 0; row < m_List->GetItemCount(); ++row) {
        const QString name = m_List->GetItemText(row, 2);
        if (name == kPlaceholderName)
            continue;
        // The same starting values that LoadFileList put into the row when it was inserted.
        int seconds = 0;
        QString start = "0";
        CRavelkinDlg::ReadHeaderAt(GetFullPath(name), &seconds, &start);
        m_List->SetItemText(row, 1, DateText(CRavelkinDlg::GetItem(0, name, "_")));
        m_List->SetItemText(row, 3, QString::number(seconds));
        m_List->SetItemText(row, 4, start);
    }
}

// A row is given its date text once its header has been read.
void CDetailDlg::InsertListItem(int row, const QString& name, int seconds, const QString& start)
{
    const int at = m_List->InsertItem(row, "", ClassIcon(CRavelkinDlg::GetItem(2, name, "_")));
    m_List->SetItemText(at, 2, name);
    m_List->SetItemText(at, 3, QString::number(seconds));
    m_List->SetItemText(at, 4, start);
    // The count already includes the new row, so the first row inserted into an empty list gets 1,
    // the next one 2, whatever position they are inserted at.
    m_List->SetItemData(at, m_List->GetItemCount());
}

QString CDetailDlg::GetFullPath(const QString& name) const
{
    return m_strListFolder.isEmpty() ? QString() : m_strListFolder + "/" + name;
}

void CDetailDlg::OnButtonOpen()
{
    if (m_pMainDlg)
        m_pMainDlg->OnStopBtn();
    const QString title = nLANGUAGE == 3 ? QString::fromUtf8("請選擇記憶卡插槽") : QString("Select MemoryCard Drive.");
    QString chosen;
    if (BrowseForFolder(this, title, m_pMainDlg ? m_pMainDlg->m_strFolder : QString(), &chosen)) {
        GetDlgItem(1027)->SetWindowText(chosen);
        Open1(chosen);
    } else {
        // When the choice is cancelled the listing is emptied as well, and Open2 then puts up the
        // placeholder row.
        m_List->DeleteAllItems();
        m_arrListNames.clear();
        m_strListFolder.clear();
        Open2();
    }
    update();
}

void CDetailDlg::ToggleFilter(int id)
{
    auto* button = Item<CTrackLookButton>(id);
    button->SetButtonPush(!button->GetCheckBut());
    if (m_pMainDlg) {
        // Noted before the stop, since the wait below is needed only if a recording was open.
        const bool wasOpen = m_pMainDlg->m_nURLHandle != 0;
        m_pMainDlg->OnStopBtn();
        if (wasOpen)
            PumpMessages(500);  // lets the close of the open recording finish
    }
    m_List->DeleteAllItems();
    const std::pair<QString, int> classButtons[] = {{"N", 1016}, {"E", 1017}, {"P", 1019}};
    for (const QString& name : m_arrListNames) {
        const QString cls = CRavelkinDlg::GetItem(2, name, "_");
        bool hidden = false;
        // A row is hidden only when its class letter belongs to a button that is not pushed. A
        // class with none of the three letters is therefore always shown.
        for (const auto& [letter, buttonId] : classButtons)
            hidden |= cls == letter && !Item<CTrackLookButton>(buttonId)->GetCheckBut();
        if (hidden)
            continue;
        int seconds = 0;
        QString start = "0";
        CRavelkinDlg::ReadHeaderAt(GetFullPath(name), &seconds, &start);
        // Each row goes in at the top, which reverses the stored order; the sort at the end
        // settles the final one.
        InsertListItem(0, name, seconds, start);
        m_List->SetItemText(0, 1, DateText(CRavelkinDlg::GetItem(0, name, "_")));
    }
    if (m_List->GetItemCount() == 0) {
        InsertListItem(0, kPlaceholderName, 10, "");
        m_List->SetItemText(0, 1, DateText(CRavelkinDlg::GetItem(0, kPlaceholderName, "_")));
    }
    SortListByName(m_List, true);
}

void CDetailDlg::OnAdvNoraml() { ToggleFilter(1016); }
void CDetailDlg::OnAdvEvent() { ToggleFilter(1017); }
void CDetailDlg::OnAdvPark() { ToggleFilter(1019); }

// ---- Playing -------------------------------------------------------------------------

void CDetailDlg::ShowPlay(bool play)
{
    GetDlgItem(1014)->setVisible(play);
    GetDlgItem(1015)->setVisible(!play);
}

void CDetailDlg::MoveVideoIn()
{
    COvrWnd* video = m_pMainDlg->m_pOvrWnd;
    // The video window is the main window's own, on loan until OnDestroy. Qt hides a widget when
    // its parent changes, so the show() at the end is needed after a move.
    if (video->parentWidget() != this)
        video->setParent(this);
    video->MoveWindow(kVideoArea.x(), kVideoArea.y(), kVideoArea.width(), kVideoArea.height());
    video->show();
}

// A row the duration reading has come to, other than the placeholder row
// (which names no recording).
bool CDetailDlg::Playable(int row) const
{
    return !m_List->GetItemText(row, 1).isEmpty() && m_List->GetItemText(row, 2) != kPlaceholderName;
}

void CDetailDlg::PlayRow(int row)
{
    const QString name = m_List->GetItemText(row, 2);
    m_strPlayFile = name;
    m_pMainDlg->PlayFilePrevStageForDetailView(GetFullPath(name), name);
    // The new recording has nothing to do with the samples seen so far, so the next one refills
    // the history instead of being compared with them.
    m_bResetHistory = 1;
}

void CDetailDlg::OnButtonPlay()
{
    const int row = m_List->GetSelectionMark();
    // SetButtonBlock is asked last, so a row that cannot be played never reaches it.
    if (!m_pMainDlg || !Playable(row) || !m_pMainDlg->SetButtonBlock(FALSE))
        return;
    MoveVideoIn();
    ShowPlay(false);
    // An open recording is resumed whatever row is selected now; a new one starts only when none
    // is open.
    if (m_pMainDlg->m_nURLHandle != 0) {
        m_pMainDlg->OnResumeForDetailView();
        return;
    }
    m_List->SelectItem(row);
    m_List->EnsureVisible(row);
    PlayRow(row);
}

void CDetailDlg::OnDblclkList1(int row)
{
    if (!m_pMainDlg || !Playable(row) || !m_pMainDlg->SetButtonBlock(FALSE))
        return;
    MoveVideoIn();
    m_List->SetSelectionMark(row);
    m_List->SelectItem(row);
    // The recording last started from this dialog is not started again by a double click. Nothing
    // will be played on this path, so the block taken above is released at once.
    if (m_List->GetItemText(row, 2) == m_strPlayFile) {
        m_pMainDlg->SetButtonBlock(TRUE);
        return;
    }
    ShowPlay(false);
    PlayRow(row);
}

void CDetailDlg::OnButtonPause()
{
    ShowPlay(true);
    if (m_pMainDlg)
        m_pMainDlg->OnPauseForDetailView();
}

void CDetailDlg::OnRightBtn()
{
    const int mark = m_List->GetSelectionMark();
    if (!Playable(mark) || !m_pMainDlg->SetButtonBlock(FALSE))
        return;
    // With five rows and the mark on row 4 there is no next row, so playback stops instead of
    // wrapping round to the first.
    if (mark + 1 >= m_List->GetItemCount()) {
        m_pMainDlg->OnStopBtn();
        return;
    }
    MoveVideoIn();
    m_List->SetSelectionMark(mark + 1);
    m_List->SelectItem(mark + 1);
    m_List->EnsureVisible(mark + 1);
    PlayRow(mark + 1);
}

void CDetailDlg::OnButtonRota()
{
    if (!m_pMainDlg)
        return;
    m_pMainDlg->OnReplication2();
    // The button copies the main window's state after the change rather than flipping its own, so
    // the two cannot drift apart.
    Item<CTrackLookButton>(1013)->SetButtonPush(m_pMainDlg->m_bRotate180);
}

void CDetailDlg::AckStart()
{
    ShowPlay(false);
}

void CDetailDlg::AckStop()
{
    ShowPlay(true);
    // The position and the graphs belong to the recording that has ended, so both are cleared
    // before the next one starts.
    Slider(1020)->SetPos(0);
    for (CTransparentGraph2* graph : m_pGraph)
        graph->ResetData();
}

void CDetailDlg::SetRange(int seconds)
{
    Slider(1020)->SetRange(0, seconds, TRUE);
}

void CDetailDlg::SetPrograss(int seconds)
{
    // While the user holds the thumb, progress reports are ignored; otherwise each would pull it
    // back to the playing second.
    if (!Slider(1020)->IsDragging())
        Slider(1020)->SetPos(seconds);
}

LRESULT CDetailDlg::OnBitmapSliderMoved(WPARAM id, LPARAM position)
{
    if (id == 1020 && m_pMainDlg) {
        const int seconds = Slider(1020)->GetPos();
        // The seek needs the second within the recording and also the recording's start time,
        // which column 4 of the selected row holds as text.
        m_pMainDlg->SeekProc(seconds, m_List->GetItemText(m_List->GetSelectionMark(), 4).toULongLong());
        // Back at second 0 the stored samples come from a later part of the recording, so the
        // history is refilled. The graphs are cleared after any seek, as their points would not
        // join up with the new position.
        if (seconds == 0)
            m_bResetHistory = 1;
        for (CTransparentGraph2* graph : m_pGraph)
            graph->ResetData();
    } else if (id == 1023) {
        m_nMotionSens = int(position);
        SetMotionCaption(m_nMotionSens);
        // The detector is set up again only here, once the slider has been moved. While the thumb
        // is still moving, OnBitmapSliderMoving changes no more than the caption.
        if (m_pMainDlg)
            m_pMainDlg->m_pOvrWnd->MotionDetectInit(m_nMotionSens);
    }
    return 0;
}

LRESULT CDetailDlg::OnBitmapSliderMoving(WPARAM id, LPARAM position)
{
    if (id == 1023)
        SetMotionCaption(int(position));
    return 0;
}

QString MotionCaption(int sensitivity)
{
    static const char* const off[] = {"끔", "Off", "關閉"};
    static const char* const on[] = {"둔감", "Insensitive", "低"};
    // Languages 1 to 3 map to entries 0 to 2; any other value uses entry 1, the English text. Only
    // sensitivity 0 counts as off.
    const int language = nLANGUAGE >= 1 && nLANGUAGE <= 3 ? nLANGUAGE - 1 : 1;
    return QString::fromUtf8(sensitivity == 0 ? off[language] : on[language]);
}

void CDetailDlg::SetMotionCaption(int sensitivity)
{
    Item<CTransparentStatic>(1105)->SetWindowText(MotionCaption(sensitivity));
}

// ---- G-sensor test -------------------------------------------------------------------

// One G-sensor sample drawn by the main window: the graphs show per axis
// the largest change over the last 20 samples, and the recorder's shock
// judge decides with the sensitivities being tuned.
void CDetailDlg::ZProcess(int x, int y, int z, int)
{
    if (!GMode())
        return;
    const int current[3] = {x, y, z};
    for (int axis = 0; axis < 3; ++axis) {
        m_nCurSample[axis] = current[axis];
        // Index of the largest change so far. On a tie the lower index stays, which is the more
        // recent sample. With stored values 5, 2 and -10 and a current value of 12 the changes are
        // 7, 10 and 22, so 22 is kept, with its sign.
        int newest = 0;
        for (int i = 0; i < kGSensorHistory; ++i) {
            // Filling the history with the current sample makes every difference 0, so the first
            // sample after a start shows no false jump.
            if (m_bResetHistory)
                m_nHistory[axis][i] = current[axis];
            m_nDiff[axis][i] = current[axis] - m_nHistory[axis][i];
            m_nAbsDiff[axis][i] = std::abs(m_nDiff[axis][i]);
            if (m_nAbsDiff[axis][i] > m_nAbsDiff[axis][newest])
                newest = i;
        }
        m_nMaxDiff[axis] = m_nDiff[axis][newest];
    }
    // Worked out afresh for each sample, so a bar drag takes effect at the next one without any
    // further step.
    const int32_t thresholds[3] = {g3_threshold(m_nSensitivity[0]), g3_threshold(m_nSensitivity[1]),
                                   g3_threshold(m_nSensitivity[2])};
    const GSample sample{int16_t(x), int16_t(y), int16_t(z)};
    // Judged before the current sample enters the history; otherwise the sample would also be
    // compared with itself.
    const bool shock = g3_judge_history(m_nHistory[0], m_nHistory[1], m_nHistory[2], sample, thresholds).shock;
    for (int axis = 0; axis < 3; ++axis) {
        // Shifts the samples one place up and drops the oldest. The ranges overlap towards higher
        // indices, so the copy has to run from the end. Index 0 is then free for the current
        // sample.
        std::copy_backward(m_nHistory[axis], m_nHistory[axis] + kGSensorHistory - 1,
                           m_nHistory[axis] + kGSensorHistory);
        m_nHistory[axis][0] = current[axis];
        DisplayGraph(axis, m_nMaxDiff[axis]);
    }
    if (shock)
        GisOn();
    m_bResetHistory = 0;
}

void CDetailDlg::DisplayGraph(int axis, int value)
{
    CTransparentGraph2& graph = *m_pGraph[axis];
    // Maps 150 to row 0, 0 to row 50 and -150 to row 100; a value of 30 gives 120 * 100 / 300 =
    // 40. Values beyond the limits are drawn on the edge.
    const int point = (150 - std::clamp(value, -150, 150)) * 100 / 300;
    int* free = std::find(std::begin(graph.m_bValid), std::end(graph.m_bValid), 0);
    int slot = int(free - std::begin(graph.m_bValid));
    // All slots are in use: the points move one place left, the oldest is lost and the last slot
    // takes the new one.
    if (slot == CTransparentGraph2::kPoints) {
        std::copy(graph.m_nPoint + 1, graph.m_nPoint + CTransparentGraph2::kPoints, graph.m_nPoint);
        slot = CTransparentGraph2::kPoints - 1;
    }
    graph.m_nPoint[slot] = point;
    graph.m_bValid[slot] = 1;
    // The dialog paints the bands that lie behind the graph, so its own area is repainted along
    // with the graph.
    update(QRect(kGraphLeft[axis], kBandTop, 250, 101));
    graph.update();
}

// ---- Threshold bars ----------------------------------------------------------------

void CDetailDlg::OnMouseMove(Qt::MouseButtons buttons, QPoint point)
{
    if (!GMode())
        return;
    const bool down = buttons & Qt::LeftButton;
    bool dragged = false;
    for (int axis = 0; axis < 3; ++axis) {
        const bool inside = BarRect(axis).contains(point);
        const int state = inside ? (down ? 2 : 1) : 0;
        if (state != m_nBarState[axis]) {
            m_nBarState[axis] = state;
            update(QRect(kBarLeft[axis], kBandTop, kBarWidth, kBarHeight));
        }
        if (!inside || !down || dragged)
            continue;
        dragged = true;
        // The distance from the centre line counts, so dragging above or below it works alike. At
        // y = 503 the threshold is 20, the sensitivity (50 - 20) * 2 = 60 and the label shows 40;
        // on the centre line the sensitivity is 100.
        m_nThreshold[axis] = std::min(std::abs(point.y() - kGraphCentreY), 50);
        m_nSensitivity[axis] = (50 - m_nThreshold[axis]) * 2;
        SetThresholdLabel(axis, m_nThreshold[axis]);
        // One rectangle from the graph's left edge to the bar's right edge, because the tuned band
        // and the bar are both drawn to the new threshold.
        update(QRect(kGraphLeft[axis], kBandTop, kBarLeft[axis] + kBarWidth - kGraphLeft[axis], kBarHeight));
    }
}

void CDetailDlg::SetThresholdLabel(int axis, int threshold)
{
    Item<CTransparentStatic>(1000 + axis)->SetWindowText(QString::number(2 * threshold));
}

void CDetailDlg::mousePressEvent(QMouseEvent* e)
{
    CDialog::mousePressEvent(e);
    OnMouseMove(e->buttons(), e->position().toPoint());
}

void CDetailDlg::mouseMoveEvent(QMouseEvent* e)
{
    CDialog::mouseMoveEvent(e);
    OnMouseMove(e->buttons(), e->position().toPoint());
}

void CDetailDlg::mouseReleaseEvent(QMouseEvent* e)
{
    CDialog::mouseReleaseEvent(e);
    // On release, buttons() no longer contains the released button, so a bar under the pointer
    // falls back from pressed to hovered.
    OnMouseMove(e->buttons(), e->position().toPoint());
}

// ---- Painting and lamps ------------------------------------------------------------

void CDetailDlg::OnEraseBkgnd(QPainter& painter)
{
    painter.drawImage(QPoint(0, 0), theApp.m_bmpDetailBack);
    if (!GMode()) {
        painter.drawImage(QPoint(0, 389), theApp.m_bmpDetailMotionPanel);
        return;
    }
    painter.drawImage(QPoint(0, 389), theApp.m_bmpDetailGPanel);
    for (int axis = 0; axis < 3; ++axis) {
        // The band of the starting threshold goes down first and the tuned one over it, so a tuned
        // threshold below the starting one leaves the outer rows of the base band in view.
        PasteBand(painter, theApp.m_bmpDetailBaseBand, kGraphLeft[axis], m_nBaseThreshold[axis]);
        PasteBand(painter, theApp.m_bmpDetailTunedBand, kGraphLeft[axis], m_nThreshold[axis]);
        PasteBand(painter, m_bmpBar[std::clamp(m_nBarState[axis], 0, 2)], kBarLeft[axis], m_nThreshold[axis]);
    }
}

void CDetailDlg::paintEvent(QPaintEvent* e)
{
    CDialog::paintEvent(e);
    // If both lamps are lit, the motion colour wins.
    const QColor colour = m_bMotionLamp ? kMotionLampColour : kEventLampColour;
    if (!m_bMotionLamp && !m_bEventLamp)
        return;
    QPainter painter(this);
    const QRect r = kLampRing;
    painter.fillRect(QRect(r.left(), r.top(), r.width(), 2), colour);
    painter.fillRect(QRect(r.left(), r.top(), 2, r.height()), colour);
    // QRect's right() and bottom() are the last pixels inside, so a strip two pixels wide starts
    // one before them.
    painter.fillRect(QRect(r.right() - 1, r.top(), 2, r.height()), colour);
    painter.fillRect(QRect(r.left(), r.bottom() - 1, r.width(), 2), colour);
}

void CDetailDlg::RedrawFrame()
{
    update(kLampRing);
}

void CDetailDlg::GisOn()
{
    // Shocks that arrive while the lamp is lit are neither counted nor do they lengthen its 500
    // ms.
    if (m_bEventLamp)
        return;
    m_bEventLamp = 1;
    ++m_nEventsShown;
    SetTimer(kTimerEventLamp, 500);
    RedrawFrame();
}

void CDetailDlg::MotionisOn(const QRect& block)
{
    // Sensitivity 0 switches the motion display off. As with GisOn, motion during a lit lamp is
    // dropped, so m_rcMotionBlock keeps the block that lit it.
    if (m_nMotionSens == 0 || m_bMotionLamp)
        return;
    m_bMotionLamp = 1;
    ++m_nMotionsShown;
    m_rcMotionBlock = block;
    SetTimer(kTimerMotionLamp, 500);
    RedrawFrame();
}

// ---- Closing ---------------------------------------------------------------------------

void CDetailDlg::OnButton1()
{
    // Neither button stores anything: the dialog only ends with a different code, and the tuned
    // values stay in its fields, where GetSensitivities can read the three G-sensor ones.
    EndDialog(IDOK);
}

void CDetailDlg::OnButton2()
{
    EndDialog(IDCANCEL);
}

void CDetailDlg::OnDestroy()
{
    if (!m_pMainDlg)
        return;
    // Playback stops before the video window is moved. The window must go back to the main window
    // here: as a child of this dialog it would be deleted with it and leave m_pOvrWnd dangling.
    m_pMainDlg->OnStopBtn();
    COvrWnd* video = m_pMainDlg->m_pOvrWnd;
    video->hide();
    video->setParent(m_pMainDlg);
    video->MoveWindow(53, 82, 640, 480);
    // From here on the main window no longer holds a pointer to the closing dialog.
    m_pMainDlg->SetDetailView(nullptr);
    if (m_pMainDlg->m_DisplayParam.surfaceKind == 1)
        video->ResetOverlay();
}
