#pragma once

// The bridge between a program and the script of its web map page: a call
// by function name with text arguments, given to the page in the caller's
// order. The page itself sits behind ScriptHost (the embedded browser, or a
// stand-in in tests).

#include <QString>
#include <QStringList>

// What the bridge needs of a loaded page.
class ScriptHost {
public:
    virtual ~ScriptHost() = default;
    // Queues a call of the page's function with the texts as arguments;
    // false when the page cannot take calls yet (its script has not loaded).
    virtual bool InvokeScript(const QString& function, const QStringList& args) = 0;
    // Whether the page's script defines the function; asked before a call.
    virtual bool DefinesFunction(const QString& function) const
    {
        (void)function;
        return true;
    }
};

class CWebPage {
public:
    virtual ~CWebPage() = default;

    // Binds the bridge to a page; a null page keeps the one held before.
    bool SetDocument(ScriptHost* document);
    // Calls function with the texts, in order; false (with the reason in the
    // last error text) when there is no page, its script has not loaded or
    // it has no such function.
    bool CallJScript(const QString& function, const QStringList& args = {});
    void ShowError(const char* reason);
    const QString& LastError() const { return m_strError; }

private:
    ScriptHost* m_pDocument = nullptr;
    QString m_strError;
};
