/*
 * Provides Windows-style windows, dialogs, controls and message boxes on top of Qt. Posted and
 * sent messages, timers and control notifications all end in WindowProc, which looks up the
 * registered handler; calls from other threads get there through Qt's event queue. DoModal runs a
 * dialog in a nested event loop until EndDialog. The application object and the hooks that replace
 * dialogs are process-wide. CWinApp::Run prepares the process, creates the Qt application if there
 * is none, routes termination signals to the running dialogs and then calls InitInstance.
 */
#include "afxwin.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFileDialog>
#include <QKeyEvent>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPrintDialog>
#include <QPrinter>
#include <QScreen>
#include <QSocketNotifier>
#include <QPainter>
#include <QTimer>
#include <QTimerEvent>

#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <mutex>
#include <string>

namespace {

// CWnd::event chooses its static_cast by these two numbers, so no other event sent to a CWnd may
// use them.
const QEvent::Type kPostedMessage = QEvent::Type(QEvent::User + 1);
const QEvent::Type kOwnerThreadTask = QEvent::Type(QEvent::User + 2);

// Events cross from other threads through the toolkit's queue. Taking this
// lock after filling an event and before reading it makes the hand-over an
// ordinary lock hand-over, also for tools that check threads for races.
std::mutex g_handOver;

void ReleaseHandOver()
{
    std::lock_guard lock(g_handOver);
}

struct PostedMessage : QEvent {
    PostedMessage(UINT m, WPARAM w, LPARAM l) : QEvent(kPostedMessage), message(m), wParam(w), lParam(l)
    {
        // The constructor body runs after the members are filled, which puts the lock where
        // g_handOver needs it.
        ReleaseHandOver();
    }
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

// A task for the owner thread and the caller waiting for it.
struct OwnerThreadTask : QEvent {
    OwnerThreadTask(std::function<void()> t, std::mutex* m, std::condition_variable* f, bool* d)
        : QEvent(kOwnerThreadTask), task(std::move(t)), mutex(m), finished(f), done(d)
    {
        ReleaseHandOver();
    }
    std::function<void()> task;
    // These point at locals of RunOnOwnerThreadAndWait, which stays blocked until done is true;
    // they must not be touched once the mutex is released after that.
    std::mutex* mutex;
    std::condition_variable* finished;
    bool* done;
};

CWinApp* g_app = nullptr;
// While a hook is empty the real dialog runs; a set one answers in place of the nested loop or the
// toolkit's dialog.
CDialog::ModalHook g_modalHook;
MessageBoxHook g_messageBoxHook;
FolderDialogHook g_folderHook;
SaveFileDialogHook g_saveFileHook;

}  // namespace

QColor ColorFromRef(COLORREF ref)
{
    // A COLORREF holds red in its lowest byte: 0xFF8000 is red 0, green 128, blue 255.
    return QColor(ref & 0xFF, (ref >> 8) & 0xFF, (ref >> 16) & 0xFF);
}

CWnd::CWnd(QWidget* parent) : QWidget(parent) {}

CWnd* CWnd::GetDlgItem(int id) const
{
    // Looks at direct children only and takes the first match; the cast skips plain Qt widgets
    // such as the line edit inside a CEdit.
    for (QObject* child : children()) {
        auto* wnd = dynamic_cast<CWnd*>(child);
        if (wnd && wnd->m_nID == id)
            return wnd;
    }
    return nullptr;
}

void CWnd::MoveWindow(int x, int y, int width, int height, BOOL repaint)
{
    setGeometry(x, y, width, height);
    if (repaint)
        update();
}

void CWnd::SetWindowText(const QString& text)
{
    m_strText = text;
    // A child window has no title bar; its text is only kept in m_strText and repainted.
    if (isWindow())
        setWindowTitle(text);
    update();
}

void CWnd::OnCommand(int id, std::function<void()> handler)
{
    OnCommand(id, BN_CLICKED, std::move(handler));
}

void CWnd::OnCommand(int id, UINT code, std::function<void()> handler)
{
    // Control id and notification code share one key, built the same way as the wParam in
    // NotifyParent; the two must stay alike or commands find no handler. Registering the same pair
    // again replaces the earlier handler.
    m_commandMap[MAKEWPARAM(unsigned(id), code)] = std::move(handler);
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    // A command without an entry of its own falls through to a general WM_COMMAND handler, if one
    // is registered. A message nobody handles returns 0.
    if (message == WM_COMMAND) {
        auto it = m_commandMap.find(wParam & 0xFFFFFFFFu);
        if (it != m_commandMap.end()) {
            it->second();
            return 0;
        }
    }
    auto it = m_messageMap.find(message);
    if (it != m_messageMap.end())
        return it->second(wParam, lParam);
    return 0;
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    // Qt's queue owns the event from here on and deletes it after delivery. The call does not
    // wait, and a message still queued when the window is destroyed is dropped.
    QCoreApplication::postEvent(this, new PostedMessage(message, wParam, lParam));
    return TRUE;
}

// Must not be called on the window's own thread: the wait would block the very queue that has to
// deliver the task. The window has to stay alive and its thread has to process events until the
// task has run.
void RunOnOwnerThreadAndWait(CWnd* wnd, std::function<void()> task)
{
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    QCoreApplication::postEvent(wnd, new OwnerThreadTask(std::move(task), &mutex, &finished, &done));
    std::unique_lock lock(mutex);
    // The condition covers a task that finished before the wait began as well as wake-ups without
    // cause.
    finished.wait(lock, [&] { return done; });
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    return CallOnOwnerThread(this, [=, this] { return WindowProc(message, wParam, lParam); });
}

UINT CWnd::SetTimer(UINT id, UINT elapseMs)
{
    // Setting a running id again restarts it; without this the old Qt timer would go on firing
    // with no entry in the map to stop it by.
    KillTimer(id);
    // Qt hands out its own timer number, so m_timers keeps the pair: KillTimer goes from the
    // window's id to Qt's, timerEvent the other way.
    m_timers[id] = startTimer(int(elapseMs), Qt::PreciseTimer);
    return id;
}

BOOL CWnd::KillTimer(UINT id)
{
    auto it = m_timers.find(id);
    if (it == m_timers.end())
        return FALSE;
    killTimer(it->second);
    m_timers.erase(it);
    return TRUE;
}

void CWnd::NotifyParentClicked()
{
    NotifyParent(BN_CLICKED);
}

void CWnd::NotifyParent(UINT code)
{
    // Sent rather than posted, so the parent's handler has finished when this returns. A parent
    // that is no CWnd gets nothing.
    if (auto* parent = dynamic_cast<CWnd*>(parentWidget()))
        parent->SendMessage(WM_COMMAND, MAKEWPARAM(unsigned(m_nID), code), 0);
}

bool CWnd::event(QEvent* e)
{
    // Pairs with the lock taken when a cross-thread event was made, before
    // anything of the event (its type included) is read.
    ReleaseHandOver();
    if (e->type() == kOwnerThreadTask) {
        auto* call = static_cast<OwnerThreadTask*>(e);
        // Runs before the mutex is taken, so a long task does not hold it.
        call->task();
        // Held across the notification on purpose: the caller cannot wake, return and destroy the
        // condition variable while notify_all still uses it.
        std::lock_guard lock(*call->mutex);
        *call->done = true;
        call->finished->notify_all();
        return true;
    }
    if (e->type() == kPostedMessage) {
        auto* posted = static_cast<PostedMessage*>(e);
        WindowProc(posted->message, posted->wParam, posted->lParam);
        return true;
    }
    return QWidget::event(e);
}

void CWnd::timerEvent(QTimerEvent* e)
{
    for (const auto& [id, qtId] : m_timers) {
        if (qtId == e->timerId()) {
            // The return right after this call matters: a handler may set or kill timers and so
            // change the map this loop walks.
            WindowProc(WM_TIMER, id, 0);
            return;
        }
    }
    QWidget::timerEvent(e);
}

// Face names the windows ask for, mapped to the fonts a Linux desktop has
// with similar metrics and the needed scripts.
static void InstallFontSubstitutes()
{
    // A static initialiser, so the lists are added once although every dialog's constructor comes
    // through here. Qt tries the substitutes from left to right.
    static const bool installed = [] {
        QFont::insertSubstitutions("Tahoma", {"DejaVu Sans Condensed", "NanumGothic", "WenQuanYi Micro Hei"});
        QFont::insertSubstitutions("Arial", {"Liberation Sans", "DejaVu Sans", "NanumGothic", "WenQuanYi Micro Hei"});
        QFont::insertSubstitutions(QString::fromUtf8("굴림"), {"NanumGothic", "DejaVu Sans", "WenQuanYi Micro Hei"});
        QFont::insertSubstitutions(QString::fromUtf8("돋움"), {"NanumGothic", "DejaVu Sans", "WenQuanYi Micro Hei"});
        return true;
    }();
    (void)installed;
}

CDialog::CDialog(QWidget* parent) : CWnd(parent)
{
    InstallFontSubstitutes();
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    // Qt no longer clears the background before painting, so whoever overrides OnEraseBkgnd must
    // cover the whole dialog.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void CDialog::SetModalHook(ModalHook hook)
{
    g_modalHook = std::move(hook);
}

int CDialog::DoModal()
{
    // Set before OnInitDialog so that a dialog can end itself there. With EndDialog(2) in the
    // set-up, m_bRunning is false again afterwards, neither the hook nor the loop runs, and
    // DoModal returns 2.
    m_bRunning = true;
    m_nResult = 0;
    m_bHiddenAtInit = false;
    m_bInitialising = true;
    OnInitDialog();
    m_bInitialising = false;
    if (m_bRunning && g_modalHook) {
        const int answer = g_modalHook(*this);
        if (m_bRunning)  // a dialog the hook ended keeps the result it ended with
            m_nResult = answer;
        m_bRunning = false;
    } else if (m_bRunning) {
        // Has to precede show(): Qt applies a changed modality only when the window is next shown.
        setWindowModality(Qt::ApplicationModal);
        // A dialog its set-up hid stays hidden until it is shown. Shown here
        // and hidden a moment later, its window would be mapped and unmapped
        // on the display, and a show asked of it just then could leave it
        // off the screen.
        if (!m_bHiddenAtInit)
            show();
        m_loop = std::make_unique<QEventLoop>();
        m_loop->exec(QEventLoop::DialogExec);
        // m_loop is null outside the loop, which tells EndDialog that there is none to leave.
        m_loop.reset();
    }
    // Reached on every path, also when the set-up or a hook ended the dialog.
    OnDestroy();
    hide();
    return m_nResult;
}

void CDialog::setVisible(bool visible)
{
    // Qt's show() and hide() both come through here, so the last call made during the set-up
    // decides.
    if (m_bInitialising)
        m_bHiddenAtInit = !visible;
    CWnd::setVisible(visible);
}

void CDialog::EndDialog(int result)
{
    // DoModal returns this member and not the loop's exit code, so the result also holds when no
    // loop is running.
    m_nResult = result;
    m_bRunning = false;
    if (m_loop)
        m_loop->exit(result);
}

LRESULT CDialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    // Windows uses the low four bits of the command itself, so they are masked off before
    // comparing. A dialog that registered its own WM_SYSCOMMAND handler decides for itself whether
    // it closes.
    if (message == WM_SYSCOMMAND && (wParam & 0xFFF0) == SC_CLOSE && !HasHandler(WM_SYSCOMMAND)) {
        OnCancel();
        return 0;
    }
    return CWnd::WindowProc(message, wParam, lParam);
}

bool CDialog::PreTranslateKey(int key)
{
    // Return is the main key, Enter the one on the keypad. True means the key is used up and
    // keyPressEvent passes it no further.
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        OnOK();
        return true;
    }
    if (key == Qt::Key_Escape) {
        OnCancel();
        return true;
    }
    return false;
}

