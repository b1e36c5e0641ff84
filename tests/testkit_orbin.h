#pragma once

// The real program under test: Orbin copied into a folder of its own and
// started in the client's network namespace of tests/with-test-network.sh,
// on the display of tests/with-virtual-display.sh, against the simulator in
// the server's namespace. Qt Core and Qt Test alone.

#include "endtoend.h"
#include "testkit.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

// The user the guard runs the client as.
inline constexpr uid_t Nobody = 65534;

// The program (ORBIN_BINARY) copied into a temporary folder of its own,
// which the client's user may enter, with its orbin.ini unless `ini` is
// null, and the catalogues beside it when the suite has them
// (ORBIN_TRANSLATIONS), as in the build tree.
class InstalledOrbin
{
public:
    explicit InstalledOrbin(const QByteArray &ini = {})
    {
        m_installed = m_folder.isValid() && ::chmod(QFile::encodeName(folder()).constData(), 0755) == 0
                      && QFile::copy(qEnvironmentVariable("ORBIN_BINARY"), program());
        if (!qEnvironmentVariableIsEmpty("ORBIN_TRANSLATIONS"))
            QFile::link(qEnvironmentVariable("ORBIN_TRANSLATIONS"), filePath(QStringLiteral("translations")));
        if (!ini.isNull()) {
            QFile file(filePath(QStringLiteral("orbin.ini")));
            m_installed = file.open(QIODevice::WriteOnly) && file.write(ini) == ini.size() && m_installed;
        }
    }

    // True when the program and its orbin.ini are in place.
    bool installed() const { return m_installed; }
    QString folder() const { return m_folder.path(); }
    QString filePath(const QString &name) const { return m_folder.filePath(name); }
    QString program() const { return filePath(QStringLiteral("orbin")); }

private:
    QTemporaryDir m_folder;
    bool m_installed = false;
};

// How the program under test is set up and started: alone, as root, with no
// orbin.ini and no log, in the test's language, unless told otherwise.
struct OrbinSetup
{
    OrbinSetup &withIni(const QByteArray &content) { ini = content; return *this; }
    // Started by the guard, which runs it as nobody.
    OrbinSetup &underGuard() { guarded = true; return *this; }
    // LANG of the session it starts in.
    OrbinSetup &withLanguage(const QString &name) { language = name; return *this; }
    // An orbin.log of that many bytes (sparse) there at its start.
    OrbinSetup &withLogSize(qint64 bytes) { logSize = bytes; return *this; }

    QByteArray ini;
    bool guarded = false;
    QString language;
    qint64 logSize = 0;
};

// One Orbin under test, in a PID namespace of its own that ends with it.
// Alone, it may not restart the machine: no right to the kernel call and no
// system bus to ask logind on. Guarded, the guard (GUARD_BINARY) supervises
// this display for nobody, without power actions. What it writes on standard
// error (the guard's journal, or the program's own diagnostics) is gathered.
class OrbinUnderTest
{
public:
    explicit OrbinUnderTest(const OrbinSetup &setup = {})
        : m_install(setup.ini),
          m_journal(m_process, QProcess::StandardError,
                    setup.guarded ? QStringLiteral("guard journal") : QStringLiteral("orbin standard error"))
    {
        if (setup.guarded || setup.logSize > 0) {
            // A log there before the start, which the client may write
            // when the guard runs it as nobody.
            QFile log(logPath());
            log.open(QIODevice::WriteOnly);
            log.resize(setup.logSize);
            log.close();
            if (setup.guarded)
                ::chown(QFile::encodeName(log.fileName()).constData(), Nobody, Nobody);
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (!setup.guarded)
            environment.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/orbin-test-no-bus");
        if (!setup.language.isEmpty()) {
            for (const char *name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"})
                environment.remove(QString::fromLatin1(name));
            environment.insert(QStringLiteral("LANG"), setup.language);
        }
        m_process.setProcessEnvironment(environment);
        // Alone, the right to restart goes from the inheritable set too: a
        // container (systemd-nspawn) hands it down there, and root keeps
        // whatever is inheritable across exec.
        const QStringList command =
            // The client as the desktop's own user, asked for (the guard never
            // falls back to it): what the customer can do to it is the test.
            setup.guarded ? QStringList{qEnvironmentVariable("GUARD_BINARY"), "--display",
                                        qEnvironmentVariable("DISPLAY"), "--user", "nobody",
                                        "--client-as-desktop-user", "--program", program(), "--no-power-actions"}
                          : QStringList{"setpriv", "--inh-caps=-sys_boot", "--bounding-set=-sys_boot", program()};
        m_process.start("ip", inNamespace("ORBIN_CLIENT_NS",
                                          QStringList{"unshare", "--pid", "--fork", "--kill-child"} + command));
        m_process.waitForStarted();
    }

    ~OrbinUnderTest()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
        // Its namespace ends with the process the test started; wait until
        // the program has gone with it.
        QTRY_VERIFY(pid().isEmpty());
    }

    OrbinUnderTest(const OrbinUnderTest &) = delete;
    OrbinUnderTest &operator=(const OrbinUnderTest &) = delete;

    // Waits until the program has linked to `server` (its NAME has come
    // there) and its lock window covers the screen, the program still
    // running; false when that does not come in time.
    bool linkedAndLocked(SimulatorProcess &server)
    {
        return server.waitFor("< NAME ") >= 0 && QTest::qWaitFor([] { return !lockWindow().isEmpty(); })
               && running();
    }

    // Waits until the program has linked to `server`, which then opens a
    // session (LOGIN); true once the session window is up, the lock window
    // gone by then.
    bool openSession(SimulatorProcess &server)
    {
        if (server.waitFor("< NAME ") < 0)
            return false;
        server.send("LOGIN");
        return QTest::qWaitFor([] { return !sessionWindow().first.isEmpty(); }) && lockWindow().isEmpty();
    }

    QString folder() const { return m_install.folder(); }
    QString program() const { return m_install.program(); }
    QString logPath() const { return m_install.filePath(QStringLiteral("orbin.log")); }
    QByteArray log() const { return fileContents(logPath()); }

    // The program's process id as this side of its PID namespace sees it;
    // empty when it does not run.
    QByteArray pid() const { return runTool("pgrep", {"-f", "^" + program() + "$"}).trimmed(); }

    // A memory figure of the program's from /proc, in KiB: "VmRSS" now,
    // "VmHWM" at its peak; -1 when it cannot be read.
    int memoryKiB(const QByteArray &field) const
    {
        const QByteArray status = fileContents(QStringLiteral("/proc/%1/status").arg(QString::fromLatin1(pid())));
        const qsizetype at = status.indexOf("\n" + field + ':');
        return at < 0 ? -1 : status.mid(at + field.size() + 2).trimmed().split(' ').first().toInt();
    }

    // The process the test started (unshare): the program's or the guard's
    // parent.
    qint64 processId() const { return m_process.processId(); }
    // Whether the program, or its guard, runs.
    bool running() const { return m_process.state() == QProcess::Running; }
    bool ended(int timeout) { return processEnded(m_process, timeout); }
    int exitStatus() const { return exitStatusOf(m_process); }
    const ProcessOutput &journal() const { return m_journal; }

private:
    InstalledOrbin m_install;
    QProcess m_process;
    ProcessOutput m_journal;
};
