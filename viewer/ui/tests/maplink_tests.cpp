// The viewer's link with the map program on a real X display with a window
// manager (Xvfb and openbox, started here): the map button brings the map
// program's window to the front over the viewer, the map window's unit
// button answers real clicks on its whole face, and the car position the
// viewer hands to the map is the same text in every locale.

#include "offscreen_app.h"
#include "COvrWnd.h"
#include "MapData.h"
#include "drive_speed.h"
#include "recording_page.h"
#include "test_drive.h"
#include "test_locales.h"
#include "window_link.h"
#include "x_display.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <qguiapplication_platform.h>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QWindow>

#include <map>
#include <memory>
#include <set>

#include <poll.h>
#include <xcb/xcb.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Texts as text in failure messages.
void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

// Runs a program to its end; its output, or a line saying why it failed.
QString Run(const QString& program, const QStringList& args, int* status = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(5000);
        return program + " did not end within 30 s";
    }
    if (status)
        *status = process.exitCode();
    return QString::fromLocal8Bit(process.readAll()).trimmed();
}

// A display of its own with openbox managing it, and the viewer's GPS
// edition in a program folder beside the map program. The map program runs
// offline (no page): what is tested here is its window.
class ScreenEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        error = display.Start();
        if (!error.isEmpty())
            return;

        qputenv("XDG_DATA_HOME", (dir.path() + "/data").toUtf8());
        qputenv("QVRMME_AUDIO", "null");
        // The test's own windows need no OpenGL. Without it the X server's
        // software driver is never loaded into this process: the driver
        // leaves an allocation behind when it is unloaded, which the leak
        // check at the end can then neither place nor pass over.
        qputenv("QT_XCB_GL_INTEGRATION", "none");
        // The map programs the viewer starts (detached) become children of
        // this process, so that the tests can read how they ended.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        program = dir.path() + "/program";
        QDir().mkpath(program + "/Data");
        QFile::copy(BIN_DIR "/strInfo_e.dat", program + "/strInfo_e.dat");
        QFile::link(BIN_DIR "/Tarvo", program + "/Tarvo");
        static char name[] = "maplink_tests";
        app = MakeOffscreenApp(dir, name, "xcb");
        QImage(4, 4, QImage::Format_RGB32).save(program + "/Data/car_location2.png");
        QDir::setCurrent(program);
        nLANGUAGE = 0;
        theApp.DetectSettings();
        theApp.LoadImages();
    }

    void TearDown() override
    {
        delete app;  // its display connection ends before the display does
        app = nullptr;
        display.Stop();
    }

    QString error;  // why there is no display with a window manager
    QTemporaryDir dir;
    XDisplay display;
    QString program;
    QApplication* app = nullptr;
};

auto* env = static_cast<ScreenEnvironment*>(::testing::AddGlobalTestEnvironment(new ScreenEnvironment));

// Serves the UI thread until done() holds or ms have passed by the clock
// (done() itself may take a while here: it looks at the screen).
bool WaitFor(const std::function<bool()>& done, int ms = 60000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms)
            return false;
        PumpMessages(20);
    }
    return true;
}

// What the screen shows in rect (screen coordinates).
QImage Screen(const QRect& rect)
{
    return QGuiApplication::primaryScreen()->grabWindow(0, rect.x(), rect.y(), rect.width(), rect.height()).toImage();
}

void SaveScreen(const QString& name)
{
    QDir().mkpath(BIN_DIR "/../test-output");
    EXPECT_TRUE(Screen(QGuiApplication::primaryScreen()->geometry()).save(BIN_DIR "/../test-output/" + name));
}

// What the screen shows in rect once it has settled: two looks 200 ms
// apart that agree (a window just shown may still be painting).
QImage SettledScreen(const QRect& rect)
{
    QImage last = Screen(rect);
    for (int look = 0; look < 100; ++look) {
        PumpMessages(200);
        QImage now = Screen(rect);
        if (now == last)
            return now;
        last = now;
    }
    return last;
}

