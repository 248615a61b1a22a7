// Opens the viewer's main window without a display on the card the
// environment names (DESKTOP_REMOVABLE_DRIVES), plays its first recording
// for a few seconds and saves a picture of the window (with the map pane
// open in the GPS edition when the viewer is online).
//
//   viewershot OUT.png [SECONDS]
//
// Started outside the viewer's program folder, it works in its own folder,
// where the language files sit beside it.

#include "sanitizer_defaults.h"
#include "CMyListCtrl.h"
#include "COvrWnd.h"
#include "CRavelkinApp.h"
#include "CRavelkinDlg.h"
#include "CWebBrowser2.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>

namespace {

bool WaitFor(const std::function<bool()>& done, int guardMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < guardMs)
        PumpMessages(10);
    return done();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: viewershot OUT.png [SECONDS]\n");
        return 2;
    }
    const int playMs = argc > 2 ? std::atoi(argv[2]) * 1000 : 4000;
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    PrepareApplicationProcess();
    QApplication app(argc, argv);
    const QString picture = QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath();
    theApp.EnterProgramFolder();
    theApp.DetectSettings();
    theApp.LoadImages();

    int result = 1;
    CRavelkinDlg dlg;
    theApp.m_pMainWnd = &dlg;
    CDialog::SetModalHook([&](CDialog&) {
        dlg.show();
        if (!WaitFor([&] { return !dlg.HasTimer(101) && !dlg.m_bDuraBusy; }, 30000) ||
            dlg.m_List->GetItemText(0, 1).trimmed() == ".  .  .") {
            std::fprintf(stderr, "viewershot: no recordings listed\n");
            return 1;
        }
        // The GPS edition on a machine with a network: the map tab shows
        // the car following the drive.
        if (dlg.m_Browser) {
            dlg.OnTabMap();
            WaitFor([&] { return dlg.m_Browser->IsLoaded(); }, 10000);
        }
        dlg.m_List->SetSelectionMark(0);
        dlg.SendMessage(WM_NOTIFY, MAKEWPARAM(1018, NM_DBLCLK), 0);
        WaitFor([&] { return dlg.m_pOvrWnd->PresentedFrames() > 0; }, 10000);
        WaitFor([] { return false; }, playMs);
        const uint64_t frames = dlg.m_pOvrWnd->PresentedFrames();
        if (dlg.grab().save(picture)) {
            result = 0;
            std::printf("viewershot: %s playing, %llu frames shown, picture in %s\n",
                        qPrintable(dlg.m_strCurFile), static_cast<unsigned long long>(frames), qPrintable(picture));
        } else {
            std::fprintf(stderr, "viewershot: %s playing, %llu frames shown, the picture could not be saved to %s\n",
                         qPrintable(dlg.m_strCurFile), static_cast<unsigned long long>(frames), qPrintable(picture));
        }
        dlg.SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
        WaitFor([&] { return !dlg.IsModalRunning(); }, 6000);
        return 1;
    });
    dlg.DoModal();
    CDialog::SetModalHook(nullptr);
    theApp.m_pMainWnd = nullptr;
    return result;
}
