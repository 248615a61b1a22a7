/*
 * Exercises the window layer, the settings stores, the platform helpers and the window links
 * against real files, sockets and threads. A global environment first points the configuration and
 * runtime folders into one temporary folder and creates the application object that the widget
 * tests need. Test bodies run on the UI thread, so whatever arrives through the event loop is
 * awaited with WaitUntil, which pumps messages. Hooks, environment variables and the current
 * directory belong to the whole process, so a change made by one test can reach the next.
 */
#include "afxwin.h"
#include "platform.h"
#include "profile.h"
#include "registry.h"
#include "window_link.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocalSocket>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <memory>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <thread>

// The font library keeps its configuration caches until the process ends;
// they are not leaks of ours.
extern "C" const char* __lsan_default_suppressions()
{
    // The leak detector calls this function by name. A program can hold one definition only, so
    // sanitizer_defaults.h, which defines it too, cannot be included here.
    return "leak:libfontconfig.so\n";
}

namespace {

// One offscreen application with private configuration and runtime folders.
class DesktopEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The variables have to be set before the application object exists, because Qt picks its
        // platform plugin while constructing it. The runtime folder is also fixed at its first
        // use, so a later change would have no effect.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("XDG_CONFIG_HOME", (dir.path() + "/config").toUtf8());
        qputenv("XDG_RUNTIME_DIR", (dir.path()).toUtf8());
        // QApplication keeps a reference to argc and uses argv for as long as it lives, so both
        // must outlast SetUp.
        static int argc = 1;
        static char name[] = "desktop_tests";
        static char* argv[] = {name, nullptr};
        app = new QApplication(argc, argv);
    }
    QTemporaryDir dir;
    QApplication* app = nullptr;
};

// Registered during static initialisation, before the tests start. The test framework owns the
// object and deletes it; env is only a way for the tests to reach the temporary folder.
DesktopEnvironment* env = static_cast<DesktopEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new DesktopEnvironment));

// Pumps messages until done() is true, at most 5000 times. Running out is not reported here, so a
// caller has to check its condition again afterwards.
void WaitUntil(const std::function<bool()>& done)
{
    for (int i = 0; i < 5000 && !done(); ++i)  // guard only
        PumpMessages(2);
}

TEST(Messages, PostedFromWorkerThreadsRunOnTheUiThreadInOrder)
{
    CWnd wnd;
    std::vector<int> seen;
    bool allOnUiThread = true;
    // The handler touches seen and allOnUiThread without a lock. That holds only while it runs on
    // the thread that is pumping, which is the very thing checked.
    wnd.OnMessage(WM_USER + 52, [&](WPARAM w, LPARAM) {
        allOnUiThread &= QThread::currentThread() == wnd.thread();
        seen.push_back(int(w));
        return LRESULT(0);
    });
    std::thread worker([&] {
        for (int i = 0; i < 100; ++i)
            wnd.PostMessage(WM_USER + 52, WPARAM(i), 0);
    });
    // Joined before anything is pumped: a PostMessage that waited for its handler would hang here.
    // All 100 messages are therefore queued when WaitUntil starts.
    worker.join();
    WaitUntil([&] { return seen.size() == 100; });
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(seen[size_t(i)], i);
    EXPECT_TRUE(allOnUiThread);
    EXPECT_EQ(WM_USER + 52, 1076u);
}

TEST(Messages, SendFromWorkerWaitsForTheUiThreadAndCommandsReachTheirHandler)
{
    CWnd parent;
    CWnd* button = new CWnd(&parent);
    button->SetDlgCtrlID(1015);
    int clicks = 0;
    parent.OnCommand(1015, [&] { ++clicks; });
    button->NotifyParentClicked();
    // Identifier 1016 has no handler while 1015 has one, so clicks must stay at 1.
    parent.SendMessage(WM_COMMAND, MAKEWPARAM(1016, BN_CLICKED), 0);  // no handler: ignored
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(parent.GetDlgItem(1015), button);

    parent.OnMessage(WM_USER + 1, [&](WPARAM w, LPARAM l) { return LRESULT(w + WPARAM(l)); });
    std::atomic<LRESULT> answer{0};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        answer = parent.SendMessage(WM_USER + 1, 40, 2);
        done = true;
    });
    // Pump first, join afterwards. The worker is blocked in SendMessage until this thread runs the
    // handler, so joining first would leave each waiting for the other.
    WaitUntil([&] { return done.load(); });
    worker.join();
    // The handler adds its two parameters, 40 + 2, so 42 shows that both arrived and that the
    // result travelled back to the worker.
    EXPECT_EQ(answer.load(), 42);
}