// A click of the user's mouse at a point of the screen. The pointer is
// moved there first unless it is there already (xdotool's wait for the
// pointer's move would then wait for a move that never comes).
void ClickAt(QPoint at)
{
    std::map<QString, int> pointer;
    for (const QString& line : Run("xdotool", {"getmouselocation", "--shell"}).split('\n'))
        pointer[line.section('=', 0, 0)] = line.section('=', 1).toInt();
    QStringList args{"click", "1"};
    if (QPoint(pointer["X"], pointer["Y"]) != at)
        args = QStringList{"mousemove", "--sync", QString::number(at.x()), QString::number(at.y())} + args;
    int status = -1;
    const QString output = Run("xdotool", args, &status);
    ASSERT_EQ(status, 0) << output.toStdString();
}

QString ActiveWindowName()
{
    return Run("xdotool", {"getactivewindow", "getwindowname"});
}

// The visible top-level window titled name; 0 when there is none.
qulonglong VisibleWindow(const QString& name)
{
    return Run("xdotool", {"search", "--onlyvisible", "--name", "^" + QRegularExpression::escape(name) + "$"})
        .section('\n', 0, 0)
        .toULongLong();
}

// The window manager's close of a window, as a task bar asks for it
// (_NET_CLOSE_WINDOW to the root window): openbox asks the window's program
// to close it, as it does for Alt+F4, whichever window has the focus.
void CloseByWindowManager(qulonglong window)
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    ASSERT_NE(x11, nullptr);
    xcb_connection_t* connection = x11->connection();
    const char name[] = "_NET_CLOSE_WINDOW";
    const std::unique_ptr<xcb_intern_atom_reply_t, void (*)(void*)> atom(
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, sizeof name - 1, name), nullptr), &free);
    ASSERT_TRUE(atom);
    xcb_client_message_event_t close{};
    close.response_type = XCB_CLIENT_MESSAGE;
    close.format = 32;
    close.window = xcb_window_t(window);
    close.type = atom->atom;
    close.data.data32[0] = XCB_CURRENT_TIME;
    close.data.data32[1] = 2;  // asked by a pager or task bar
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&close));
    xcb_flush(connection);
}

// Where the X server has a window, in screen coordinates.
QRect WindowGeometry(qulonglong window)
{
    std::map<QString, int> values;
    for (const QString& line : Run("xdotool", {"getwindowgeometry", "--shell", QString::number(window)}).split('\n'))
        values[line.section('=', 0, 0)] = line.section('=', 1).toInt();
    return QRect(values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]);
}

