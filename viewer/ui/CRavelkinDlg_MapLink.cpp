// The main window's link with the map program: the online test, starting,
// showing, placing and ending the map program, announcing the file list
// around the selected row, and playing what is picked on the map.

#include "CRavelkinApp.h"
#include "CRavelkinDlg.h"
#include "CMyListCtrl.h"
#include "CWebBrowser2.h"
#include "MapData.h"
#include "platform.h"
#include "window_link.h"

#include <QProcess>


BOOL CRavelkinDlg::GetLocalIP()
{
    return desktop::HasNetworkAddress();
}

// The viewer's own endpoint: picks from the map, and the map program's
// request to bring the viewer to the screen.
void CRavelkinDlg::ListenForMap()
{
    m_pMapEndpoint = std::make_unique<desktop::WindowEndpoint>(mapdata::kViewerTitle);
    m_pMapEndpoint->On(mapdata::kSelectPos, 2, [this](const std::vector<long>& v) {
        PostMessage(SelectPosMessage, WPARAM(v[0]), LPARAM(v[1]));
    });
    m_pMapEndpoint->On(desktop::kShowCommand, 1, [this](const std::vector<long>& v) {
        if (v[0] != SW_HIDE) {
            show();
            raise();
        }
    });
    if (!m_pMapEndpoint->Listen())
        std::fprintf(stderr, "Quorvane: cannot listen as \"%s\"\n", mapdata::kViewerTitle);
    OnMessage(SelectPosMessage, [this](WPARAM, LPARAM) {
        OnRecvPosData();
        return LRESULT(0);
    });
}

// The map page of the user's language, collapsed until the map tab opens it.
BOOL CRavelkinDlg::CreateMapPane()
{
    const char* const pages[] = {"googlemap.html", "googlemap.html", "googlemap_e.html", "googlemap_c.html"};
    const QString page = pages[nLANGUAGE >= 1 && nLANGUAGE <= 3 ? nLANGUAGE : 0];
    if (!desktop::FileExists((theApp.m_strCurrentDir + "/Data/" + page).toStdString())) {
        AfxMessageBox("Data file not found");
        EndDialog(IDCANCEL);
        return FALSE;
    }
    m_Browser = new CWebBrowser2(this, 1103);
    m_Browser->MoveWindow(746, 268, 0, 0);
    m_Browser->Navigate(mapdata::PageUrl(theApp.m_strCurrentDir, page));
    m_WebPage.SetDocument(m_Browser);
    return TRUE;
}

// The map program follows the viewer's life itself: it ends when the
// viewer's window goes, however the viewer ended. It is handed the runtime
// folder the viewer chose, where the two find each other, also when
// XDG_RUNTIME_DIR names a folder that was made after the viewer started
// (without a safe one the map program finds none either).
void CRavelkinDlg::CreatePro(const QString& path)
{
    QProcess map;
    map.setProgram(path);
    map.setWorkingDirectory(theApp.m_strCurrentDir);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const std::string runtime = desktop::RuntimeDir();
    if (runtime.empty())
        environment.remove("XDG_RUNTIME_DIR");
    else
        environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime));
    map.setProcessEnvironment(environment);
    map.startDetached();
}

bool CRavelkinDlg::FindOrStartTarvo()
{
    if (desktop::FindWindowByTitle(mapdata::kMapTitle))
        return true;
    CreatePro(theApp.m_strCurrentDir + "/Tarvo");
    // Waits for the new window while the UI keeps being served: 31 looks,
    // 100 ms apart, after the start.
    for (int attempt = 0; attempt < 31; ++attempt) {
        if (desktop::FindWindowByTitle(mapdata::kMapTitle))
            return true;
        PumpMessages(100);
    }
    return false;
}

// Shows or hides the map window; one that is not there is started first,
// so that one press of the map button starts and shows it.
void CRavelkinDlg::ShowTarvo(BOOL bShow)
{
    KillTimer(kTimerMapShow);
    if (!FindOrStartTarvo()) {
        if (bShow) {
            m_mapShowWait.start();
            SetTimer(kTimerMapShow, kMapShowPollMs);
        }
        return;
    }
    if (!bShow) {
        desktop::PostToWindow(mapdata::kMapTitle, desktop::kShowCommand, {SW_HIDE});
        return;
    }
    desktop::PostToWindow(mapdata::kMapTitle, desktop::kShowCommand, {SW_SHOW});
    desktop::PostToWindow(mapdata::kMapTitle, desktop::kRestoreCommand);
    LoadWindowPos();
}

void CRavelkinDlg::ShowStartingTarvo()
{
    if (desktop::FindWindowByTitle(mapdata::kMapTitle)) {
        ShowTarvo(TRUE);
        AnnounceToMap();
    } else if (m_mapShowWait.hasExpired(kMapShowWaitMs)) {
        KillTimer(kTimerMapShow);
    }
}