TEST(Timers, FireByTheirOwnIdAndStopWhenKilled)
{
    CWnd wnd;
    std::vector<WPARAM> fired;
    wnd.OnMessage(WM_TIMER, [&](WPARAM id, LPARAM) {
        fired.push_back(id);
        if (id == 101)
            wnd.KillTimer(101);
        return LRESULT(0);
    });
    wnd.SetTimer(101, 5);
    // The long period keeps timer 44 from firing during the test. It is there to show that killing
    // 101 leaves other timers running.
    wnd.SetTimer(44, 100000);
    WaitUntil([&] { return !fired.empty(); });
    // Keeps pumping well past the 5 ms period: if KillTimer had not worked, further ticks would
    // make fired longer than one entry.
    PumpMessages(30);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0], 101u);
    EXPECT_TRUE(wnd.HasTimer(44));
    // The first call finds the timer and removes it; the second has nothing left to remove and
    // must say so.
    EXPECT_TRUE(wnd.KillTimer(44));
    EXPECT_FALSE(wnd.KillTimer(44));
}

// Ends itself from its first timer tick, telling whether it was shown; its
// set-up hides it when asked to.
class TimedDialog : public CDialog {
public:
    explicit TimedDialog(bool hideAtInit = false) : m_bHideAtInit(hideAtInit) {}
    BOOL OnInitDialog() override
    {
        // The handler is installed before the timer starts, so no tick can pass unhandled and
        // leave the modal loop without an end.
        OnMessage(WM_TIMER, [this](WPARAM, LPARAM) {
            // Sampled inside the tick, while the modal loop is still running, since the test can
            // look at the dialog only after DoModal has returned.
            shownInLoop = isVisible();
            EndDialog(7);
            return LRESULT(0);
        });
        SetTimer(1, 1);
        if (m_bHideAtInit)
            hide();
        return TRUE;
    }
    void OnDestroy() override { destroyed = true; }
    void showEvent(QShowEvent* e) override
    {
        // Set at any show event and never cleared, so even a brief appearance is caught.
        // shownInLoop, in contrast, holds the state at the last tick only.
        everShown = true;
        CDialog::showEvent(e);
    }
    bool destroyed = false;
    bool shownInLoop = false;
    bool everShown = false;

private:
    bool m_bHideAtInit;
};

TEST(Dialogs, ModalLoopEndsWithTheGivenResultAndHookAnswersInstead)
{
    TimedDialog dlg;
    EXPECT_EQ(dlg.DoModal(), 7);
    EXPECT_TRUE(dlg.destroyed);
    EXPECT_TRUE(dlg.shownInLoop);
    // Run again, it is shown again.
    dlg.shownInLoop = false;
    EXPECT_EQ(dlg.DoModal(), 7);
    EXPECT_TRUE(dlg.shownInLoop);

    // A dialog its set-up hid runs its loop without ever being shown.
    TimedDialog hidden(true);
    // The result 7 comes from the timer handler, so it proves that the loop ran even though the
    // dialog stayed hidden.
    EXPECT_EQ(hidden.DoModal(), 7);
    EXPECT_FALSE(hidden.everShown);

    // The hook's 3 differs from the 7 the dialog would give itself, so the result shows which of
    // the two answered. The hook is shared by all dialogs and has to be cleared, or later ones
    // would get 3 as well.
    CDialog::SetModalHook([](CDialog&) { return 3; });
    TimedDialog answered;
    EXPECT_EQ(answered.DoModal(), 3);
    CDialog::SetModalHook(nullptr);

    // Answers IDOK for this exact text only, so the result also shows that the message reached the
    // hook unchanged.
    SetMessageBoxHook([](const QString& text) { return text == "Open fail" ? IDOK : IDCANCEL; });
    EXPECT_EQ(AfxMessageBox("Open fail"), IDOK);
    SetMessageBoxHook(nullptr);
}

