#include "CTarvoApp.h"

#include "CTarvoDlg.h"
#include "MapData.h"
#include "platform.h"
#include "window_link.h"

CTarvoApp theApp;

BOOL CTarvoApp::IsAlreadyRunning()
{
    if (desktop::AcquireInstanceLock("DorqaTarvo(=.=) unique instance"))
        return FALSE;
    desktop::PostToWindow(mapdata::kViewerTitle, desktop::kShowCommand, {SW_SHOW});
    return TRUE;
}

BOOL CTarvoApp::InitInstance()
{
    if (IsAlreadyRunning())
        return FALSE;
    CTarvoDlg dlg;
    dlg.m_bFollowViewer = TRUE;
    m_pMainWnd = &dlg;
    dlg.DoModal();
    m_pMainWnd = nullptr;
    return FALSE;
}
