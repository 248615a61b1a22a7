#pragma once

// An X display of a test's own: Xvfb on a display number it picks itself,
// managed by openbox, for tests that need a real server and window manager.

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>

class XDisplay {
public:
    // Starts the server, points DISPLAY at it and starts the window manager;
    // empty once openbox manages the display, else why it does not.
    QString Start()
    {
        m_xvfb.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
        const QString display = WaitForLine(m_xvfb, QRegularExpression("^[0-9]+$"));
        if (display.isEmpty())
            return "Xvfb gave no display number";
        qputenv("DISPLAY", (":" + display).toUtf8());
        m_openbox.setProcessChannelMode(QProcess::MergedChannels);
        m_openbox.start("openbox", {"--sm-disable", "--startup", "echo managing"});
        if (WaitForLine(m_openbox, QRegularExpression("^managing$")).isEmpty())
            return "openbox did not start managing the display";
        return QString();
    }

    // Ends the window manager and the server; the application's connection
    // to the display must have ended before.
    void Stop()
    {
        for (QProcess* p : {&m_openbox, &m_xvfb}) {
            p->terminate();
            if (!p->waitForFinished(10000))
                p->kill();
        }
    }

private:
    // Waits at most 30 s for the program to write a line that matches; the
    // matching line, or an empty text.
    static QString WaitForLine(QProcess& process, const QRegularExpression& pattern)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 30000) {
            if (!process.canReadLine() && !process.waitForReadyRead(1000))
                continue;
            const QString line = QString::fromLocal8Bit(process.readLine()).trimmed();
            if (pattern.match(line).hasMatch())
                return line;
        }
        return QString();
    }

    QProcess m_xvfb, m_openbox;
};
