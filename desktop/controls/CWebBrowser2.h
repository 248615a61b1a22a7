#pragma once

// The embedded web browser: a child window showing one page, its script
// reachable through ScriptHost once the page has loaded (and its global
// functions are known), and the page's title changes reported to the owner
// (the page's signal to the program).
//
// With DESKTOP_PAGE_LOG naming a file, every call the page has run is added
// to that file as one line: the time in ms since 1970, the process id, the
// page's file name and the call as "function(arg,arg)". It shows what a page
// was given, as tests of the programs read it.

#include "CWebPage.h"
#include "afxwin.h"

#include <QSet>
#include <QVariant>

#include <functional>
#include <memory>

class QWebEngineView;

class CWebBrowser2 : public CWnd, public ScriptHost {
public:
    explicit CWebBrowser2(QWidget* parent = nullptr, int id = 0);

    void Navigate(const QString& url);
    bool IsLoaded() const { return m_bLoaded; }
    bool InvokeScript(const QString& function, const QStringList& args) override;
    bool DefinesFunction(const QString& function) const override;

    // Runs script text in the page and waits (serving the UI thread) for its
    // result; for tests and checks of the page's state.
    QVariant Evaluate(const QString& script, int timeoutMs = 30000);

    std::function<void(bool ok)> OnLoadFinished;
    std::function<void(const QString& title)> OnTitleChange;

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    void LearnFunctions();

    QWebEngineView* m_pView;
    bool m_bLoaded = false;
    QSet<QString> m_functions;  // the page's global functions once it has loaded
    std::shared_ptr<int> m_pLoad = std::make_shared<int>();  // one per navigation, gone with the browser
};

// The script text that calls the page's function with the texts, or does
// nothing (false) when the page has no such function. Names and texts are
// written as string literals, so no argument can change what runs.
QString ScriptCallText(const QString& function, const QStringList& args);
