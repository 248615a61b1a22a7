#pragma once

// Set-up shared by the viewer's window tests: an offscreen application with
// settings and runtime folders of its own, a wait that serves the UI thread
// meanwhile, a window that records its messages, and the main window run in
// place of the user. Included by exactly one source file of each test program.

#include "sanitizer_defaults.h"
#include "afxwin.h"
#include "CRavelkinApp.h"
#include "CRavelkinDlg.h"
#include "QVRMME.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// Points Qt at the offscreen platform (or the one named) and at folders
// inside root, then makes the application (named `name`) the tests' windows
// live in.
inline QApplication* MakeOffscreenApp(const QTemporaryDir& root, char* name, const char* platform = "offscreen")
{
    qputenv("QT_QPA_PLATFORM", platform);
    qputenv("XDG_CONFIG_HOME", (root.path() + "/config").toUtf8());
    QDir().mkpath(root.path() + "/runtime");
    QFile::setPermissions(root.path() + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", (root.path() + "/runtime").toUtf8());
    // The viewer's GPS edition opens the map only on a machine that is
    // online; a test that wants the map says so itself.
    qputenv("DESKTOP_ONLINE", "0");
    // A map page that a test opens draws without tiles: nothing is fetched.
    qputenv("QUORVANE_TILE_URL", "");
    static int argc = 1;
    static char* argv[] = {name, nullptr};
    PrepareApplicationProcess();
    return new QApplication(argc, argv);
}

// The environment of a test program that plays recordings: UTC as the local
// zone, the null sound device and the offscreen application named `name`.
class PlayingEnvironment : public ::testing::Environment {
public:
    explicit PlayingEnvironment(const char* name) : m_name(name) {}
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        qputenv("QVRMME_AUDIO", "null");
        app = MakeOffscreenApp(root, m_name.data());
    }
    QTemporaryDir root;
    QApplication* app = nullptr;

private:
    std::string m_name;
};

// Serves the UI thread until done() holds; the guard only keeps a broken run
// from hanging.
inline bool WaitUntil(const std::function<bool()>& done, int guardMs = 90000)
{
    for (int waited = 0; waited < guardMs && !done(); waited += 5)
        PumpMessages(5);
    return done();
}

// A window that records the messages sent or posted to it.
class Recorder : public CWnd {
public:
    explicit Recorder(std::initializer_list<UINT> messages)
    {
        for (UINT m : messages)
            OnMessage(m, [this, m](WPARAM w, LPARAM l) {
                seen.push_back({m, w, l});
                return LRESULT(0);
            });
    }
    struct Message {
        UINT id;
        WPARAM w;
        LPARAM l;
        bool operator==(const Message&) const = default;
    };
    std::vector<Message> seen;
};

// Environment of a viewer program a test starts: the offscreen platform,
// runtime and configuration folders inside root, card as its removable drive.
inline QProcessEnvironment ProgramEnvironment(const std::string& root, const std::string& card)
{
    std::filesystem::create_directories(root + "/runtime");
    std::filesystem::permissions(root + "/runtime", std::filesystem::perms::owner_all);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(root + "/runtime"));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString(root + "/config"));
    environment.insert("DESKTOP_REMOVABLE_DRIVES", QString::fromStdString(card));
    return environment;
}

// A left click in the middle of widget.
inline void Click(QWidget* widget)
{
    const QPointF centre(widget->width() / 2.0, widget->height() / 2.0);
    QMouseEvent press(QEvent::MouseButtonPress, centre, widget->mapToGlobal(centre), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, centre, widget->mapToGlobal(centre), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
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

// Time of the frame the engine has on screen (its picture into *picture),
// 0 while it has none (a step back decodes from the key frame before it
// shows the frame) or no recording is open.
inline uint64_t ShownFrameTime(CRavelkinDlg& dlg, std::vector<uint8_t>* picture = nullptr)
{
    if (dlg.m_nURLHandle == 0 || dlg.m_URLInfo.streamCount == 0)
        return 0;
    std::vector<uint8_t> frame(640 * 480 * 3 / 2);
    uint64_t time = 0;
    const uint16_t video = dlg.m_URLInfo.pStream[0]->streamId;
    if (QVRMME_URLCaptureVideoFrame(static_cast<QVRMME_CTX*>(dlg.m_hMME), dlg.m_nURLHandle, video, frame.data(),
                                    uint32_t(frame.size()), &time) != 0)
        return 0;
    if (picture)
        *picture = frame;
    return time;
}
