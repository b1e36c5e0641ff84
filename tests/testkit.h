#pragma once

// What the suites share, with Qt Core, Qt Test and the core library alone:
// files read back, a child process's output gathered line by line, and the
// test process set up as the program in a folder of its own. The helpers
// that need Qt Network are in testkit_network.h; the real programs under test
// in testkit_pc.h (the daemon and its views).

#include "core/cafestate.h"
#include "core/logfile.h"

#include <QByteArrayList>
#include <QDebug>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <utility>

// A file's bytes; empty when it cannot be read.
inline QByteArray fileContents(const QString &fileName)
{
    QFile file(fileName);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The client's log (LogFileName) as it stands; empty when there is none.
inline QByteArray logContents()
{
    return fileContents(QFile::decodeName(LogFileName));
}

// The test process as the program installed in a temporary folder of its
// own: argument 0 points there, so the client's code finds its orbin.ini and
// writes its orbin.log there. Made once per suite, as a member of the test
// object.
class ProgramFolder
{
public:
    ProgramFolder()
    {
        ProgramPath = QFile::encodeName(filePath(QStringLiteral("orbin")));
        startLogModule(ProgramPath.constData());
    }

    ~ProgramFolder()
    {
        endLogModule();
        ProgramPath.clear();
    }

    ProgramFolder(const ProgramFolder &) = delete;
    ProgramFolder &operator=(const ProgramFolder &) = delete;

    bool isValid() const { return m_folder.isValid(); }
    QString path() const { return m_folder.path(); }
    QString filePath(const QString &name) const { return m_folder.filePath(name); }

    // For a test that starts with no log.
    void removeLog() const { QFile::remove(QFile::decodeName(LogFileName)); }

private:
    QTemporaryDir m_folder;
};

// Gathers what a child process writes on one channel, a line at a time (its
// LF taken off) as it comes in while the event loop runs; a last line without
// LF is taken when the process ends. When the test case fails, the lines are
// printed under `title`.
class ProcessOutput
{
public:
    ProcessOutput(QProcess &process, QProcess::ProcessChannel channel, const QString &title,
                  std::function<void(const QByteArray &line)> onLine = {})
        : m_process(process), m_channel(channel), m_title(title), m_onLine(std::move(onLine))
    {
        m_readyRead = QObject::connect(&m_process,
                                       channel == QProcess::StandardOutput ? &QProcess::readyReadStandardOutput
                                                                           : &QProcess::readyReadStandardError,
                                       [this] { collect(); });
        m_finished = QObject::connect(&m_process, &QProcess::finished, [this] {
            collect();
            if (!m_partial.isEmpty())
                take(std::exchange(m_partial, {}));
        });
    }

    ~ProcessOutput()
    {
        QObject::disconnect(m_readyRead);
        QObject::disconnect(m_finished);
        if (QTest::currentTestFailed())
            qInfo().noquote() << m_title + ":\n" + QString::fromUtf8(lines.join('\n'));
    }

    ProcessOutput(const ProcessOutput &) = delete;
    ProcessOutput &operator=(const ProcessOutput &) = delete;

    // Index of the first line from `from` on that holds `text`; -1 when none.
    int indexOf(const QByteArray &text, int from = 0) const
    {
        for (int i = qMax(from, 0); i < lines.size(); ++i) {
            if (lines[i].contains(text))
                return i;
        }
        return -1;
    }

    // Index of the last line that holds `text`; -1 when none.
    int lastIndexOf(const QByteArray &text) const
    {
        for (int i = int(lines.size()) - 1; i >= 0; --i) {
            if (lines[i].contains(text))
                return i;
        }
        return -1;
    }

    // How many lines hold `text`.
    int count(const QByteArray &text) const
    {
        int found = 0;
        for (const QByteArray &line : lines)
            found += line.contains(text);
        return found;
    }

    // Like indexOf(), waiting up to `timeout` ms for such a line to come.
    int waitFor(const QByteArray &text, int from = 0, int timeout = 15000)
    {
        int at = -1;
        const bool found = QTest::qWaitFor([&] { return (at = indexOf(text, from)) >= 0; }, timeout);
        return found ? at : -1;
    }

    QByteArrayList lines;

private:
    void collect()
    {
        m_partial += m_channel == QProcess::StandardOutput ? m_process.readAllStandardOutput()
                                                           : m_process.readAllStandardError();
        qsizetype newline;
        while ((newline = m_partial.indexOf('\n')) >= 0) {
            const QByteArray line = m_partial.left(newline);
            m_partial.remove(0, newline + 1);
            take(line);
        }
    }

    void take(const QByteArray &line)
    {
        lines << line;
        if (m_onLine)
            m_onLine(line);
    }

    QProcess &m_process;
    const QProcess::ProcessChannel m_channel;
    const QString m_title;
    const std::function<void(const QByteArray &)> m_onLine;
    QByteArray m_partial;
    QMetaObject::Connection m_readyRead;
    QMetaObject::Connection m_finished;
};

// Waits, with the event loop running (so that output is gathered), until
// the process has ended or `timeout` ms have passed.
inline bool processEnded(QProcess &process, int timeout)
{
    return QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeout);
}

// The exit status of an ended process, -1 when a signal ended it.
inline int exitStatusOf(const QProcess &process)
{
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}
