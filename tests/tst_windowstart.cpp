// How the guard starts the session window: the environment it is given and,
// as root, the start as the session's user with nothing of the guard's.

#include "root-guard/customerlaunch.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The slots run from the pure environment builder, through turning a session record into a launch,
// to a real start as another user, which is skipped unless the suite runs as root.
class TestWindowStart : public QObject
{
    Q_OBJECT

private slots:
    void environmentTakesOnlyWhatTheDesktopNeeds();
    void launchIsTheSessionUsers();
    void startsAsTheUserWithNothingOfTheGuards();
};

void TestWindowStart::environmentTakesOnlyWhatTheDesktopNeeds()
{
    // The record's display is ":0" while the session's own environment says ":7"; the expected
    // list keeps ":0", so the record wins for DISPLAY.
    DesktopSession session;
    session.id = "c2";
    session.display = ":0";
    session.environment = {
        "DISPLAY=:7", // logind's display wins
        "XAUTHORITY=/run/user/1000/xauth",
        "LANG=de_DE.UTF-8",
        "LC_TIME=en_GB.UTF-8",
        "XDG_CURRENT_DESKTOP=XFCE",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
        "LD_PRELOAD=/home/customer/evil.so",
        "LD_LIBRARY_PATH=/home/customer",
        "QT_PLUGIN_PATH=/home/customer/plugins",
        "QT_QPA_PLATFORM=offscreen",
        "PATH=/home/customer/bin:/usr/bin",
        "HOME=/tmp/elsewhere",
        "XDG_SESSION_DESKTOP=bad\nvalue",
        "GCONV_PATH=/home/customer",
    };
    // Of the guard's entries only TZ and ASAN_OPTIONS reach the expected list; its LANG loses to
    // the session's, and QT_DEBUG_PLUGINS, NOTIFY_SOCKET and its PATH are dropped.
    const std::vector<std::string> guardEnvironment = {
        "LANG=C.UTF-8", "TZ=Europe/Prague", "ASAN_OPTIONS=detect_leaks=0", "QT_DEBUG_PLUGINS=1",
        "NOTIFY_SOCKET=/run/systemd/notify", "PATH=/usr/sbin:/usr/bin"};
    // The user entry is name, home and shell; the runtime directory "/run/user/1000" comes back as
    // XDG_RUNTIME_DIR.
    const std::vector<std::string> built = customerEnvironment({"customer", "/home/customer", "/bin/bash"},
                                                               session, "/run/user/1000", guardEnvironment);
    QStringList got;
    for (const std::string &entry : built)
        got << QString::fromStdString(entry);
    // Sorted so that only the set of entries is compared, not the order customerEnvironment writes
    // them in.
    got.sort();
    // No entry for library loading, plugins, the Qt platform, GCONV_PATH, the session's PATH or
    // HOME, or the value holding a newline survives; HOME, USER, LOGNAME and SHELL come from the
    // user entry, PATH is a fixed list, and XDG_SESSION_TYPE is x11 for a session not marked
    // Wayland.
    const QStringList expected = {
        "ASAN_OPTIONS=detect_leaks=0",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
        "DISPLAY=:0",
        "HOME=/home/customer",
        "LANG=de_DE.UTF-8",
        "LC_TIME=en_GB.UTF-8",
        "LOGNAME=customer",
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "SHELL=/bin/bash",
        "TZ=Europe/Prague",
        "USER=customer",
        "XAUTHORITY=/run/user/1000/xauth",
        "XDG_CURRENT_DESKTOP=XFCE",
        "XDG_RUNTIME_DIR=/run/user/1000",
        "XDG_SESSION_TYPE=x11",
    };
    QCOMPARE(got, expected);

    // A Wayland session without a display of its own: the session's, and the
    // guard's language when the session names none.
    DesktopSession wayland;
    // No display or id is set on the record and the runtime directory passed is empty, so DISPLAY
    // can only come from the session's environment.
    wayland.wayland = true;
    wayland.environment = {"DISPLAY=:1", "WAYLAND_DISPLAY=wayland-0"};
    QStringList second;
    for (const std::string &entry : customerEnvironment({"c", "/home/c", ""}, wayland, "", guardEnvironment))
        second << QString::fromStdString(entry);
    QVERIFY(second.contains("DISPLAY=:1"));
    QVERIFY(second.contains("WAYLAND_DISPLAY=wayland-0"));
    QVERIFY(second.contains("XDG_SESSION_TYPE=wayland"));
    QVERIFY(second.contains("LANG=C.UTF-8"));
    // An empty shell in the user entry gives /bin/sh.
    QVERIFY(second.contains("SHELL=/bin/sh"));
    // An empty runtime directory leaves XDG_RUNTIME_DIR out altogether.
    QVERIFY(second.filter("XDG_RUNTIME_DIR").isEmpty());
}

