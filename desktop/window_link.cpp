/*
 * Carries one-line text messages to windows over local sockets whose paths both sides derive from
 * the window title. On the receiving side, Receive cuts a connection's bytes into lines and Handle
 * checks each and runs its handler; refusals are counted per socket in m_refused until
 * EndConnection. Handlers belong in place through On before Listen, since a line without one is
 * refused. PostToWindow and FindWindowByTitle block the caller for a limited time, while
 * WindowWatch needs a running event loop.
 */
#include "window_link.h"

#include "log_text.h"
#include "platform.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace desktop {

namespace {

// Counts the bytes before the newline, so the longest accepted line takes 257 bytes with it.
constexpr qsizetype kMaxLine = 256;
constexpr int kConnectMs = 1000;
// Refused lines of one connection that reach the log; the rest are counted,
// and the count is logged when the connection ends.
constexpr int kMaxRefusalsLogged = 10;

void Refuse(const QString& title, const std::string& line, const char* why)
{
    std::fprintf(stderr, "window link \"%s\": refused message \"%s\": %s\n", title.toUtf8().constData(),
                 LogSafe(line).c_str(), why);
}

}  // namespace

QString LinkFolder(const std::string& runtimeDir)
{
    const std::string folder =
        runtimeDir.empty() ? LocalAppDataDir() + "/Quorvane/link" : runtimeDir + "/quorvane-link";
    // Creates the parents only ("/run/user/7/quorvane-link" gives "/run/user/7"), so that the last
    // folder is made by mkdir with its private mode. mkdir fails when the folder exists, which is
    // usual; the check below decides.
    QDir().mkpath(QString::fromStdString(folder).section('/', 0, -2));
    mkdir(folder.c_str(), 0700);
    struct stat st;
    // lstat does not follow a symbolic link, so a link under this name is refused. An own folder
    // with mode 0755 has 055 left under the mask and is narrowed to 0700.
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
        ((st.st_mode & 077) && chmod(folder.c_str(), 0700) != 0)) {
        std::fprintf(stderr, "window link: %s is not a private folder of this user\n", folder.c_str());
        return QString();
    }
    return QString::fromStdString(folder);
}

QString WindowEndpointPath(const QString& title)
{
    const QString folder = LinkFolder(RuntimeDir());
    return folder.isEmpty() ? QString() : folder + "/" + title;
}

WindowEndpoint::WindowEndpoint(const QString& title) : m_strTitle(title), m_pServer(new QLocalServer(this))
{
    m_pServer->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_pServer, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = m_pServer->nextPendingConnection()) {
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] { Receive(socket); });
            connect(socket, &QLocalSocket::disconnected, this, [this, socket] { EndConnection(socket); });
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            // Lines may have arrived before readyRead was connected, and no further signal need
            // come for them.
            Receive(socket);
        }
    });
}

WindowEndpoint::~WindowEndpoint()
{
    m_pServer->close();
}

void WindowEndpoint::On(const std::string& name, size_t valueCount, Handler handler)
{
    m_handlers[name] = {valueCount, std::move(handler)};
}

bool WindowEndpoint::Listen()
{
    const QString path = WindowEndpointPath(m_strTitle);
    if (path.isEmpty())
        return false;
    if (m_pServer->listen(path))
        return true;
    // listen also fails on a socket file left by a program that crashed. Only when nobody answers
    // there is the file removed and listen tried again.
    if (FindWindowByTitle(m_strTitle))
        return false;
    QLocalServer::removeServer(path);
    return m_pServer->listen(path);
}

void WindowEndpoint::Receive(QLocalSocket* socket)
{
    while (socket->canReadLine()) {
        const QByteArray line = socket->readLine(kMaxLine + 1);
        if (!line.endsWith('\n')) {
            RefuseFrom(socket, line.toStdString(), "line too long");
            Drop(socket);
            return;
        }
        const std::string text = line.chopped(1).toStdString();
        if (const char* why = Handle(text))
            RefuseFrom(socket, text, why);
    }
    // Without a newline yet, 256 bytes may still become a valid line; 257 cannot.
    if (socket->bytesAvailable() > kMaxLine) {
        RefuseFrom(socket, socket->peek(kMaxLine).toStdString(), "line too long");
        Drop(socket);
    }
}

