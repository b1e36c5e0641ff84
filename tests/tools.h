#pragma once

#include <QByteArray>
#include <QDebug>
#include <QProcess>
#include <QStringList>

// Runs a command-line tool (xdotool, xwininfo, xrandr, ip ...) and returns
// what it printed on standard output.
inline QByteArray runTool(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(10000))
        qWarning() << program << arguments << "did not finish";
    return process.readAllStandardOutput();
}