// Delivers the key straight to the widget, before sendEvent returns, so a test can check the
// effect without pumping. Only the press is sent, no release.
void PressKey(QWidget* target, int key, const QString& text = {})
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(target, &press);
}

TEST(Controls, EditGivesTypedTextAndComboReportsOnlyUserChoices)
{
    CWnd parent;
    auto* edit = new CEdit(&parent, 1200);
    edit->SetWindowText("ab");
    auto* line = edit->findChild<QLineEdit*>();
    ASSERT_NE(line, nullptr);
    // Moves the cursor to the end without selecting, so that a typed "c" turns "ab" into "abc" and
    // replaces nothing.
    line->end(false);
    PressKey(line, Qt::Key_C, "c");
    EXPECT_EQ(edit->GetWindowText(), "ab") << "read-only until asked";
    edit->SetReadOnly(FALSE);
    PressKey(line, Qt::Key_C, "c");
    EXPECT_EQ(edit->GetWindowText(), "abc");

    auto* combo = new CComboBox(&parent, 1201);
    for (const char* text : {"1", "2", "3"})
        combo->AddString(text);
    int changes = 0;
    parent.OnCommand(1201, CBN_SELCHANGE, [&] { ++changes; });
    // -1 clears the selection, and GetCurSel then answers CB_ERR. Index 5 is beyond the three
    // entries 0 to 2 and is refused.
    EXPECT_EQ(combo->SetCurSel(-1), -1);
    EXPECT_EQ(combo->GetCurSel(), CB_ERR);
    EXPECT_EQ(combo->SetCurSel(5), CB_ERR);
    EXPECT_EQ(combo->SetCurSel(1), 1);
    EXPECT_EQ(changes, 0) << "a choice made by the program is not reported";
    // The key moves the selection from index 1 to 2, whose text is "3". It takes the path of a
    // user's choice, so exactly one change is reported.
    PressKey(combo->Control(), Qt::Key_Down);
    EXPECT_EQ(combo->GetCurSel(), 2);
    EXPECT_EQ(combo->GetLBText(combo->GetCurSel()), "3");
    EXPECT_EQ(changes, 1);
}

TEST(Registry, TextAndTypedValuesRoundTripAndMissingValuesFail)
{
    const std::string key = "SOFTWARE\\DORQA\\RK\\CONFIG";
    uint32_t type = 0;
    std::vector<uint8_t> data;
    // Nothing has been stored yet, because the configuration folder is new for this run. The query
    // must fail for a missing value and not hand back an empty one.
    EXPECT_FALSE(desktop::RegQueryValue(key, "FileFolder", &type, &data));

    // The closing zero belongs to the data. The store drops it and the query adds it again, so the
    // five bytes must come back as five.
    std::vector<uint8_t> text{'/', 'm', 'n', 't', 0};
    ASSERT_TRUE(desktop::RegSetValue(key, "FileFolder", desktop::kRegSz, text));
    // Storing the same value over itself must succeed too, not just the first write that creates
    // the file.
    ASSERT_TRUE(desktop::RegSetValue(key, "FileFolder", desktop::kRegSz, text));
    ASSERT_TRUE(desktop::RegQueryValue(key, "FileFolder", &type, &data));
    EXPECT_EQ(type, desktop::kRegSz);
    EXPECT_EQ(data, text);

    // Holds zero bytes on purpose: a value treated as text would be cut after its first byte.
    std::vector<uint8_t> dword{1, 0, 0, 0};
    ASSERT_TRUE(desktop::RegSetValue(key, "VOL", desktop::kRegDword, dword));
    ASSERT_TRUE(desktop::RegQueryValue(key, "VOL", &type, &data));
    EXPECT_EQ(type, desktop::kRegDword);
    EXPECT_EQ(data, dword);

    // Reads the file itself, past the query function, to pin down where a key path lands and that
    // text stays readable in it. A round trip alone would pass with any layout.
    std::ifstream ini(env->dir.path().toStdString() + "/config/DORQA/RK.ini");
    std::string content((std::istreambuf_iterator<char>(ini)), {});
    EXPECT_NE(content.find("[CONFIG]"), std::string::npos);
    EXPECT_NE(content.find("FileFolder=/mnt"), std::string::npos);
}

