#include "CTarvoApp.h"

#include "CTarvoDlg.h"
#include "MapData.h"
#include "platform.h"
#include "window_link.h"

#include <QElapsedTimer>
#include <QThread>

#include <cstdio>

CTarvoApp theApp;

namespace {

const char* const kInstanceLock = "DorqaTarvo(=.=) unique instance";
// How long a new map program waits for the one before it to end, and how
// often it looks.
constexpr qint64 kEndingWaitMs = 30000;
constexpr unsigned long kLookMs = 50;

}  // namespace

// The lock held by another map program whose window cannot be reached
// means that program is ending (its window went first: the viewer, finding
// no map window, starts this one at once) or still starting. This one
// waits until the lock is free, and runs, or the other's window is there,
// and ends; it gives up after kEndingWaitMs.
BOOL CTarvoApp::IsAlreadyRunning()
{
    QElapsedTimer waited;
    waited.start();
    for (bool told = false;; told = true) {
        const desktop::InstanceLock lock = desktop::AcquireInstanceLock(kInstanceLock);
        if (lock == desktop::InstanceLock::kTaken)
            return FALSE;
        if (lock == desktop::InstanceLock::kUnavailable || desktop::FindWindowByTitle(mapdata::kMapTitle) ||
            waited.hasExpired(kEndingWaitMs))
            break;
        if (!told)
            std::fprintf(stderr, "Tarvo: another map program without a window holds the lock; waiting for it\n");
        QThread::msleep(kLookMs);
    }
    std::fprintf(stderr, "Tarvo: another map program runs; showing the viewer and ending\n");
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
