#pragma once

// Messages between the top-level windows of the desktop programs. A window
// that others must reach listens on a per-user local endpoint named by its
// title (in the runtime folder); "finding a window by its title" is reaching
// that endpoint, and a posted message travels as one text line: the
// message's registered name and its decimal values, "Name 0 0\n". What a
// foreign program would do to the window itself (show, hide, place, quit)
// travels the same way and the receiving program applies it to its own
// window. Lines that are not understood are refused with a log line, the
// first few of each connection; one line says how many more were left out.

#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <string>
#include <vector>

class QLocalServer;
class QLocalSocket;

namespace desktop {

// Names of the window commands carried besides the registered messages.
inline constexpr const char* kQuitCommand = "WM_QUIT";                // no values
inline constexpr const char* kShowCommand = "ShowWindow";             // SW_HIDE or SW_SHOW
inline constexpr const char* kRestoreCommand = "SC_RESTORE";          // no values
inline constexpr const char* kPlaceCommand = "SetWindowPos";          // x y cx cy

class WindowEndpoint : public QObject {
public:
    using Handler = std::function<void(const std::vector<long>& values)>;

    explicit WindowEndpoint(const QString& title);
    ~WindowEndpoint() override;

    // Accepts the message name with exactly valueCount values.
    void On(const std::string& name, size_t valueCount, Handler handler);
    // Starts listening; a stale endpoint of a program that is gone is
    // replaced. False when another live window already has the title.
    bool Listen();

    // One received line: handled, or refused with a log line.
    bool Dispatch(const std::string& line);

private:
    void Receive(QLocalSocket* socket);
    // Handles the line; nullptr, or why it is refused.
    const char* Handle(const std::string& line);
    void RefuseFrom(QLocalSocket* socket, const std::string& line, const char* why);
    void Drop(QLocalSocket* socket);
    void EndConnection(QLocalSocket* socket);

    struct Entry {
        size_t valueCount;
        Handler handler;
    };
    QString m_strTitle;
    QLocalServer* m_pServer;
    std::map<std::string, Entry> m_handlers;
    std::map<QLocalSocket*, int> m_refused;  // refused lines of each open connection
};

// Holds a connection to the window titled title while it listens; gone runs
// once, from the event loop, when that window cannot be reached or the
// connection ends: its program closed the window or ended, in whatever way.
class WindowWatch : public QObject {
public:
    WindowWatch(const QString& title, std::function<void()> gone);

private:
    void Gone();

    QLocalSocket* m_pSocket;
    std::function<void()> m_gone;
};

// The folder of the endpoints: "quorvane-link" in the runtime folder, or,
// when there is no safe runtime folder (runtimeDir empty), "Quorvane/link"
// in the user's local application-data folder. It is made with mode 0700
// and taken only when it is a folder of this user that no one else may use;
// else empty (no window can be reached), with a log line.
QString LinkFolder(const std::string& runtimeDir);
// Endpoint path of the window titled title; empty without a link folder.
QString WindowEndpointPath(const QString& title);
// True when a window with the title listens now.
bool FindWindowByTitle(const QString& title);
// Posts the message to the window titled title; false when none listens.
bool PostToWindow(const QString& title, const std::string& name, const std::vector<long>& values = {});

}  // namespace desktop
