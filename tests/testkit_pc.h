#pragma once

// The programs a café PC runs, under test, against the simulator in the
// server's namespace of tests/with-test-network.sh: the daemon, copied with
// the views into a folder of their own as the package puts them in
// /usr/lib/orbin, started in the client's namespace; the greeter without a
// display manager and, while a session runs, the session window, on the
// display of tests/with-virtual-display.sh. The test does around them what
// LightDM and the guard do on the PC. Qt Core and Qt Test alone.

#include "endtoend.h"
#include "testkit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <memory>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

// The accounts the views run as: the greeter's stands in for the display
// manager's, the customer's for the account CUSTOMER names; every Debian
// system has both. The daemon runs as root here (on the PC as its own
// account, orbin).
inline constexpr const char *GreeterAccount = "daemon";
inline constexpr const char *CustomerAccount = "nobody";

// The daemon (DAEMON_BINARY), the greeter (GREETER_BINARY) and the session
// window (SESSION_BINARY) copied into a temporary folder that every account
// may enter, with the daemon's orbin.ini unless `ini` is null and the
// catalogues beside them when the suite has them (ORBIN_TRANSLATIONS); the
// daemon's socket and a runtime folder for each view's account there too.
class InstalledPc
{
public:
    explicit InstalledPc(const QByteArray &ini = {})
    {
        m_installed = m_folder.isValid() && ::chmod(QFile::encodeName(folder()).constData(), 0755) == 0;
        for (const char *variable : {"DAEMON_BINARY", "GREETER_BINARY", "SESSION_BINARY"}) {
            const QString source = qEnvironmentVariable(variable);
            m_installed = QFile::copy(source, filePath(QFileInfo(source).fileName())) && m_installed;
        }
        if (!qEnvironmentVariableIsEmpty("ORBIN_TRANSLATIONS"))
            QFile::link(qEnvironmentVariable("ORBIN_TRANSLATIONS"), filePath(QStringLiteral("translations")));
        if (!ini.isNull()) {
            QFile file(filePath(QStringLiteral("orbin.ini")));
            m_installed = file.open(QIODevice::WriteOnly) && file.write(ini) == ini.size() && m_installed;
        }
        for (const char *account : {GreeterAccount, CustomerAccount}) {
            const passwd *entry = ::getpwnam(account);
            const QByteArray runtime = QFile::encodeName(runtimeFolder(account));
            m_installed = entry && QDir().mkdir(runtimeFolder(account))
                          && ::chown(runtime.constData(), entry->pw_uid, entry->pw_gid) == 0
                          && ::chmod(runtime.constData(), 0700) == 0 && m_installed;
        }
    }

    // True when the programs, their orbin.ini and the runtime folders are in
    // place.
    bool installed() const { return m_installed; }
    QString folder() const { return m_folder.path(); }
    QString filePath(const QString &name) const { return m_folder.filePath(name); }
    QString program(const char *name) const { return filePath(QString::fromLatin1(name)); }
    QString socketPath() const { return filePath(QStringLiteral("views")); }
    QString runtimeFolder(const char *account) const { return filePath(QStringLiteral("run-") + account); }

private:
    QTemporaryDir m_folder;
    bool m_installed = false;
};

// How the PC under test is set up: no orbin.ini and no log, in the test's
// language, unless told otherwise.
struct PcSetup
{
    PcSetup &withIni(const QByteArray &content) { ini = content; return *this; }
    // LANG of every program: the PC's language and the session's.
    PcSetup &withLanguage(const QString &name) { language = name; return *this; }

    QByteArray ini;
    QString language;
};