void CDialog::OnEraseBkgnd(QPainter& painter)
{
    // Fills what the face picture leaves free, or everything when there is none.
    painter.fillRect(rect(), Qt::black);
    if (!m_bmpFace.isNull())
        painter.drawPixmap(m_ptFaceOrigin, m_bmpFace);
}

void CDialog::keyPressEvent(QKeyEvent* e)
{
    if (!PreTranslateKey(e->key()))
        CWnd::keyPressEvent(e);
}

void CDialog::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    OnEraseBkgnd(painter);
}

void CDialog::CenterWindow()
{
    const CWnd* main = AfxGetMainWnd();
    if (!main || main == this)
        return;
    const QPoint centre = main->frameGeometry().center();
    // With the main window's centre at (960, 540), a dialog of 400 by 300 goes to (760, 390), then
    // is pushed back onto that screen if needed.
    move(KeptOnScreen(centre - QPoint(width() / 2, height() / 2), centre));
}

QPoint CDialog::KeptOnScreen(QPoint topLeft, QPoint on) const
{
    const QScreen* screen = QGuiApplication::screenAt(on);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return topLeft;
    const QRect usable = screen->availableGeometry();
    const QSize size = frameGeometry().size();
    // QRect's right() is the last pixel inside, hence the + 1: on a screen of 0 to 1919 a dialog
    // 400 wide gets at most x = 1520. The lower bound is applied last, so a dialog larger than the
    // screen keeps its top left corner visible.
    return QPoint(std::max(usable.left(), std::min(topLeft.x(), usable.right() + 1 - size.width())),
                  std::max(usable.top(), std::min(topLeft.y(), usable.bottom() + 1 - size.height())));
}