TEST(Profile, ValuesAreFoundWithoutCaseAndConcurrentWritersKeepEveryValue)
{
    std::string path = env->dir.path().toStdString() + "/share/Quorvane/mapdata.ini";
    // Neither the file nor its folders exist yet, so the default must come back. The write that
    // follows has to create them.
    EXPECT_EQ(desktop::GetPrivateProfileString("CarPos_S", "S1", "none", path), "none");
    ASSERT_TRUE(desktop::WritePrivateProfileString("CarPos_S", "S1", "37.5", path));
    // Section and key differ from the first write in case only, so the existing line is replaced.
    // A second entry would leave "37.5" first in the file, and the read would return that.
    ASSERT_TRUE(desktop::WritePrivateProfileString("carpos_s", "s1", "37.6", path));
    EXPECT_EQ(desktop::GetPrivateProfileString("CARPOS_S", "S1", "", path), "37.6");

    std::vector<std::thread> writers;
    // Four threads make 20 writes each, 80 rewrites of one file. Each call opens the lock file
    // anew, so the lock excludes threads of one process from each other as well. A single update
    // based on old lines would lose a key.
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 20; ++i)
                desktop::WritePrivateProfileString("W" + std::to_string(w), "K" + std::to_string(i),
                                                   std::to_string(i), path);
        });
    for (auto& t : writers)
        t.join();
    for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(desktop::GetPrivateProfileString("W" + std::to_string(w), "K" + std::to_string(i), "", path),
                      std::to_string(i));
    // A value the threads never touched must have come through all their rewrites.
    EXPECT_EQ(desktop::GetPrivateProfileString("CarPos_S", "S1", "", path), "37.6");
}

TEST(Platform, PathsResolveWithoutCaseAndDrivesCanBeReplaced)
{
    std::string root = env->dir.path().toStdString() + "/card";
    std::filesystem::create_directories(root + "/Quorvane/Config");
    std::ofstream(root + "/Quorvane/Config/version.bin") << "3.010  3.010";
    // The request says "config" and the folder is "Config": the result carries the spelling found
    // on disk, which is what a case-sensitive file system needs to open it.
    EXPECT_EQ(desktop::ResolveNoCase(root, "Quorvane/config/version.bin"), root + "/Quorvane/Config/version.bin");
    // The first component matches, the second does not exist, and no partial path is returned.
    EXPECT_EQ(desktop::ResolveNoCase(root, "quorvane/record"), "");

    // Makes an ordinary folder count as a drive. The list is shared by the whole process, so it is
    // cleared again below, after which the folder must no longer count.
    desktop::SetRemovableDrivesForTest({root});
    EXPECT_TRUE(desktop::IsRemovableDrive(root));
    EXPECT_EQ(desktop::DriveRootOf(root + "/Quorvane/Config"), root);
    desktop::ClearRemovableDrivesForTest();
    EXPECT_FALSE(desktop::IsRemovableDrive(root));
}