// A connection logs its first refused lines only, so that one peer cannot
// fill the log.
void WindowEndpoint::RefuseFrom(QLocalSocket* socket, const std::string& line, const char* why)
{
    if (m_refused[socket]++ < kMaxRefusalsLogged)
        Refuse(m_strTitle, line, why);
}

// The abort can already run EndConnection through the disconnected signal; the second call then
// finds no entry and returns.
void WindowEndpoint::Drop(QLocalSocket* socket)
{
    socket->abort();
    EndConnection(socket);
}

// Says how many refused lines of the connection were left out of the log.
void WindowEndpoint::EndConnection(QLocalSocket* socket)
{
    const auto found = m_refused.find(socket);
    if (found == m_refused.end())
        return;
    if (found->second > kMaxRefusalsLogged)
        std::fprintf(stderr, "window link \"%s\": %d more refused messages of one connection left out of the log\n",
                     m_strTitle.toUtf8().constData(), found->second - kMaxRefusalsLogged);
    // A later socket may get the same address and must start its count at zero.
    m_refused.erase(found);
}

bool WindowEndpoint::Dispatch(const std::string& line)
{
    const char* why = Handle(line);
    if (why)
        Refuse(m_strTitle, line, why);
    return !why;
}

// Split at single spaces, "SetWindowPos 10 20 300 200" gives four values; a doubled or trailing
// space adds an empty word that counts as a value and fails conversion. The handler runs only
// after every value has converted, so it never sees part of a message.
const char* WindowEndpoint::Handle(const std::string& line)
{
    const QStringList words = QString::fromStdString(line).split(' ');
    const auto found = m_handlers.find(words.front().toStdString());
    if (found == m_handlers.end())
        return "unknown name";
    if (size_t(words.size() - 1) != found->second.valueCount)
        return "wrong number of values";
    std::vector<long> values;
    for (qsizetype i = 1; i < words.size(); ++i) {
        bool ok = false;
        values.push_back(words[i].toLong(&ok));
        if (!ok)
            return "a value is not a decimal number";
    }
    found->second.handler(values);
    return nullptr;
}

WindowWatch::WindowWatch(const QString& title, std::function<void()> gone)
    : m_pSocket(new QLocalSocket(this)), m_gone(std::move(gone))
{
    // Queued, so that gone never runs inside the constructor.
    connect(m_pSocket, &QLocalSocket::errorOccurred, this, &WindowWatch::Gone, Qt::QueuedConnection);
    connect(m_pSocket, &QLocalSocket::disconnected, this, &WindowWatch::Gone, Qt::QueuedConnection);
    m_pSocket->connectToServer(WindowEndpointPath(title));
}

void WindowWatch::Gone()
{
    if (!m_gone)
        return;
    // One loss can queue both signals, so m_gone is emptied before the call and the second finds
    // nothing to run. The local copy also keeps the function alive should it destroy this object.
    auto gone = std::move(m_gone);
    m_gone = nullptr;
    gone();
}

bool FindWindowByTitle(const QString& title)
{
    QLocalSocket socket;
    socket.connectToServer(WindowEndpointPath(title));
    const bool found = socket.waitForConnected(kConnectMs);
    socket.abort();
    return found;
}

bool PostToWindow(const QString& title, const std::string& name, const std::vector<long>& values)
{
    QLocalSocket socket;
    socket.connectToServer(WindowEndpointPath(title));
    if (!socket.waitForConnected(kConnectMs))
        return false;
    std::string line = name;
    for (long value : values)
        line += " " + std::to_string(value);
    line += "\n";
    socket.write(line.data(), qint64(line.size()));
    // waitForBytesWritten also returns false when nothing is left to write, hence the second test.
    // True means the bytes were handed over, not that the receiver accepted the line.
    const bool sent = socket.waitForBytesWritten(kConnectMs) || socket.bytesToWrite() == 0;
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(kConnectMs);
    return sent;
}

}  // namespace desktop
