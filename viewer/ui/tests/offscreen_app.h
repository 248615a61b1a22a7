#pragma once

// Set-up shared by the viewer's window tests: an offscreen application with
// settings and runtime folders of its own, a wait that serves the UI thread
// meanwhile, and the main window run with a test in place of the user.

#include "afxwin.h"
#include "CRavelkinApp.h"
#include "CRavelkinDlg.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <functional>

// Points Qt at the offscreen platform and at folders inside root, then makes
// the application (named `name`) the tests' windows live in.
inline QApplication* MakeOffscreenApp(const QTemporaryDir& root, char* name)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("XDG_CONFIG_HOME", (root.path() + "/config").toUtf8());
    QDir().mkpath(root.path() + "/runtime");
    QFile::setPermissions(root.path() + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", (root.path() + "/runtime").toUtf8());
    static int argc = 1;
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
}

// Serves the UI thread until done() holds; the guard only keeps a broken run
// from hanging.
inline bool WaitUntil(const std::function<bool()>& done, int guardMs = 90000)
{
    for (int waited = 0; waited < guardMs && !done(); waited += 5)
        PumpMessages(5);
    return done();
}

// Runs the main window modally; body drives it in place of the user. Other
// modal dialogs opened meanwhile go to `nested`, which answers them.
inline void RunMainWindow(const std::function<void(CRavelkinDlg&)>& body,
                          const std::function<int(CDialog&)>& nested = [](CDialog&) { return IDOK; })
{
    CRavelkinDlg dlg;
    theApp.m_pMainWnd = &dlg;
    CDialog::SetModalHook([&](CDialog& d) {
        if (&d != &dlg)
            return nested(d);
        dlg.show();
        body(dlg);
        return 1;
    });
    dlg.DoModal();
    CDialog::SetModalHook(nullptr);
    theApp.m_pMainWnd = nullptr;
}
