#pragma once

// A thin window layer in the shape the viewer and the map program are written
// against: windows and modal dialogs with per-window message maps keyed by
// numeric ids, posted messages that may come from any thread, numbered
// timers, controls placed at pixel rectangles, window regions, tooltips,
// message boxes and the folder dialog. It sits on Qt Widgets; nothing here
// touches a widget off the UI thread.

#include <QEvent>
#include <QFont>
#include <QEventLoop>
#include <QPixmap>
#include <QRegion>
#include <QString>
#include <QThread>
#include <QWidget>

class QPrinter;

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using UINT = unsigned int;
using BOOL = int;
using BYTE = uint8_t;
using DWORD = uint32_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using COLORREF = uint32_t;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_SYSCOMMAND = 0x0112;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;
constexpr UINT BN_CLICKED = 0;
constexpr UINT CBN_SELCHANGE = 1;
constexpr int CB_ERR = -1;
constexpr UINT SC_MINIMIZE = 0xF020;
constexpr UINT SC_CLOSE = 0xF060;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int SW_HIDE = 0;
constexpr int SW_SHOW = 5;

constexpr WPARAM MAKEWPARAM(unsigned low, unsigned high) { return (low & 0xFFFF) | ((high & 0xFFFF) << 16); }
constexpr unsigned LOWORD(uintptr_t v) { return v & 0xFFFF; }
constexpr unsigned HIWORD(uintptr_t v) { return (v >> 16) & 0xFFFF; }
constexpr COLORREF RGB(int r, int g, int b) { return COLORREF(r & 0xFF) | (COLORREF(g & 0xFF) << 8) | (COLORREF(b & 0xFF) << 16); }
QColor ColorFromRef(COLORREF ref);

class CWnd;

// Runs task on wnd's thread (as a posted event) and waits until it has run.
void RunOnOwnerThreadAndWait(CWnd* wnd, std::function<void()> task);

// Runs f on the thread that owns wnd and returns its result: directly when
// the caller is that thread, else while the caller waits. The owner thread
// must keep its event loop running while another thread waits here.
template <class F>
auto CallOnOwnerThread(CWnd* wnd, F&& f) -> decltype(f());

class CWnd : public QWidget {
public:
    using Handler = std::function<LRESULT(WPARAM, LPARAM)>;

    explicit CWnd(QWidget* parent = nullptr);

    int GetDlgCtrlID() const { return m_nID; }
    void SetDlgCtrlID(int id) { m_nID = id; }
    CWnd* GetDlgItem(int id) const;
    template <class T> T* Item(int id) const { return dynamic_cast<T*>(GetDlgItem(id)); }

    virtual void MoveWindow(int x, int y, int width, int height, BOOL repaint = TRUE);
    void ShowWindow(int command) { setVisible(command != SW_HIDE); }
    void EnableWindow(BOOL enable) { setEnabled(enable != 0); }
    BOOL IsWindowEnabled() const { return isEnabled(); }
    BOOL IsWindowVisible() const { return isVisible(); }
    virtual void SetWindowText(const QString& text);
    QString GetWindowText() const { return m_strText; }
    void SetWindowRgn(const QRegion& region) { setMask(region); }
    void Invalidate() { update(); }

    // Message map: handlers by message id, commands by control id.
    void OnMessage(UINT message, Handler handler) { m_messageMap[message] = std::move(handler); }
    bool HasHandler(UINT message) const { return m_messageMap.count(message) != 0; }
    void OnCommand(int id, std::function<void()> handler);
    // A control's notification other than a click (CBN_SELCHANGE, ...).
    void OnCommand(int id, UINT code, std::function<void()> handler);
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);

    // Safe from any thread; the message is handled later on the UI thread.
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    // Handled before return; from another thread the caller waits for the UI thread.
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

    UINT SetTimer(UINT id, UINT elapseMs);
    BOOL KillTimer(UINT id);
    bool HasTimer(UINT id) const { return m_timers.count(id) != 0; }

    // Tells the parent window that this control was clicked.
    void NotifyParentClicked();
    // Sends the parent WM_COMMAND with this control's id and the code.
    void NotifyParent(UINT code);

protected:
    bool event(QEvent* e) override;
    void timerEvent(QTimerEvent* e) override;

    QString m_strText;

private:
    int m_nID = 0;
    std::map<UINT, Handler> m_messageMap;
    std::map<WPARAM, std::function<void()>> m_commandMap;  // by MAKEWPARAM(id, code)
    std::map<UINT, int> m_timers;  // our id -> Qt timer id
};

template <class F>
auto CallOnOwnerThread(CWnd* wnd, F&& f) -> decltype(f())
{
    using R = decltype(f());
    if (QThread::currentThread() == wnd->thread())
        return f();
    if constexpr (std::is_void_v<R>) {
        RunOnOwnerThreadAndWait(wnd, [&] { f(); });
    } else {
        R result{};
        RunOnOwnerThreadAndWait(wnd, [&] { result = f(); });
        return result;
    }
}

// A modal, captionless dialog. DoModal runs OnInitDialog, then a local event
// loop until EndDialog; OnDestroy runs when the loop has ended.
class CDialog : public CWnd {
public:
    explicit CDialog(QWidget* parent = nullptr);

    // Runs the dialog: OnInitDialog, then the modal loop with the dialog
    // shown, unless OnInitDialog hid it.
    virtual int DoModal();
    void EndDialog(int result);
    // A close from the window menu or the window manager cancels the
    // dialog unless the dialog handles its system commands itself.
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    bool IsModalRunning() const { return m_bRunning; }
    void setVisible(bool visible) override;
    // Places the dialog over the middle of the application's main window,
    // wholly on that screen.
    void CenterWindow();