// The dialog is moved by the program rather than by the window manager, so
// that it stays wholly on the screen: a box dragged partly off it could
// lose the button that closes it.
void CDialog::mousePressEvent(QMouseEvent* e)
{
    // Only the strip above m_nCaptionHeight drags; a height of 0 turns dragging off.
    if (e->button() != Qt::LeftButton || e->position().y() >= m_nCaptionHeight)
        return CWnd::mousePressEvent(e);
    m_bDragging = true;
    // Keeps the grabbed point under the pointer, so the dialog does not jump at the first move.
    m_dragOffset = e->globalPosition().toPoint() - frameGeometry().topLeft();
}

void CDialog::mouseMoveEvent(QMouseEvent* e)
{
    if (m_bDragging) {
        const QPoint pointer = e->globalPosition().toPoint();
        // The limits are those of the screen under the pointer, so the dialog can still be dragged
        // to another monitor.
        move(KeptOnScreen(pointer - m_dragOffset, pointer));
    }
    CWnd::mouseMoveEvent(e);
}

void CDialog::mouseReleaseEvent(QMouseEvent* e)
{
    m_bDragging = false;
    CWnd::mouseReleaseEvent(e);
}

void CDialog::closeEvent(QCloseEvent* e)
{
    // The window manager's close goes through the dialog's system command.
    e->ignore();
    // WindowProc then either calls OnCancel or the dialog's own handler; ignoring the event keeps
    // Qt from hiding the window before that.
    SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
}

