#pragma once

// What the end-to-end suites share: the server simulator in the server's
// network namespace, and the windows on the X display as xdotool and
// xwininfo see them.

#include "testkit.h"
#include "tools.h"

#include <QByteArrayList>
#include <QElapsedTimer>
#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QTest>
#include <QTime>

#include <functional>

inline QStringList inNamespace(const char *variable, const QStringList &command)
{
    return QStringList{"netns", "exec", qEnvironmentVariable(variable)} + command;
}

// The simulator, driven through its standard input; its log is collected.
class SimulatorProcess
{
public:
    explicit SimulatorProcess(const QStringList &options = {})
    {
        m_process.start("ip", inNamespace("ORBIN_SERVER_NS",
                                          QStringList{qEnvironmentVariable("SIMULATOR")} + options));
        m_process.waitForStarted();
    }

    ~SimulatorProcess()
    {
        m_process.kill();
        m_process.waitForFinished(3000);
    }

    void send(const QByteArray &command)
    {
        m_process.write(command + '\n');
        m_process.waitForBytesWritten(1000);
    }

    // The log's lines so far.
    const QByteArrayList &lines() const { return m_log.lines; }

    // Index of the first log line from `from` on that holds `text`; -1 when
    // none comes in time.
    int waitFor(const QByteArray &text, int from = 0, int timeout = 15000)
    {
        return m_log.waitFor(text, from, timeout);
    }

    // Time of day of a log line, in milliseconds.
    static int stamp(const QByteArray &line)
    {
        return QTime::fromString(QString::fromLatin1(line.left(12)), QStringLiteral("HH:mm:ss.zzz")).msecsSinceStartOfDay();
    }

private:
    QProcess m_process;
    ProcessOutput m_log{m_process, QProcess::StandardOutput, QStringLiteral("simulator log")};
};

inline QRect screenRect()
{
    const QByteArray info = runTool("xdpyinfo", {});
    const QRegularExpressionMatch size = QRegularExpression("dimensions:\\s+(\\d+)x(\\d+)").match(QString::fromLatin1(info));
    return QRect(0, 0, size.captured(1).toInt(), size.captured(2).toInt());
}

inline QRect geometryOf(const QByteArray &window)
{
    const QString info = QString::fromLatin1(runTool("xwininfo", {"-id", QString::fromLatin1(window)}));
    auto field = [&](const char *name) {
        return QRegularExpression(QString::fromLatin1(name) + "\\s*(-?\\d+)").match(info).captured(1).toInt();
    };
    return QRect(field("Absolute upper-left X:"), field("Absolute upper-left Y:"), field("Width:"), field("Height:"));
}

// The window with the frame its window manager drew around it, once it has
// said how wide that is (_NET_FRAME_EXTENTS); the window alone until then.
inline QRect frameOf(const QByteArray &window)
{
    const QString extents = QString::fromLatin1(
        runTool("xprop", {"-id", QString::fromLatin1(window), "_NET_FRAME_EXTENTS"}));
    const QRegularExpressionMatch found =
        QRegularExpression(QStringLiteral("= (\\d+), (\\d+), (\\d+), (\\d+)")).match(extents);
    const QRect client = geometryOf(window);
    if (!found.hasMatch())
        return client;
    return client.adjusted(-found.captured(1).toInt(), -found.captured(3).toInt(), found.captured(2).toInt(),
                           found.captured(4).toInt());
}

// Visible windows whose title matches, with their places on the screen.
inline QList<QPair<QByteArray, QRect>> windows(const QString &title)
{
    QList<QPair<QByteArray, QRect>> found;
    for (const QByteArray &id : runTool("xdotool", {"search", "--onlyvisible", "--name", title}).split('\n')) {
        if (!id.trimmed().isEmpty())
            found.append({id.trimmed(), geometryOf(id.trimmed())});
    }
    return found;
}

// Visible windows of the process `pid` whose title matches, with their places
// on the screen; none when `pid` is 0.
inline QList<QPair<QByteArray, QRect>> windowsOf(qint64 pid, const QString &title)
{
    QList<QPair<QByteArray, QRect>> found;
    if (pid == 0)
        return found;
    const QStringList search{"search", "--all", "--onlyvisible", "--pid", QString::number(pid), "--name", title};
    for (const QByteArray &id : runTool("xdotool", search).split('\n')) {
        if (!id.trimmed().isEmpty())
            found.append({id.trimmed(), geometryOf(id.trimmed())});
    }
    return found;
}