TEST(Platform, ProgramFolderIsKeptWithItsFilesAndTakenFromTheExecutableOtherwise)
{
    const std::string executableFolder = desktop::ExecutableFolder();
    // Compared with the kernel's own link to the running program. The checks below rely on this
    // folder, so the test stops here if it is wrong.
    ASSERT_EQ(executableFolder, std::filesystem::canonical("/proc/self/exe").parent_path().string());
    const std::string kept = env->dir.path().toStdString() + "/program";
    const std::string other = env->dir.path().toStdString() + "/elsewhere";
    std::filesystem::create_directories(kept);
    std::filesystem::create_directories(other);
    // Matches the second mark only, and only without regard to case, so one file out of the list
    // is enough to keep the folder.
    std::ofstream(kept + "/STRINFO_E.DAT") << "[string]\r\n";
    const std::vector<std::string> marks = {"strInfo.dat", "strInfo_e.dat"};

    std::filesystem::current_path(kept);
    EXPECT_EQ(desktop::EnterProgramFolder(marks), kept);
    EXPECT_EQ(std::filesystem::current_path(), kept);
    // This folder is empty, so no mark is found and the executable's folder must take over.
    std::filesystem::current_path(other);
    EXPECT_EQ(desktop::EnterProgramFolder(marks), executableFolder);
    EXPECT_EQ(std::filesystem::current_path(), executableFolder);

    // The application object takes the same rule from the files it names;
    // one that names none keeps whatever directory it was started in.
    struct App : CWinApp {
        std::vector<std::string> ProgramFolderFiles() const override { return {"strinfo_e.dat"}; }
    } app;
    std::filesystem::current_path(other);
    app.EnterProgramFolder();
    EXPECT_EQ(std::filesystem::current_path(), executableFolder);
    // The call above moved the process to the executable's folder, so the start folder has to be
    // set again before the plain application is tried.
    std::filesystem::current_path(other);
    CWinApp plain;
    plain.EnterProgramFolder();
    EXPECT_EQ(std::filesystem::current_path(), other);
}

TEST(Platform, UserLanguageFollowsTheFirstLocaleVariableSet)
{
    // The three variables in their order of precedence, then the language expected. A null pointer
    // means unset, which is kept apart from an empty string.
    struct Case {
        const char* all;
        const char* messages;
        const char* lang;
        const char* language;
    };
    // The last rows settle the precedence. Empty LC_ALL and LC_MESSAGES count as not set, so LANG
    // gives "ko"; "C.UTF-8" in LC_ALL does count, and gives "en" although both others are Korean.
    const Case cases[] = {
        {nullptr, nullptr, "ko_KR.UTF-8", "ko"}, {nullptr, nullptr, "zh_CN.UTF-8", "zh"},
        {nullptr, nullptr, "zh_TW", "zh"},       {nullptr, nullptr, "en_US.UTF-8", "en"},
        {nullptr, nullptr, "de_DE.UTF-8", "en"}, {nullptr, nullptr, "C", "en"},
        {nullptr, nullptr, nullptr, "en"},       {nullptr, "ko_KR.UTF-8", "zh_CN.UTF-8", "ko"},
        {"zh_CN.UTF-8", "ko_KR.UTF-8", "en_US.UTF-8", "zh"}, {"", "", "ko_KR.UTF-8", "ko"},
        {"C.UTF-8", "ko_KR.UTF-8", "ko_KR.UTF-8", "en"},
    };
    auto set = [](const char* name, const char* value) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    };
    for (const Case& c : cases) {
        set("LC_ALL", c.all);
        set("LC_MESSAGES", c.messages);
        set("LANG", c.lang);
        EXPECT_EQ(desktop::UserLanguage(), c.language)
            << (c.all ? c.all : "-") << " " << (c.messages ? c.messages : "-") << " " << (c.lang ? c.lang : "-");
    }
}

// The endpoints live in a folder only the user can use: in the runtime
// folder, or, without a safe one, in the local application-data folder;
// never in a folder that is someone else's or a link to elsewhere.
TEST(WindowLink, EndpointsLiveInAPrivateFolderOfTheUser)
{
    namespace fs = std::filesystem;
    // lstat looks at the entry itself and does not follow a link. -1 stands for an entry that is
    // not there and can equal no expected mode.
    auto mode = [](const std::string& path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
    };
    const std::string runtime = env->dir.path().toStdString() + "/run";
    fs::create_directories(runtime + "/quorvane-link");
    // Opened to everyone beforehand, so the 0700 below shows that an existing folder is tightened
    // and not merely accepted.
    fs::permissions(runtime + "/quorvane-link", fs::perms::all);
    EXPECT_EQ(desktop::LinkFolder(runtime).toStdString(), runtime + "/quorvane-link");
    EXPECT_EQ(mode(runtime + "/quorvane-link"), 0700);

    const std::string data = env->dir.path().toStdString() + "/data";
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(data));
    // An empty runtime folder asks for the fallback. Nothing exists under data yet, so the call
    // has to create the path as well.
    EXPECT_EQ(desktop::LinkFolder("").toStdString(), data + "/Quorvane/link");
    EXPECT_EQ(mode(data + "/Quorvane/link"), 0700);

    fs::remove(data + "/Quorvane/link");
    // The link leads to a folder that exists and belongs to this user, so it is the link as such
    // that has to be refused.
    fs::create_directory_symlink(runtime, data + "/Quorvane/link");
    EXPECT_TRUE(desktop::LinkFolder("").isEmpty());
    qunsetenv("XDG_DATA_HOME");
}

