/*
 * Shows a web page in a child window and lets the program call the page's script functions by
 * name. Navigate starts a load; when it succeeds, LearnFunctions fetches the function names, and
 * only then is the page marked as loaded and the owner told. InvokeScript refuses calls until that
 * point. Script runs asynchronously, so results arrive in callbacks, and Evaluate is the one call
 * that waits for its answer.
 */
#include "CWebBrowser2.h"

#include "log_text.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QResizeEvent>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <memory>
#include <string>

CWebBrowser2::CWebBrowser2(QWidget* parent, int id) : CWnd(parent), m_pView(new QWebEngineView(this))
{
    SetDlgCtrlID(id);
    QObject::connect(m_pView, &QWebEngineView::loadFinished, this, [this](bool ok) {
        if (ok) {
            LearnFunctions();
        } else if (OnLoadFinished) {
            OnLoadFinished(false);
        }
    });
    QObject::connect(m_pView, &QWebEngineView::titleChanged, this, [this](const QString& title) {
        if (OnTitleChange)
            OnTitleChange(title);
    });
}

void CWebBrowser2::Navigate(const QString& url)
{
    m_bLoaded = false;
    m_functions.clear();
    // Replacing the token drops the last strong reference to the old one, so a function list still
    // on its way from the previous page finds its weak pointer expired.
    m_pLoad = std::make_shared<int>();
    m_pView->load(QUrl(url));
}

// Asks the loaded page for the names of its global functions; the page
// counts as loaded once they are known. An answer that comes after the
// browser is gone, or for a page navigated away from, is dropped.
void CWebBrowser2::LearnFunctions()
{
    const QString names = "Object.getOwnPropertyNames(window).filter(function(n){"
                          "try{return typeof window[n]==='function';}catch(e){return false;}})";
    const std::weak_ptr<int> load = m_pLoad;
    m_pView->page()->runJavaScript(names, [this, load](const QVariant& result) {
        // The token is tested before any member is touched, since the browser itself may be gone
        // by now.
        if (load.expired() || !result.isValid())
            return;
        const QStringList list = result.toStringList();
        m_functions = QSet<QString>(list.begin(), list.end());
        m_bLoaded = true;
        if (OnLoadFinished)
            OnLoadFinished(true);
    });
}

QString ScriptCallText(const QString& function, const QStringList& args)
{
    // A JSON document holds an array or object at its top, so the name is wrapped in an array of
    // one and the script takes element 0. For "Foo" with "1" and "2" the script looks up
    // window[["Foo"][0]] and applies ["1","2"].
    const QString name = QString::fromUtf8(QJsonDocument(QJsonArray{function}).toJson(QJsonDocument::Compact));
    const QString list = QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(args)).toJson(QJsonDocument::Compact));
    // The two-argument form of arg fills both places in one pass, so a "%2" inside the name is not
    // taken for a placeholder.
    return QString("(function(){var f=window[%1[0]];if(typeof f!=='function')return false;f.apply(window,%2);return true;})()")
        .arg(name, list);
}

bool CWebBrowser2::DefinesFunction(const QString& function) const
{
    return m_functions.contains(function);
}

namespace {

// Adds a call the page has run to the page log.
void LogPageCall(const QString& logPath, const QString& page, const QString& call)
{
    QFile log(logPath);
    if (!log.open(QIODevice::Append))
        return;
    const std::string line = std::to_string(QDateTime::currentMSecsSinceEpoch()) + " " +
                             std::to_string(QCoreApplication::applicationPid()) + " " + page.toStdString() + " " +
                             LogSafe(call.toStdString(), 200) + "\n";
    log.write(line.data(), qint64(line.size()));
}

}  // namespace

// True means the call was handed to the page, not that it has run. With a page log, the line is
// written later, and only if the script reports that the function existed.
bool CWebBrowser2::InvokeScript(const QString& function, const QStringList& args)
{
    if (!m_bLoaded)
        return false;
    const QString logPath = qEnvironmentVariable("DESKTOP_PAGE_LOG");
    if (logPath.isEmpty()) {
        m_pView->page()->runJavaScript(ScriptCallText(function, args));
        return true;
    }
    const QString page = m_pView->url().fileName(), call = function + "(" + args.join(",") + ")";
    m_pView->page()->runJavaScript(ScriptCallText(function, args), [logPath, page, call](const QVariant& ran) {
        if (ran.toBool())
            LogPageCall(logPath, page, call);
    });
    return true;
}

QVariant CWebBrowser2::Evaluate(const QString& script, int timeoutMs)
{
    // The answer may come after a time-out; it then lands in the shared state.
    struct Answer {
        bool done = false;
        QVariant value;
    };
    auto answer = std::make_shared<Answer>();
    m_pView->page()->runJavaScript(script, [answer](const QVariant& value) {
        answer->value = value;
        answer->done = true;
    });
    QElapsedTimer clock;
    clock.start();
    // Messages must be served while waiting, as the answer is delivered through the event loop.
    // After a time-out the result is an invalid QVariant.
    while (!answer->done && clock.elapsed() < timeoutMs)
        PumpMessages(5);
    return answer->value;
}

void CWebBrowser2::resizeEvent(QResizeEvent* e)
{
    // The view is in no layout, so it has to follow the window's size here.
    m_pView->resize(e->size());
}