CEdit::CEdit(QWidget* parent, int id) : CWnd(parent), m_pEdit(new QLineEdit(this))
{
    SetDlgCtrlID(id);
    m_pEdit->setFrame(false);
    m_pEdit->setReadOnly(true);
    QPalette colours = m_pEdit->palette();
    colours.setColor(QPalette::Base, QColor("#111316"));
    colours.setColor(QPalette::Text, QColor("#e8ebef"));
    m_pEdit->setPalette(colours);
    // textEdited fires for the user's typing but not for setText, so SetWindowText updates
    // m_strText itself.
    QObject::connect(m_pEdit, &QLineEdit::textEdited, this, [this](const QString& text) { m_strText = text; });
}

void CEdit::SetReadOnly(BOOL readOnly)
{
    m_pEdit->setReadOnly(readOnly != 0);
}

void CEdit::SetWindowText(const QString& text)
{
    m_strText = text;
    m_pEdit->setText(text);
    // Shows the beginning of a text longer than the field.
    m_pEdit->setCursorPosition(0);
}

void CEdit::resizeEvent(QResizeEvent*)
{
    m_pEdit->setGeometry(rect());
}

CComboBox::CComboBox(QWidget* parent, int id) : CWnd(parent), m_pCombo(new QComboBox(this))
{
    SetDlgCtrlID(id);
    m_pCombo->setMaxVisibleItems(20);
    // activated fires only when the user chooses, so SetCurSel does not notify the parent.
    QObject::connect(m_pCombo, &QComboBox::activated, this, [this](int) { NotifyParent(CBN_SELCHANGE); });
}