// One PC under test. The daemon runs as root in a PID namespace of its own
// that ends with it, without the right to restart the machine and without a
// system bus to ask logind on; a daemon run as root takes root's peers as
// views and has no guard, so its orders for the machine wait. The greeter
// runs as GreeterAccount from the start; the session window as
// CustomerAccount, from when the test starts it, as the guard does in the
// customer's session. What each writes on standard error is gathered.
class PcUnderTest
{
public:
    explicit PcUnderTest(const PcSetup &setup = {})
        : m_install(setup.ini), m_language(setup.language),
          m_daemonOutput(m_daemon, QProcess::StandardError, QStringLiteral("daemon standard error")),
          m_greeterOutput(m_greeter, QProcess::StandardError, QStringLiteral("greeter standard error"))
    {
        QProcessEnvironment environment = systemEnvironment();
        environment.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/orbin-test-no-bus");
        if (!m_install.installed())
            qWarning("the programs could not be put in %s", qPrintable(m_install.folder()));
        m_daemon.setProcessEnvironment(environment);
        // The right to restart goes from the inheritable set too: a
        // container (systemd-nspawn) hands it down there, and root keeps
        // whatever is inheritable across exec.
        m_daemon.start("ip", inNamespace("ORBIN_CLIENT_NS",
                                         {"unshare", "--pid", "--fork", "--kill-child", "setpriv",
                                          "--inh-caps=-sys_boot", "--bounding-set=-sys_boot", daemonProgram(),
                                          "--socket", m_install.socketPath(), "--greeter-user",
                                          QString::fromLatin1(GreeterAccount), "--customer",
                                          QString::fromLatin1(CustomerAccount)}));
        m_daemon.waitForStarted();
        startView(m_greeter, GreeterAccount, m_install.program("orbin-greeter"), {"--without-display-manager"});
    }

    ~PcUnderTest()
    {
        m_session.reset();
        m_greeter.kill();
        m_greeter.waitForFinished(5000);
        m_daemon.kill();
        m_daemon.waitForFinished(5000);
        // The daemon's namespace ends with the process the test started;
        // wait until the daemon has gone with it.
        QTRY_VERIFY(daemonPid().isEmpty());
    }

    PcUnderTest(const PcUnderTest &) = delete;
    PcUnderTest &operator=(const PcUnderTest &) = delete;

    // Waits until the daemon has linked to `server` (its NAME has come
    // there) and the greeter's lock covers the screen; false when that does
    // not come in time.
    bool linkedAndLocked(SimulatorProcess &server)
    {
        return server.waitFor("< NAME ") >= 0 && QTest::qWaitFor([this] { return !lockWindow().isEmpty(); })
               && daemonRunning();
    }

    // Waits until the daemon has linked to `server`, which then opens a
    // session (LOGIN): the greeter gives way, the session window starts as
    // the guard starts it and shows. False when any of that does not come.
    bool openSession(SimulatorProcess &server)
    {
        if (server.waitFor("< NAME ") < 0)
            return false;
        server.send("LOGIN");
        return QTest::qWaitFor([this] { return lockWindow().isEmpty(); }) && startSessionWindow()
               && QTest::qWaitFor([this] { return !sessionWindow().first.isEmpty(); });
    }

    // What the guard does once the greeter has started the customer's
    // session while the daemon says unlocked: the session window runs in it
    // as the customer, in the session's environment. False when it does not
    // start.
    bool startSessionWindow()
    {
        m_session = std::make_unique<SessionWindowProcess>();
        startView(m_session->process, CustomerAccount, m_install.program("orbin-session"), {});
        return m_session->process.waitForStarted();
    }

    // What the guard does at the session's end: once the daemon has locked
    // (the server's LOGOUT), the session window covering the session, it has
    // logind end the session, and kills the session window when logind no
    // longer lists it (on the PC the window has mostly gone with the
    // session's display by then; this test's display stays). True when the
    // session window covered the session until that kill.
    bool endSession()
    {
        return m_session && QTest::qWaitFor([this] { return !sessionCover().isEmpty(); }) && killSessionWindow();
    }

    // The guard's kill of the session window (SIGKILL): at the session's
    // end, and at the daemon's release, the customer's session staying
    // without it. True when it ran until this kill ended it.
    bool killSessionWindow()
    {
        if (!m_session)
            return false;
        QProcess &process = m_session->process;
        if (process.state() == QProcess::Running)
            ::kill(pid_t(process.processId()), SIGKILL);
        const bool killed = processEnded(process, 5000) && process.exitStatus() == QProcess::CrashExit
                            && process.exitCode() == SIGKILL;
        m_session.reset();
        return killed;
    }

    // The greeter's lock window on screen: a window of the greeter's that
    // covers the screen; empty when it is not there.
    QByteArray lockWindow() const { return fullScreenWindow(m_greeter.processId()); }
    // The session window on screen, with its place; empty when it is not.
    QPair<QByteArray, QRect> sessionWindow() const
    {
        for (const auto &window : windowsOf(sessionPid(), QStringLiteral("^Orbin$"))) {
            if (window.second.width() < 400)
                return window;
        }
        return {};
    }
    // The session window's black cover, from the server's logout to the
    // session's end.
    QByteArray sessionCover() const { return fullScreenWindow(sessionPid()); }
    // The windows titled so of the greeter and of the session window.
    QList<QPair<QByteArray, QRect>> greeterWindows(const QString &title) const
    {
        return windowsOf(m_greeter.processId(), title);
    }
    QList<QPair<QByteArray, QRect>> sessionWindows(const QString &title) const
    {
        return windowsOf(sessionPid(), title);
    }