// A refused line reaches the log escaped and cut: no byte of it can move the
// terminal's cursor, clear the screen or forge a further log line.
TEST(WindowLink, RefusedLinesAreLoggedEscapedAndCut)
{
    desktop::WindowEndpoint endpoint("log-test");
    endpoint.On("Known", 0, [](const std::vector<long>&) {});
    // Puts escape sequences, a carriage return and a line feed in front, then 500 letters to force
    // the cut. Printed raw, it would start a line of its own in the log.
    const std::string hostile = "\x1b[2J\x1b]0;owned\x07\rforged log line\n" + std::string(500, 'A') + " 0";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(endpoint.Dispatch(hostile));
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(log.empty());
    // The first line feed is also the last character, so the record is exactly one line.
    EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
    for (char c : log.substr(0, log.size() - 1))
        EXPECT_TRUE(c >= 0x20 && c < 0x7f) << int(static_cast<unsigned char>(c));
    // Each control byte appears as four visible characters, such as \x1b for the escape byte.
    EXPECT_NE(log.find("\\x1b[2J\\x1b]0;owned\\x07\\x0dforged log line\\x0aAAA"), std::string::npos) << log;
    EXPECT_LT(log.size(), 200u) << log;
}

// A refused line with quotes cannot make its log line look like more
// fields: its quotes are escaped, and the line keeps the log's own four.
TEST(WindowLink, RefusedLinesHaveTheirQuotesEscaped)
{
    desktop::WindowEndpoint endpoint("log-test");
    testing::internal::CaptureStderr();
    // Imitates the end of one log record and the start of another, with the quotes and line feed
    // that would take.
    EXPECT_FALSE(endpoint.Dispatch("x\": unknown name\nwindow link \"Quorvane\": refused message \"y"));
    const std::string log = testing::internal::GetCapturedStderr();
    // Two pairs belong to the log itself, around the endpoint's name and around the message. Any
    // further one would have come from the message.
    EXPECT_EQ(std::count(log.begin(), log.end(), '"'), 4) << log;
    EXPECT_NE(log.find("refused message \"x\\x22: unknown name\\x0awindow link \\x22Quorvane\\x22"), std::string::npos)
        << log;
}