// The session window runs as the session's user, in the session's
// environment; never in a session of root's.
void TestWindowStart::launchIsTheSessionUsers()
{
    // Needs a "nobody" account on the host; its uid and gid are what the launch must carry.
    const passwd *nobody = ::getpwnam("nobody");
    QVERIFY(nobody);
    DesktopSession session;
    session.id = "c4";
    session.uid = nobody->pw_uid;
    session.display = ":3";
    session.environment = {"LANG=de_DE.UTF-8", "LD_PRELOAD=/tmp/evil.so"};
    WindowLaunch launch;
    std::string error;
    QVERIFY2(prepareWindowLaunch(session, "/usr/lib/orbin/orbin-session", launch, error), error.c_str());
    QCOMPARE(launch.program, std::string("/usr/lib/orbin/orbin-session"));
    QCOMPARE(launch.userName, std::string("nobody"));
    QCOMPARE(launch.uid, nobody->pw_uid);
    QCOMPARE(launch.gid, nobody->pw_gid);
    // The supplementary groups must include the user's primary group.
    QVERIFY(std::find(launch.groups.begin(), launch.groups.end(), nobody->pw_gid) != launch.groups.end());
    const auto has = [&](const std::string &e) {
        return std::find(launch.environment.begin(), launch.environment.end(), e) != launch.environment.end();
    };
    QVERIFY(has("DISPLAY=:3"));
    QVERIFY(has("LANG=de_DE.UTF-8"));
    QVERIFY(has("USER=nobody"));
    // The session's LD_PRELOAD is dropped here as in customerEnvironment.
    QVERIFY(!has("LD_PRELOAD=/tmp/evil.so"));

    // A session of uid 0 is refused, with a reason left in error.
    session.uid = 0;
    QVERIFY(!prepareWindowLaunch(session, "/usr/lib/orbin/orbin-session", launch, error));
    QVERIFY(!error.empty());
}

void TestWindowStart::startsAsTheUserWithNothingOfTheGuards()
{
    if (::geteuid() != 0)
        QSKIP("starting a program as another user needs root; run the suite as root");
    const QString stub = qEnvironmentVariable("GUARD_PROGRAM_STUB");
    QVERIFY2(QFile::exists(stub), "GUARD_PROGRAM_STUB names the stand-in program");

    // The stand-in in a folder of its own that nobody may write.
    QTemporaryDir folder;
    QVERIFY(::chmod(QFile::encodeName(folder.path()).constData(), 0777) == 0);
    const QString program = folder.filePath("program");
    QVERIFY(QFile::copy(stub, program));

    WindowLaunch launch;
    launch.program = program.toStdString();
    // Built by hand rather than through prepareWindowLaunch, so the environment is exactly the one
    // MARK entry checked in the report.
    launch.uid = 65534;
    launch.gid = 65534;
    launch.groups = {65534};
    launch.environment = {"MARK=guarded"};
    // An open descriptor of the guard's that the program must not get.
    const int secret = ::open("/dev/null", O_RDONLY);
    // The descriptor opened just above has no O_CLOEXEC, so its absence from the report's
    // "descriptors 0 1 2" line shows the start closes what it does not pass on.
    WindowProcess window;
    std::string error;
    QVERIFY2(window.start(launch, error), error.c_str());
    QFile report(folder.filePath("report"));
    // Polls for up to 10000 ms for a non-empty report and the done file, the done file telling
    // that the report is complete.
    QTRY_VERIFY_WITH_TIMEOUT(report.exists() && report.size() > 0 && QFile::exists(folder.filePath("done")), 10000);
    QVERIFY(report.open(QIODevice::ReadOnly));
    const QByteArray seen = report.readAll();
    ::close(secret);
    // Compared byte for byte: real and effective uid and gid, the folder line matching the
    // program's own folder, the open descriptors, the whole environment and the session line.
    QCOMPARE(seen, QByteArray("uid 65534 65534\n"
                              "gid 65534 65534\n"
                              "folder " + QFile::encodeName(folder.path()) + "\n"
                              "descriptors 0 1 2\n"
                              "environment MARK=guarded\n"
                              "session leader\n"));

    // Killed without waiting: the guard's own reaping finds it ended by
    // SIGKILL, and the process is no longer its.
    const pid_t pid = window.pid();
    // isRunning() must be false straight after kill(), before anyone has waited for the process.
    window.kill();
    QVERIFY(!window.isRunning());
    int status = 0;
    bool reaped = false;
    // Only a successful waitpid here proves the WindowProcess did not reap the child itself; the
    // flag stops the retried condition from calling waitpid again once it has succeeded.
    QTRY_VERIFY(reaped || (reaped = ::waitpid(pid, &status, WNOHANG) == pid));
    QVERIFY(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

QTEST_GUILESS_MAIN(TestWindowStart)
#include "tst_windowstart.moc"