    // Tests answer modal dialogs here: the hook is called after OnInitDialog
    // in place of the event loop and returns the dialog's result, unless the
    // dialog was ended (EndDialog) while the hook ran.
    using ModalHook = std::function<int(CDialog&)>;
    static void SetModalHook(ModalHook hook);

protected:
    virtual BOOL OnInitDialog() { return TRUE; }
    virtual void OnDestroy() {}
    virtual void OnOK() { EndDialog(IDOK); }
    virtual void OnCancel() { EndDialog(IDCANCEL); }
    // Key presses of the dialog; return true to swallow the key.
    virtual bool PreTranslateKey(int key);
    // Paints the face of the dialog; the default draws m_bmpFace.
    virtual void OnEraseBkgnd(QPainter& painter);

    void keyPressEvent(QKeyEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

    QPixmap m_bmpFace;
    QPoint m_ptFaceOrigin{0, 0};
    int m_nCaptionHeight = 0;  // a press above this client y drags the window

private:
    // The nearest top-left corner at which the whole dialog lies on the
    // usable part of the screen that shows `on`.
    QPoint KeptOnScreen(QPoint topLeft, QPoint on) const;

    bool m_bRunning = false;
    bool m_bInitialising = false;  // OnInitDialog runs
    bool m_bHiddenAtInit = false;  // OnInitDialog left the dialog hidden
    int m_nResult = 0;
    QPoint m_dragOffset;
    bool m_bDragging = false;
    std::unique_ptr<QEventLoop> m_loop;
};

// A one-line text field, read-only until SetReadOnly(FALSE); what the user
// types is what GetWindowText gives.
class CEdit : public CWnd {
public:
    explicit CEdit(QWidget* parent = nullptr, int id = 0);
    void SetWindowText(const QString& text) override;
    void SetReadOnly(BOOL readOnly);

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    class QLineEdit* m_pEdit;
};

// A drop-down list to choose one of its texts. A choice made by the user
// sends the parent WM_COMMAND with CBN_SELCHANGE; SetCurSel sends nothing.
class CComboBox : public CWnd {
public:
    explicit CComboBox(QWidget* parent = nullptr, int id = 0);
    int AddString(const QString& text);
    void ResetContent();
    int GetCount() const;
    // -1 leaves nothing selected; an index outside the list gives CB_ERR.
    int SetCurSel(int index);
    int GetCurSel() const;  // CB_ERR when nothing is selected
    QString GetLBText(int index) const;
    class QComboBox* Control() const { return m_pCombo; }

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    class QComboBox* m_pCombo;
};

class CWinApp {
public:
    CWinApp();
    virtual ~CWinApp();
    virtual BOOL InitInstance() { return FALSE; }
    // Creates the Qt application when none exists, enters the program
    // folder, then runs InitInstance. SIGTERM and SIGINT then close the
    // running dialogs as their window menu's close does; a second one ends
    // the program at once.
    int Run(int argc, char** argv);
    // Files that sit in the program's folder (none: the start keeps the
    // current directory).
    virtual std::vector<std::string> ProgramFolderFiles() const { return {}; }
    // The program folder is the current directory at start. A launcher that
    // starts the program elsewhere leaves a directory without the program's
    // files; the executable's folder is taken then.
    void EnterProgramFolder();

    CWnd* m_pMainWnd = nullptr;
};

// Process-wide set-up that must come before the application object: the
// embedded web engine shares its graphics contexts, and runs without its
// sandbox when the user is root (the engine refuses to start otherwise).
void PrepareApplicationProcess();

CWinApp* AfxGetApp();
CWnd* AfxGetMainWnd();

// Plain message box; tests answer it through the hook.
using MessageBoxHook = std::function<int(const QString& text)>;
void SetMessageBoxHook(MessageBoxHook hook);
int AfxMessageBox(const QString& text);

// Folder dialog; returns false when cancelled. Tests answer it through the hook.
using FolderDialogHook = std::function<bool(const QString& title, const QString& start, QString* chosen)>;
void SetFolderDialogHook(FolderDialogHook hook);
bool BrowseForFolder(QWidget* owner, const QString& title, const QString& start, QString* chosen);

// Save-file dialog: filter in the "Name (*.ext)|*.ext|...||" form, the
// proposed file name, the extension added to a name typed without one;
// asks before overwriting. False when cancelled. Tests answer it through
// the hook, which sees the proposed name and the filter.
using SaveFileDialogHook = std::function<bool(const QString& proposed, const QString& filter, QString* chosen)>;
void SetSaveFileDialogHook(SaveFileDialogHook hook);
bool SaveFileDialog(QWidget* owner, const QString& defaultExtension, const QString& proposed, const QString& filter,
                    QString* chosen);

// Print dialog for printer, which also offers printing to a PDF file;
// false when cancelled.
bool PrintDialog(QWidget* owner, QPrinter* printer);

// The font a LOGFONT with this face, cell height in pixels and weight (0
// default, 400 normal, 700 bold) stands for; the em size is the cell height
// less the internal leading.
QFont LogFont(const QString& face, int cellHeight, int weight);

// Process-wide message number of a named message (0xC000 and up), the
// same number for the same name on every call.
UINT RegisterWindowMessage(const char* name);

// Serves pending events of the UI thread for at most ms milliseconds.
void PumpMessages(int ms);