void CRavelkinDlg::KillTarvo()
{
    KillTimer(kTimerMapShow);
    desktop::PostToWindow(mapdata::kMapTitle, desktop::kQuitCommand);
}

void CRavelkinDlg::LoadWindowPos()
{
    const auto x = mapdata::LoadNumber("DBWINDOWPOS", "X"), y = mapdata::LoadNumber("DBWINDOWPOS", "Y");
    const auto cx = mapdata::LoadNumber("DBWINDOWPOS", "CX"), cy = mapdata::LoadNumber("DBWINDOWPOS", "CY");
    QRect place(geometry().left(), geometry().top(), 640, 480);
    if (x && y && cx && cy && *x >= 0 && *y >= 0)
        place = QRect(*x, *y, *cx, *cy);
    desktop::PostToWindow(mapdata::kMapTitle, desktop::kPlaceCommand,
                          {place.x(), place.y(), place.width(), place.height()});
}

void CRavelkinDlg::SavePosData(const QString& value, const char* section, const char* key)
{
    mapdata::SavePosData(value, section, key);
}

void CRavelkinDlg::SaveiniData()
{
    SavePosData(m_strFolder, "CFolder_S", "S1");
    const int mark = m_List->GetSelectionMark();
    auto nameOf = [this](int row) {
        return row >= 0 && row < m_List->GetItemCount() ? m_List->GetItemText(row, 2) : QString();
    };
    for (int i = 0; i < 3; ++i)
        SavePosData(nameOf(mark + i), "FileList_S", QByteArray::number(i).constData());
    SavePosData(nameOf(mark - 1), "FileList_S", "B1");
    SavePosData(nameOf(mark - 2), "FileList_S", "B2");
}

void CRavelkinDlg::AnnounceFileList()
{
    SaveiniData();
    desktop::PostToWindow(mapdata::kMapTitle, mapdata::kSndSelectPos, {0, 0});
}

void CRavelkinDlg::OnButtonTarvo()
{
    if (!m_bOnline)
        return;
    SaveiniData();
    ShowTarvo(TRUE);
    AnnounceToMap();
}

void CRavelkinDlg::AnnounceToMap()
{
    desktop::PostToWindow(mapdata::kMapTitle, mapdata::kSndSelectPos, {0, 0});
    if (m_bCarOnMap)
        desktop::PostToWindow(mapdata::kMapTitle, mapdata::kSndCarPos, {0, 0});
}

void CRavelkinDlg::OnClickList1()
{
    const int mark = m_List->GetSelectionMark();
    if (mark == m_nLastSelMark)
        return;
    m_nLastSelMark = mark;
    AnnounceFileList();
}

// After a recording has opened: the map follows a selection that moved.
void CRavelkinDlg::AnnounceMovedSelection()
{
    if (!nGPS || m_List->GetSelectionMark() == m_nLastSelMark)
        return;
    m_nLastSelMark = m_List->GetSelectionMark();
    AnnounceFileList();
}

void CRavelkinDlg::ShowCarOnMap(const QString& s1, const QString& s2, const QString& speed, const QStringList& tx)
{
    if (!m_bOnline || tx.size() != 6)
        return;
    m_WebPage.CallJScript("setpin", {s1, s2});
    SavePosData(s1, "CarPos_S", "S1");
    SavePosData(s2, "CarPos_S", "S2");
    SavePosData(speed, "CarPos_S", "Speed");
    for (int i = 0; i < 6; ++i)
        SavePosData(tx[i], "CarPos_S", QByteArray("Tx").append(char('1' + i)).constData());
    m_bCarOnMap = true;
    desktop::PostToWindow(mapdata::kMapTitle, mapdata::kSndCarPos, {0, 0});
}

LRESULT CRavelkinDlg::OnRecvPosData()
{
    if (!SetButtonBlock(FALSE))
        return 0;
    SeekAndPlayWithGPS(mapdata::Load("CurrentFile", "s1"), mapdata::Load("Data1", "s1"));
    return 0;
}

void CRavelkinDlg::SeekAndPlayWithGPS(const QString& file, const QString& seconds)
{
    QString base = file;
    base.remove(".qvr").remove(".mp4");
    const QString name = QString(file).replace(".gps", ".qvr");
    const int second = std::max(0, seconds.toInt());
    if (!file.isEmpty() && base == m_strCurFile) {
        PlayFileSeek(name, second);
        return;
    }
    for (int row = 0; row < m_List->GetItemCount(); ++row) {
        if (file.isEmpty() || m_List->GetItemText(row, 2) != name)
            continue;
        m_List->SetSelectionMark(row);
        m_List->SelectItem(row);
        m_List->EnsureVisible(row);
        m_strMapSeekSec = QString::number(second);
        PlayFilePrevStage(row);
        return;
    }
    SetButtonBlock(TRUE);  // nothing was asked of the engine
}