int CComboBox::AddString(const QString& text)
{
    m_pCombo->addItem(text);
    return m_pCombo->count() - 1;
}

void CComboBox::ResetContent()
{
    m_pCombo->clear();
}

int CComboBox::GetCount() const
{
    return m_pCombo->count();
}

int CComboBox::SetCurSel(int index)
{
    // -1 is valid and clears the selection. Any other index outside the list clears it too but
    // returns CB_ERR: with three items, 3 is refused.
    if (index < -1 || index >= m_pCombo->count()) {
        m_pCombo->setCurrentIndex(-1);
        return CB_ERR;
    }
    m_pCombo->setCurrentIndex(index);
    return index;
}

int CComboBox::GetCurSel() const
{
    return m_pCombo->currentIndex() < 0 ? CB_ERR : m_pCombo->currentIndex();
}

QString CComboBox::GetLBText(int index) const
{
    return m_pCombo->itemText(index);
}

void CComboBox::resizeEvent(QResizeEvent*)
{
    m_pCombo->setGeometry(rect());
}

CWinApp::CWinApp()
{
    g_app = this;
}

CWinApp::~CWinApp()
{
    // A later application object may have taken the place over; then it stays.
    if (g_app == this)
        g_app = nullptr;
}

namespace {

// Both ends of the pipe that carries SIGTERM and SIGINT from their handler
// to the UI thread.
int g_signalPipe[2] = {-1, -1};

void OnCloseSignal(int number)
{
    // write() may change errno, and the code the signal interrupted may be about to read it.
    // Little else than write() is allowed in a handler, which is why the real work waits for the
    // UI thread.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

// On the UI thread: every running dialog is closed as by its window menu,
// so the program ends the way its close button ends it. A second signal
// ends the program at once.
void CloseOnSignal()
{
    unsigned char number = SIGTERM;
    // Empties the pipe, or the notifier would fire again at once; the last number read is kept.
    // The pipe does not block, so the read fails when nothing is left.
    while (read(g_signalPipe[0], &number, 1) == 1) {
    }
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    bool closing = false;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* dialog = dynamic_cast<CDialog*>(window); dialog && dialog->IsModalRunning()) {
            // Posted, not sent: a close handler run inside this loop could destroy a dialog still
            // to come in the list.
            dialog->PostMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
            closing = true;
        }
    // No dialog could end the program, so the signal is raised again, now with its default action.
    if (!closing)
        std::raise(number);
}

void CloseOnSignals()
{
    // Non-blocking, so a full pipe cannot hang the handler, and closed on exec, so started
    // programs do not inherit it. If it fails, the signals keep the action they had.
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] { CloseOnSignal(); });
    struct sigaction action {};
    action.sa_handler = OnCloseSignal;
    sigemptyset(&action.sa_mask);
    // System calls the signal interrupts are resumed where possible instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

}  // namespace

int CWinApp::Run(int argc, char** argv)
{
    std::unique_ptr<QApplication> owned;
    // An application that already exists is used as it is, with its attributes and signal handling
    // untouched. Otherwise the process is prepared first, because Qt reads those settings when the
    // application is created.
    if (!QCoreApplication::instance()) {
        PrepareApplicationProcess();
        owned = std::make_unique<QApplication>(argc, argv);
        CloseOnSignals();
    }
    EnterProgramFolder();
    InitInstance();
    return 0;
}