// Waits at most ms for the process to end (ended and not yet reaped counts
// as ended); true when it has.
bool WaitForProcessEnd(pid_t pid, qint64 ms)
{
    const int fd = int(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return errno == ESRCH;
    pollfd ready{fd, POLLIN, 0};
    const bool ended = poll(&ready, 1, int(std::max<qint64>(0, ms))) == 1;
    close(fd);
    return ended;
}

// Waits at most ms for a child of this process to end and reaps it: its
// exit status, or -1 when it has not ended or was ended by a signal.
int ExitStatusOf(pid_t pid, qint64 ms)
{
    int status = 0;
    if (!WaitForProcessEnd(pid, ms) || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

}  // namespace

// The viewer covers the map window; the map button brings it back in front
// and gives it the focus. A click anywhere on the map window's unit button
// switches the unit shown beside it.
TEST(MapLinkOnScreen, MapButtonBringsTheCoveredMapWindowToTheFront)
{
    for (const char* key : {"X", "Y"})
        mapdata::SavePosData("100", "DBWINDOWPOS", key);
    mapdata::SavePosData("640", "DBWINDOWPOS", "CX");
    mapdata::SavePosData("480", "DBWINDOWPOS", "CY");
    ASSERT_TRUE(env->error.isEmpty()) << env->error.toStdString();
    RunMainWindow([&](CRavelkinDlg& dlg) {
        ASSERT_TRUE(WaitFor([&] { return dlg.windowHandle()->isExposed(); }));
        dlg.move(0, 0);
        ASSERT_TRUE(WaitFor([&] { return dlg.pos() == QPoint(0, 0); }, 20000))
            << dlg.pos().x() << "," << dlg.pos().y();
        dlg.m_bOnline = TRUE;  // the map program itself runs offline
        QWidget* mapButton = dlg.GetDlgItem(1056);
        ASSERT_TRUE(mapButton && mapButton->isVisible());
        const QPoint button = mapButton->mapToGlobal(mapButton->rect().center());
        // Inside the map window's place and over the viewer.
        const QRect overlap(300, 300, 200, 100);
        const QImage viewerFace = Screen(overlap);

        // One press starts the map program and shows its window.
        ClickAt(button);
        ASSERT_TRUE(WaitFor([&] { return SettledScreen(overlap) != viewerFace; }));
        const QImage mapFace = SettledScreen(overlap);
        EXPECT_TRUE(WaitFor([] { return ActiveWindowName() == mapdata::kMapTitle; }, 20000));
        SaveScreen("maplink_map_shown.png");

        // The user brings the viewer forward: it covers the map window.
        ClickAt(dlg.mapToGlobal(QPoint(1000, 20)));
        ASSERT_TRUE(WaitFor([&] { return SettledScreen(overlap) == viewerFace; }));
        EXPECT_TRUE(WaitFor([] { return ActiveWindowName() == "Quorvane"; }, 20000));
        SaveScreen("maplink_viewer_in_front.png");
        ClickAt(button);
        const bool mapInFront = WaitFor([&] { return SettledScreen(overlap) == mapFace; });
        SaveScreen("maplink_map_in_front.png");
        ASSERT_TRUE(mapInFront);
        EXPECT_TRUE(WaitFor([] { return ActiveWindowName() == mapdata::kMapTitle; }, 20000));

        // The unit button (97, 51, 15 x 14 in the map window at 100, 100)
        // lies partly under the unit text; each click on its face, at the
        // corners and the middle, switches the unit shown.
        const QRect unitText(100 + 94, 100 + 40, 30, 20);
        const QImage first = Screen(unitText);
        const QPoint face[] = {{97, 51}, {111, 51}, {104, 57}, {97, 64}, {111, 64}};
        for (size_t i = 0; i < std::size(face); ++i) {
            const QImage before = Screen(unitText);
            ClickAt(QPoint(100, 100) + face[i]);
            EXPECT_TRUE(WaitFor([&] { return Screen(unitText) != before; }, 10000)) << i;
            EXPECT_EQ(Screen(unitText) == first, i % 2 == 1) << i;
        }
        SaveScreen("maplink_unit_switched.png");

        // Once the map program has ended, one press starts and shows it again.
        dlg.KillTarvo();
        ASSERT_TRUE(WaitFor([] { return !desktop::FindWindowByTitle(mapdata::kMapTitle); }));
        ASSERT_TRUE(WaitFor([&] { return SettledScreen(overlap) == viewerFace; }));
        ClickAt(button);
        EXPECT_TRUE(WaitFor([&] { return SettledScreen(overlap) != viewerFace; }));
        SaveScreen("maplink_map_shown_again.png");

        dlg.KillTarvo();
        EXPECT_TRUE(WaitFor([] { return !desktop::FindWindowByTitle(mapdata::kMapTitle); }));
        dlg.SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
        EXPECT_TRUE(WaitFor([&] { return !dlg.IsModalRunning(); }, 10000));
    });
}

// A fresh account's runtime folder is made on first use: XDG_RUNTIME_DIR
// names a folder whose parent does not exist when the viewer starts, and
// the folder is there by the time the viewer starts the map program. The
// map program meets the viewer in the folder the viewer chose at its start:
// it listens there, and the map press shows its window.
TEST(MapLinkOnScreen, TheMapProgramMeetsTheViewerWhereTheViewerChose)
{
    ASSERT_TRUE(env->error.isEmpty()) << env->error.toStdString();
    const QString chosen = desktop::WindowEndpointPath(mapdata::kMapTitle);  // the viewer's choice, at its start
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    const QString fresh = env->dir.path() + "/fresh-account/run";
    ASSERT_FALSE(QFileInfo::exists(QFileInfo(fresh).path()));
    qputenv("XDG_RUNTIME_DIR", fresh.toUtf8());
    RunMainWindow([&](CRavelkinDlg& dlg) {
        ASSERT_TRUE(WaitFor([&] { return dlg.windowHandle()->isExposed(); }));
        QDir().mkpath(fresh);
        QFile::setPermissions(fresh, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        dlg.m_bOnline = TRUE;  // the map program itself runs offline
        dlg.OnButtonTarvo();
        EXPECT_TRUE(WaitFor([] { return VisibleWindow(mapdata::kMapTitle) != 0; }));
        EXPECT_TRUE(QFileInfo::exists(chosen));
        EXPECT_FALSE(QFileInfo::exists(fresh + "/quorvane-link/" + mapdata::kMapTitle));
        SaveScreen("maplink_fresh_account_map_shown.png");
        dlg.KillTarvo();
        EXPECT_TRUE(WaitFor([] { return !desktop::FindWindowByTitle(mapdata::kMapTitle); }));
        dlg.SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
        EXPECT_TRUE(WaitFor([&] { return !dlg.IsModalRunning(); }, 10000));
    });
    qputenv("XDG_RUNTIME_DIR", runtime);
}

// The main window keeps the size it is designed for: the window manager is
// told that it is neither to be resized nor maximised, and neither a
// maximise nor a resize asked of it changes it, while the same asked of an
// ordinary window does.
TEST(MapLinkOnScreen, TheMainWindowKeepsItsDesignedSize)
{
    ASSERT_TRUE(env->error.isEmpty()) << env->error.toStdString();
    RunMainWindow([&](CRavelkinDlg& dlg) {
        ASSERT_TRUE(WaitFor([&] { return dlg.windowHandle()->isExposed(); }));
        const qulonglong window = dlg.winId();
        const QString hints = ::Run("xprop", {"-id", QString::number(window), "WM_NORMAL_HINTS"});
        EXPECT_TRUE(hints.contains("minimum size: 1026 by 770")) << hints.toStdString();
        EXPECT_TRUE(hints.contains("maximum size: 1026 by 770")) << hints.toStdString();

        // Each request to the main window is followed by one to an ordinary
        // window; once the window manager has served that one, it has
        // served the first.
        QWidget ordinary;
        ordinary.setWindowTitle("ordinary");
        ordinary.resize(300, 200);
        ordinary.show();
        ASSERT_TRUE(WaitFor([&] { return ordinary.windowHandle()->isExposed(); }));
        ::Run("xdotool", {"windowsize", QString::number(window), "600", "400"});
        ::Run("xdotool", {"windowsize", QString::number(ordinary.winId()), "400", "300"});
        ASSERT_TRUE(WaitFor([&] { return WindowGeometry(ordinary.winId()).size() == QSize(400, 300); }, 20000));
        EXPECT_EQ(WindowGeometry(window).size(), QSize(1026, 770));
        dlg.showMaximized();
        ordinary.showMaximized();
        ASSERT_TRUE(WaitFor([&] { return WindowGeometry(ordinary.winId()).width() > 1026; }, 20000));
        EXPECT_EQ(WindowGeometry(window).size(), QSize(1026, 770));
        ASSERT_TRUE(WaitFor([&] { return dlg.size() == QSize(1026, 770); }, 20000));
        ordinary.hide();
        WaitFor([] { return VisibleWindow("ordinary") == 0; });
        SettledScreen(QGuiApplication::primaryScreen()->geometry());
        SaveScreen("maplink_main_window_kept_its_size.png");
        dlg.SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
        EXPECT_TRUE(WaitFor([&] { return !dlg.IsModalRunning(); }, 10000));
    });
}

// A program folder of the viewer's GPS edition (with the map program
// beside it) named name, and the environment it runs in online with the
// removable drives given. Like this process, the programs run without
// OpenGL (their pages drawn by Qt Quick's software renderer): the X
// server's software driver, unloaded before the leak check at exit, leaves
// an allocation the check can neither place nor pass over, so without it
// their exit status tells a leak of their own.
QString OnlineProgramFolder(const QString& name, const QString& drives, QProcessEnvironment* environment)
{
    const QString folder = env->dir.path() + "/" + name;
    QDir().mkpath(folder + "/Data");
    for (const QString& entry : QDir(BIN_DIR "/Data").entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
        QFile::link(BIN_DIR "/Data/" + entry, folder + "/Data/" + entry);
    QFile::copy(env->program + "/Data/car_location2.png", folder + "/Data/car_location2.png");
    QFile::copy(BIN_DIR "/strInfo_e.dat", folder + "/strInfo_e.dat");
    for (const QString program : {"Quorvane", "Tarvo"})
        QFile::link(BIN_DIR "/" + program, folder + "/" + program);
    *environment = QProcessEnvironment::systemEnvironment();
    environment->insert("QT_QUICK_BACKEND", "software");
    environment->insert("DESKTOP_ONLINE", "1");
    environment->insert("DESKTOP_REMOVABLE_DRIVES", drives);
    return folder;
}

// Starts the viewer of the program folder. Its window once it is on the
// screen and the map program it starts (hidden) can be reached; 0 when
// either does not come.
qulonglong StartViewer(QProcess& viewer, const QString& folder, const QProcessEnvironment& environment)
{
    viewer.setProcessEnvironment(environment);
    viewer.setWorkingDirectory(folder);
    viewer.setProcessChannelMode(QProcess::ForwardedChannels);
    viewer.start(folder + "/Quorvane", {});
    // The window appears once its start, which starts the map program
    // hidden, is over (a map program slow to start is not waited for).
    qulonglong window = 0;
    if (!viewer.waitForStarted() || !WaitFor([&] { return (window = VisibleWindow(mapdata::kViewerTitle)) != 0; }) ||
        !WaitFor([] { return desktop::FindWindowByTitle(mapdata::kMapTitle); }))
        return 0;
    return window;
}

// The programs as the user runs them: the viewer's GPS edition, online,
// with its map window shown by one press of the map button. The map
// program ends with the viewer: when the viewer is asked to end (SIGTERM)
// both have closed within 5 s and leave no endpoint behind; when the viewer
// is killed (SIGKILL) the map program has closed within 10 s. Their
// processes then end with status 0 (the map program, and the viewer asked
// to end): in a sanitizer build only after the runtime's exit work
// (freeing, the leak check of the whole heap), which on a loaded machine
// takes longer than the programs' own close, so the processes' end has a
// bound of its own.
TEST(MapLinkPrograms, TheMapProgramEndsWithTheViewer)
{
    ASSERT_TRUE(env->error.isEmpty()) << env->error.toStdString();
    QProcessEnvironment environment;
    const QString folder = OnlineProgramFolder("online", env->dir.path() + "/online/no-card", &environment);
    const QString viewerEndpoint = desktop::WindowEndpointPath(mapdata::kViewerTitle);
    const QString mapEndpoint = desktop::WindowEndpointPath(mapdata::kMapTitle);

    for (int signal : {SIGTERM, SIGKILL}) {
        const char* name = signal == SIGTERM ? "SIGTERM" : "SIGKILL";
        SCOPED_TRACE(name);
        QProcess viewer;
        const qulonglong viewerWindow = StartViewer(viewer, folder, environment);
        ASSERT_NE(viewerWindow, 0u);
        EXPECT_EQ(VisibleWindow(mapdata::kMapTitle), 0u);
        ClickAt(WindowGeometry(viewerWindow).topLeft() + QPoint(880, 53));
        qulonglong mapWindow = 0;
        ASSERT_TRUE(WaitFor([&] { return (mapWindow = VisibleWindow(mapdata::kMapTitle)) != 0; }));
        // Placed where the viewer puts it, in front.
        EXPECT_TRUE(WaitFor([&] { return WindowGeometry(mapWindow).width() >= 320; }));
        EXPECT_TRUE(WaitFor([] { return ActiveWindowName() == mapdata::kMapTitle; }, 20000));
        SettledScreen(WindowGeometry(mapWindow));
        const pid_t mapProgram = ::Run("xdotool", {"getwindowpid", QString::number(mapWindow)}).toInt();
        ASSERT_GT(mapProgram, 0);
        SaveScreen(QString("maplink_programs_before_%1.png").arg(name));

        QElapsedTimer sinceKill;
        sinceKill.start();
        ASSERT_EQ(kill(pid_t(viewer.processId()), signal), 0);
        const qint64 limit = qint64((signal == SIGTERM ? 5000 : 10000) * kDriveSlowdown);
        EXPECT_TRUE(WaitFor([&] {
            return !QFileInfo::exists(mapEndpoint) && (signal == SIGKILL || !QFileInfo::exists(viewerEndpoint));
        }, int(limit))) << "the programs have not closed " << sinceKill.elapsed() << " ms after " << name;
        constexpr int kExitMs = 180000;
        EXPECT_TRUE(viewer.state() == QProcess::NotRunning || viewer.waitForFinished(kExitMs));
        EXPECT_EQ(ExitStatusOf(mapProgram, kExitMs), 0)
            << "the map program still runs or failed " << sinceKill.elapsed() << " ms after " << name;
        RecordProperty(std::string("end_after_") + name + "_ms", int(sinceKill.elapsed()));
        if (signal == SIGTERM) {
            EXPECT_EQ(viewer.exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(viewer.exitCode(), 0);
        }
        SaveScreen(QString("maplink_programs_after_%1.png").arg(name));
        if (viewer.state() != QProcess::NotRunning) {
            viewer.kill();
            viewer.waitForFinished();
        }
        if (!WaitForProcessEnd(mapProgram, 0))
            kill(mapProgram, SIGKILL);
    }
}

// The map program's page calls in the page log since a moment (ms since
// 1970): the programs' ids of the "move" calls, and all its calls as text.
struct PageCalls {
    std::set<qint64> movers;
    QStringList lines;
};

PageCalls MapPageCallsSince(const QString& log, qint64 since)
{
    PageCalls calls;
    QFile file(log);
    if (!file.open(QIODevice::ReadOnly))
        return calls;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 4 || fields[0].toLongLong() < since || fields[2] != "googlemap2_e.html")
            continue;
        calls.lines << QString::fromUtf8(line);
        if (fields[3].startsWith("move"))
            calls.movers.insert(fields[1].toLongLong());
    }
    return calls;
}

// The map program ended by the window manager's close, killed (SIGKILL),
// and its window destroyed by another X client (as some task bars and
// session tools do; the program then ends by itself), each time at once
// followed by one press of the viewer's map button: that one press starts
// it again, and its page holds the track, as the page's calls show. The
// viewer lists the drive the recorder made; the map draws the recordings
// the list announces. On a machine at rest the track is there within 5 s of
// the press (the time is kept as the test's property press_to_track_ms_...);
// the wait allows for a loaded machine, on which the new program starts
// slower.
TEST(MapLinkPrograms, OnePressAfterTheMapProgramEndedDrawsItsTrackAgain)
{
    ASSERT_TRUE(env->error.isEmpty()) << env->error.toStdString();
    QProcessEnvironment environment;
    const QString folder = OnlineProgramFolder("restart", TEST_DRIVE_DIR "/mnt/mmc", &environment);
    const QString log = env->dir.path() + "/page-calls.log";
    environment.insert("DESKTOP_PAGE_LOG", log);
    QProcess viewer;
    const qulonglong viewerWindow = StartViewer(viewer, folder, environment);
    ASSERT_NE(viewerWindow, 0u);
    const QPoint button = WindowGeometry(viewerWindow).topLeft() + QPoint(880, 53);

    // The map program the viewer started is shown and draws the list's
    // recordings, once the list holds them (pressed again until it does).
    qint64 pressed = 0;
    ASSERT_TRUE(WaitFor([&] {
        pressed = QDateTime::currentMSecsSinceEpoch();
        ClickAt(button);
        return WaitFor([&] { return !MapPageCallsSince(log, pressed).movers.empty(); }, 10000);
    })) << MapPageCallsSince(log, 0).lines.join("\n").toStdString();
    qulonglong mapWindow = 0;
    ASSERT_TRUE(WaitFor([&] { return (mapWindow = VisibleWindow(mapdata::kMapTitle)) != 0; }));

    for (const std::string how : {"closed by the window manager", "killed", "destroyed by another X client"}) {
        SCOPED_TRACE(how);
        const pid_t ended = ::Run("xdotool", {"getwindowpid", QString::number(mapWindow)}).toInt();
        ASSERT_GT(ended, 0);
        if (how == "killed") {
            ASSERT_EQ(kill(ended, SIGKILL), 0);
        } else if (how == "closed by the window manager") {
            CloseByWindowManager(mapWindow);
        } else {
            int status = -1;
            const QString output = ::Run("xdotool", {"windowclose", QString::number(mapWindow)}, &status);
            ASSERT_EQ(status, 0) << output.toStdString();
        }
        ASSERT_TRUE(WaitFor([] { return VisibleWindow(mapdata::kMapTitle) == 0; }));
        ASSERT_TRUE(WaitFor([] { return !desktop::FindWindowByTitle(mapdata::kMapTitle); }));
        SaveScreen(QString("maplink_restart_%1_ended.png").arg(how.c_str()).replace(' ', '_'));

        pressed = QDateTime::currentMSecsSinceEpoch();
        ClickAt(button);
        const bool drawn = WaitFor([&] {
            const std::set<qint64> movers = MapPageCallsSince(log, pressed).movers;
            return !movers.empty() && !movers.count(ended);
        });
        const qint64 took = QDateTime::currentMSecsSinceEpoch() - pressed;
        RecordProperty("press_to_track_ms_" + how.substr(0, how.find(' ')), int(took));
        EXPECT_TRUE(drawn) << "no track on the page " << took << " ms after the press; its calls:\n"
                           << MapPageCallsSince(log, pressed).lines.join("\n").toStdString();
        // On the screen: the map window with the tracks in their green.
        ASSERT_TRUE(WaitFor([&] { return (mapWindow = VisibleWindow(mapdata::kMapTitle)) != 0; }));
        EXPECT_TRUE(WaitFor([&] {
            const QImage face = SettledScreen(WindowGeometry(mapWindow)).convertToFormat(QImage::Format_RGB32);
            for (int y = 0; y < face.height(); ++y)
                for (int x = 0; x < face.width(); ++x) {
                    const QRgb pixel = face.pixel(x, y);
                    if (qGreen(pixel) > 200 && qRed(pixel) < 100 && qBlue(pixel) < 100)
                        return true;
                }
            return false;
        }));
        SaveScreen(QString("maplink_restart_%1_drawn.png").arg(how.c_str()).replace(' ', '_'));
        if (how == "killed")
            EXPECT_TRUE(WaitForProcessEnd(ended, 10000 * kDriveSlowdown));
        else
            EXPECT_EQ(ExitStatusOf(ended, 10000 * kDriveSlowdown), 0);
    }
    ASSERT_EQ(kill(pid_t(viewer.processId()), SIGTERM), 0);
    EXPECT_TRUE(viewer.waitForFinished(int(10000 * kDriveSlowdown)));
    EXPECT_EQ(viewer.exitCode(), 0);
    EXPECT_TRUE(WaitFor([] { return !desktop::FindWindowByTitle(mapdata::kMapTitle); }));
    if (viewer.state() != QProcess::NotRunning) {
        viewer.kill();
        viewer.waitForFinished();
    }
}

// The car position the viewer hands to the map program while it plays a
// recording of the recorder's own drive: the same texts in the exchange file and
// the same page calls in every locale, each the position of its fix.
TEST(MapLinkTexts, CarPositionIsTheSameTextInEveryLocale)
{
    ASSERT_TRUE(env->error.isEmpty()) << env->error.toStdString();
    const QString folder = TestDriveFolder();
    const QStringList names = TestDriveRecordings();
    const qsizetype fullest = FullestAfterTheFirst(folder, names);
    ASSERT_GE(fullest, 1) << "no drive in " << folder.toStdString() << ": CTest's test make_test_drive makes it";
    const QString recording = folder + "/" + names[fullest];
    const time_t start = QDateTime::fromString(names[fullest].left(15), "yyyyMMdd_HHmmss").toSecsSinceEpoch();

    // The latitude of the fix of each of the first 15 seconds (or of each
    // second of a shorter recording), read here from the side file.
    std::map<long long, QString> latitudeAt;
    QFile gps(QString(recording).replace(".qvr", ".gps"));
    ASSERT_TRUE(gps.open(QIODevice::ReadOnly));
    for (QByteArray line; latitudeAt.size() < 15 && !(line = gps.readLine()).isEmpty();)
        if (line.mid(15, 6) == "$GPGGA") {
            const QList<QByteArray> f = line.split(',');
            latitudeAt[line.mid(1, 13).toLongLong() / 1000 - start] =
                QString::asprintf("%f", f[2].left(2).toDouble() + f[2].mid(2).toDouble() / 60);
        }
    ASSERT_FALSE(latitudeAt.empty());

    QStringList callsInC, writtenInC;
    for (const char* locale : kTestLocales) {
        SCOPED_TRACE(locale);
        RecordingPage page;
        QStringList written;
        {
            const LocaleScope scope(locale);
            if (!scope.ok())
                continue;
            CRavelkinDlg dlg;
            dlg.InitialBitmapButton4();
            dlg.m_dcBack = QPixmap(1024, 768);
            dlg.m_bOnline = 1;
            dlg.m_bAbsTime = 0;
            dlg.m_pOvrWnd->m_tStart = start;
            dlg.m_WebPage.SetDocument(&page);
            dlg.GetGPS(recording);
            for (const auto& [second, latitude] : latitudeAt) {
                dlg.CallGPSFunction2(int(second) * 1000 + 500);
                EXPECT_EQ(mapdata::Load("CarPos_S", "S1"), latitude) << second;
                QStringList values;
                for (const char* key : {"S1", "S2", "Speed", "Tx1", "Tx2", "Tx3", "Tx4", "Tx5", "Tx6"})
                    values << mapdata::Load("CarPos_S", key);
                written << values.join(" ");
            }
        }
        EXPECT_EQ(page.calls.size(), qsizetype(latitudeAt.size()));
        if (callsInC.isEmpty()) {
            callsInC = page.calls;
            writtenInC = written;
            EXPECT_EQ(written.front().section(' ', 2, 2), "050");  // km/h
        } else {
            EXPECT_EQ(page.calls, callsInC);
            EXPECT_EQ(written, writtenInC);
        }
    }
}
