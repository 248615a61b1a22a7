/*
 * Passes script calls to the bound page and keeps the reason when one fails.
 */
#include "CWebPage.h"

bool CWebPage::SetDocument(ScriptHost* document)
{
    if (!document) {
        ShowError("NULL pointer");
        return false;
    }
    // The page is borrowed, not owned, so it must outlive the calls made through this bridge.
    m_pDocument = document;
    return true;
}

bool CWebPage::CallJScript(const QString& function, const QStringList& args)
{
    if (!m_pDocument) {
        ShowError("Cannot GetScript");
        return false;
    }
    // A page whose script has not loaded yet has none of its functions.
    if (!m_pDocument->DefinesFunction(function)) {
        ShowError("Unknown name.");
        return false;
    }
    if (!m_pDocument->InvokeScript(function, args)) {
        ShowError("Cannot GetScript");
        return false;
    }
    return true;
}

void CWebPage::ShowError(const char* reason)
{
    // A later successful call does not clear this text, so it is meaningful only right after a
    // failure.
    m_strError = QString("JSCall Error:\n") + reason;
}