void CWinApp::EnterProgramFolder()
{
    const std::vector<std::string> files = ProgramFolderFiles();
    if (!files.empty())
        desktop::EnterProgramFolder(files);
}

void PrepareApplicationProcess()
{
    // The web engine's Chromium does not start as root with its sandbox on. The final 0 leaves a
    // value already in the environment alone.
    if (geteuid() == 0)
        setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

CWinApp* AfxGetApp()
{
    return g_app;
}

CWnd* AfxGetMainWnd()
{
    return g_app ? g_app->m_pMainWnd : nullptr;
}

void SetMessageBoxHook(MessageBoxHook hook)
{
    g_messageBoxHook = std::move(hook);
}

int AfxMessageBox(const QString& text)
{
    if (g_messageBoxHook)
        return g_messageBoxHook(text);
    QMessageBox box(QMessageBox::NoIcon, QCoreApplication::applicationName(), text, QMessageBox::Ok);
    box.exec();
    return IDOK;
}

void SetFolderDialogHook(FolderDialogHook hook)
{
    g_folderHook = std::move(hook);
}

bool BrowseForFolder(QWidget* owner, const QString& title, const QString& start, QString* chosen)
{
    if (g_folderHook)
        return g_folderHook(title, start, chosen);
    QString folder = QFileDialog::getExistingDirectory(owner, title, start, QFileDialog::ShowDirsOnly);
    // Empty means cancelled; *chosen is then left as it was.
    if (folder.isEmpty())
        return false;
    *chosen = folder;
    return true;
}

void SetSaveFileDialogHook(SaveFileDialogHook hook)
{
    g_saveFileHook = std::move(hook);
}

bool SaveFileDialog(QWidget* owner, const QString& defaultExtension, const QString& proposed, const QString& filter,
                    QString* chosen)
{
    if (g_saveFileHook)
        return g_saveFileHook(proposed, filter, chosen);
    // "Name (*.a)|*.a|Other (*.b)|*.b||": the names carry their patterns.
    const QStringList parts = filter.split('|');
    QStringList names;
    // The example splits into six parts; the even ones are the two names and an empty one from the
    // closing bars, which is skipped.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2)
        if (!parts[i].isEmpty())
            names.append(parts[i]);
    QFileDialog dialog(owner);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilters(names);
    dialog.setDefaultSuffix(defaultExtension);
    dialog.selectFile(proposed);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return false;
    *chosen = dialog.selectedFiles().front();
    return true;
}

bool PrintDialog(QWidget* owner, QPrinter* printer)
{
    QPrintDialog dialog(printer, owner);
    dialog.setOption(QAbstractPrintDialog::PrintSelection, false);
    dialog.setOption(QAbstractPrintDialog::PrintPageRange, false);
    // A PDF file is offered among the printers (the only one on a machine
    // without a printer), as the platform's own print dialogs offer it.
    dialog.setOption(QAbstractPrintDialog::PrintToFile, true);
    return dialog.exec() == QDialog::Accepted;
}

QFont LogFont(const QString& face, int cellHeight, int weight)
{
    QFont font(face);
    // A cell height includes space above the letters, a pixel size does not: 16 gives 13.12 + 0.5,
    // cut to 13. At least 1, because Qt refuses a size of 0.
    font.setPixelSize(std::max(1, int(cellHeight * 0.82 + 0.5)));
    // A weight of 0 keeps the font's default; anything from 1 to 699 becomes normal.
    if (weight)
        font.setWeight(weight >= 700 ? QFont::Bold : QFont::Normal);
    return font;
}

UINT RegisterWindowMessage(const char* name)
{
    static std::mutex mutex;
    static std::map<std::string, UINT> numbers;
    std::lock_guard lock(mutex);
    // The size is read before the insertion, so the first name gets 0xC000 and the second 0xC001.
    // A known name is not inserted again and keeps its number.
    auto [it, added] = numbers.emplace(name, UINT(0xC000 + numbers.size()));
    return it->second;
}

void PumpMessages(int ms)
{
    // Events, timers and posted messages are delivered during the wait, so the caller's own
    // handlers may run before this returns.
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}
