#pragma once

// A stand-in for a web map page in tests: it takes every call and records
// it as "name(arg,arg)".

#include "CWebPage.h"

class RecordingPage : public ScriptHost {
public:
    bool InvokeScript(const QString& function, const QStringList& args) override
    {
        calls.append(function + "(" + args.join(",") + ")");
        return true;
    }
    QStringList calls;
};