inline QByteArray lockWindow()
{
    for (const auto &[id, place] : windows("^Orbin$")) {
        if (place == screenRect())
            return id;
    }
    return {};
}

inline QPair<QByteArray, QRect> sessionWindow()
{
    for (const auto &window : windows("^Orbin$")) {
        if (window.second.width() < 400)
            return window;
    }
    return {};
}

inline void clickAt(QPoint point)
{
    runTool("xdotool", {"mousemove", QString::number(point.x()), QString::number(point.y()), "click", "1"});
}

// True when the screen is light at `point`, as the X server shows it. The
// lock window's built-in picture is dark everywhere its controls go, and the
// controls wear the desktop's light colours: a control is on screen, painted,
// where it is light.
inline bool lightAt(QPoint point)
{
    const QByteArray rgb = runTool("import", {"-window", "root", "-crop",
                                              QStringLiteral("1x1+%1+%2").arg(point.x()).arg(point.y()),
                                              "-depth", "8", "rgb:-"});
    return rgb.size() == 3 && quint8(rgb[0]) >= 0xc0 && quint8(rgb[1]) >= 0xc0 && quint8(rgb[2]) >= 0xc0;
}

// How many pixels of `area` on the screen are clearly red (the session
// window's offline sign), as the X server shows them.
// The pixels of `area` on the screen for which `match(red, green, blue)`.
inline int pixelsIn(const QRect &area, const std::function<bool(int, int, int)> &match)
{
    const QByteArray rgb = runTool("import", {"-window", "root", "-crop",
                                              QStringLiteral("%1x%2+%3+%4").arg(area.width()).arg(area.height())
                                                  .arg(area.x()).arg(area.y()),
                                              "-depth", "8", "rgb:-"});
    int count = 0;
    for (qsizetype i = 0; i + 2 < rgb.size(); i += 3) {
        if (match(quint8(rgb[i]), quint8(rgb[i + 1]), quint8(rgb[i + 2])))
            ++count;
    }
    return count;
}

inline int redPixelsIn(const QRect &area)
{
    return pixelsIn(area, [](int r, int g, int b) { return r >= 0x90 && g <= 0x40 && b <= 0x40; });
}

// Inside the lock window's Start button, clear of its caption.
inline QPoint startButtonFace()
{
    return QPoint(16 + 8, 56 + 8);
}

// Inside the attendant's password panel (289 by 105, in the middle of the
// screen), above its controls and above the "Initialization ..." panel that
// the same place shows until the server answers.
inline QPoint passwordPanelFace()
{
    const QPoint middle = screenRect().center();
    return QPoint(middle.x() - 289 / 2 + 10, middle.y() - 105 / 2 + 10);
}

// Presses Ctrl+Alt+F4 until the password panel is on screen, so that what is
// typed next goes into it; false when it never shows. The panel opens only
// once the client has the server's password, which the test cannot see
// otherwise; pressing the keys again while it is open only empties it.
inline bool openPasswordPanel(int timeout = 20000)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeout) {
        runTool("xdotool", {"key", "ctrl+alt+F4"});
        QElapsedTimer press;
        press.start();
        do {
            if (lightAt(passwordPanelFace()))
                return true;
            QTest::qWait(50);
        } while (press.elapsed() < 1000);
    }
    return false;
}

// Fails the test case unless every variable that the wrapper scripts and
// CTest set is there; then turns the console-switch keys off, so that
// Ctrl+Alt+F4 reaches the client.
inline void requireTestEnvironment(const QList<const char *> &variables)
{
    for (const char *variable : variables) {
        if (qEnvironmentVariableIsEmpty(variable))
            QFAIL(qPrintable(QStringLiteral("%1 is not set: run through tests/with-virtual-display.sh "
                                            "and tests/with-test-network.sh").arg(QLatin1String(variable))));
    }
    runTool("setxkbmap", {"-option", "srvrkeys:none"});
}