    QString logPath() const { return m_install.filePath(QStringLiteral("orbin.log")); }
    QByteArray log() const { return fileContents(logPath()); }

    bool daemonRunning() const { return m_daemon.state() == QProcess::Running && !daemonPid().isEmpty(); }
    bool greeterRunning() const { return m_greeter.state() == QProcess::Running; }
    bool sessionWindowRunning() const { return m_session && m_session->process.state() == QProcess::Running; }

    // A memory figure from /proc, in KiB, of the daemon's, the greeter's or
    // the session window's: "VmRSS" now, "VmHWM" at its peak; -1 when it
    // cannot be read.
    int daemonMemoryKiB(const QByteArray &field) const { return memoryKiB(daemonPid(), field); }
    int greeterMemoryKiB(const QByteArray &field) const
    {
        return memoryKiB(QByteArray::number(m_greeter.processId()), field);
    }
    int sessionMemoryKiB(const QByteArray &field) const { return memoryKiB(QByteArray::number(sessionPid()), field); }

private:
    // The session window with what it writes on standard error.
    struct SessionWindowProcess
    {
        ~SessionWindowProcess()
        {
            process.kill();
            process.waitForFinished(5000);
        }
        QProcess process;
        ProcessOutput output{process, QProcess::StandardError, QStringLiteral("session window standard error")};
    };

    QString daemonProgram() const { return m_install.program("orbin-daemon"); }

    // The daemon's process id as this side of its PID namespace sees it;
    // empty when it does not run.
    QByteArray daemonPid() const
    {
        return runTool("pgrep", {"-f", "^" + QRegularExpression::escape(daemonProgram()) + " "}).trimmed();
    }

    qint64 sessionPid() const { return m_session ? m_session->process.processId() : 0; }

    QProcessEnvironment systemEnvironment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"})
            environment.remove(QString::fromLatin1(name));
        if (!m_language.isEmpty()) {
            for (const char *name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"})
                environment.remove(QString::fromLatin1(name));
            environment.insert(QStringLiteral("LANG"), m_language);
        }
        return environment;
    }

    // A view started as `account`, as the display manager starts the
    // greeter and the guard the session window: that account's own
    // environment on the display, without a session bus.
    void startView(QProcess &process, const char *account, const QString &program, const QStringList &options)
    {
        const passwd *entry = ::getpwnam(account);
        if (!entry)
            qFatal("no account %s", account);
        QProcessEnvironment environment = systemEnvironment();
        environment.insert("HOME", QFile::decodeName(entry->pw_dir));
        environment.insert("USER", QString::fromLatin1(account));
        environment.insert("LOGNAME", QString::fromLatin1(account));
        environment.insert("XDG_RUNTIME_DIR", m_install.runtimeFolder(account));
        process.setProcessEnvironment(environment);
        process.start("setpriv", QStringList{"--reuid", QString::number(entry->pw_uid), "--regid",
                                             QString::number(entry->pw_gid), "--clear-groups", program}
                                     + options
                                     + QStringList{"--socket", m_install.socketPath(), "--daemon-user", "root"});
        process.waitForStarted();
    }

    static QByteArray fullScreenWindow(qint64 pid)
    {
        const QRect screen = screenRect();
        for (const auto &[id, place] : windowsOf(pid, QStringLiteral("^Orbin$"))) {
            if (place == screen)
                return id;
        }
        return {};
    }

    static int memoryKiB(const QByteArray &pid, const QByteArray &field)
    {
        if (pid.isEmpty() || pid == "0")
            return -1;
        const QByteArray status = fileContents(QStringLiteral("/proc/%1/status").arg(QString::fromLatin1(pid)));
        const qsizetype at = status.indexOf("\n" + field + ':');
        return at < 0 ? -1 : status.mid(at + field.size() + 2).trimmed().split(' ').first().toInt();
    }

    InstalledPc m_install;
    QString m_language;
    QProcess m_daemon;
    ProcessOutput m_daemonOutput;
    QProcess m_greeter;
    ProcessOutput m_greeterOutput;
    std::unique_ptr<SessionWindowProcess> m_session;
};