// Connections sending lines nothing understands: ten lines, then 10 KB (a
// line every 31 bytes, 330 lines). Each logs its own first ten; when the
// second ends, one line says how many more it sent.
TEST(WindowLink, EachConnectionLogsTenRefusedLinesAndCountsTheRest)
{
    desktop::WindowEndpoint endpoint("flooded");
    int known = 0;
    endpoint.On("Known", 0, [&](const std::vector<long>&) { ++known; });
    ASSERT_TRUE(endpoint.Listen());
    const std::string logPath = env->dir.path().toStdString() + "/flood.log";
    // Empties the stream's buffer while descriptor 2 still leads to the old target, so earlier
    // output does not end up in the log file.
    std::fflush(stderr);
    const int savedStderr = dup(2);
    const int logFile = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(logFile, 0);
    // From here on standard error goes to the file, which can be read again and again while the
    // endpoint is still writing. The saved descriptor is needed to undo this.
    dup2(logFile, 2);
    close(logFile);
    auto log = [&] {
        std::ifstream in(logPath);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    for (int lines : {10, 330}) {
        QLocalSocket socket;
        socket.connectToServer(desktop::WindowEndpointPath("flooded"));
        ASSERT_TRUE(socket.waitForConnected(10000));
        for (int i = 0; i < lines; ++i)
            socket.write(QByteArray(30, 'x') + "\n");
        // Bytes of one connection arrive in order, so once this known message is handled, every
        // refused line before it has been dealt with.
        socket.write("Known\n");
        ASSERT_TRUE(socket.waitForBytesWritten(10000) || socket.bytesToWrite() == 0);
        const int before = known;
        WaitUntil([&] { return known > before; });
        // The count of left-out lines is written when a connection ends, so it cannot be expected
        // before this.
        socket.disconnectFromServer();
    }
    WaitUntil([&] { return log().find("left out of the log") != std::string::npos; });
    // Standard error is put back before the checks, so what later tests write no longer goes to
    // this file.
    dup2(savedStderr, 2);
    close(savedStderr);
    const std::string text = log();
    auto count = [&](const std::string& what) {
        size_t found = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++found;
        return found;
    };
    EXPECT_EQ(known, 2);
    // Ten from each connection. The limit is not shared: the first used up its ten and left
    // nothing out, the second left out 330 - 10 = 320.
    EXPECT_EQ(count("refused message \"xxx"), 20u) << text;
    EXPECT_EQ(count("left out of the log"), 1u) << text;
    EXPECT_NE(text.find("window link \"flooded\": 320 more refused messages of one connection left out of the log\n"),
              std::string::npos)
        << text;
}

// A watch of a window reports once when the window goes; a window that
// never listened, or left only its endpoint behind (a crashed program),
// is gone from the start.
TEST(WindowLink, AWatchReportsAWindowThatGoesOrIsNotThere)
{
    // Held by pointer so that the window can be made to go in mid-test by destroying its endpoint.
    auto endpoint = std::make_unique<desktop::WindowEndpoint>("watched");
    ASSERT_TRUE(endpoint->Listen());
    int goneCount = 0;
    desktop::WindowWatch watch("watched", [&] { ++goneCount; });
    // A message through the window's endpoint has gone all the way while
    // the watch holds its connection.
    bool told = false;
    endpoint->On("Ping", 0, [&](const std::vector<long>&) { told = true; });
    ASSERT_TRUE(desktop::PostToWindow("watched", "Ping"));
    WaitUntil([&] { return told; });
    ASSERT_TRUE(told);
    EXPECT_EQ(goneCount, 0);
    endpoint.reset();
    WaitUntil([&] { return goneCount > 0; });
    // The loop stops at the first report, and the count must then be exactly one.
    EXPECT_EQ(goneCount, 1);

    int neverCount = 0;
    desktop::WindowWatch never("never-listened", [&] { ++neverCount; });
    WaitUntil([&] { return neverCount > 0; });
    EXPECT_EQ(neverCount, 1);

    // An endpoint file that nothing listens on any more refuses.
    const std::string stale = desktop::WindowEndpointPath("crashed").toStdString();
    // Binding creates the socket file, and closing the descriptor does not remove it. Since listen
    // was never called, a connection is refused, just as after a crash.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a small fixed array. snprintf stays within it and always ends the path with a
    // zero.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", stale.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << stale;
    close(fd);
    int staleCount = 0;
    desktop::WindowWatch crashed("crashed", [&] { ++staleCount; });
    WaitUntil([&] { return staleCount > 0; });
    EXPECT_EQ(staleCount, 1);
    // Nothing else removes the file, as no endpoint object owns it.
    unlink(stale.c_str());
}

TEST(Platform, InstanceLockIsHeldOnce)
{
    // The lock lasts as long as the process, so the second request is turned down even though this
    // same process holds it. For the same reason no other test here may use this name.
    EXPECT_EQ(desktop::AcquireInstanceLock("desktop-test unique instance"), desktop::InstanceLock::kTaken);
    EXPECT_EQ(desktop::AcquireInstanceLock("desktop-test unique instance"), desktop::InstanceLock::kHeld);
}

}  // namespace
