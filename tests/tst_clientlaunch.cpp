// What the guard starts, and as whom: the client under its own account with
// its own copy of the display's cookie, and the customer's commands as the
// customer, one after another.

#include "root-guard/clientlaunch.h"
#include "root-guard/hookrunner.h"
#include "root-guard/xauthority.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// An X authority field: its length as two bytes, high byte first, then the bytes themselves;
// "pc-07" becomes 0x00 0x05 followed by the five characters.
QByteArray field(const QByteArray &value)
{
    return QByteArray(1, char(value.size() >> 8)) + char(value.size() & 0xff) + value;
}

// One whole X authority record: the family as two big-endian bytes, then address, display number,
// the cookie's name and the cookie data, each written as a field.
QByteArray entry(int family, const QByteArray &address, const QByteArray &number, const QByteArray &data)
{
    return QByteArray(1, char(family >> 8)) + char(family & 0xff) + field(address) + field(number)
           + field("MIT-MAGIC-COOKIE-1") + field(data);
}

// The size is passed explicitly so that NUL bytes inside the string survive the conversion.
QByteArray bytes(const std::string &text)
{
    return QByteArray(text.data(), qsizetype(text.size()));
}

// A Hook request whose argument is the shell line the runner is to start.
GuardProtocol::Message hook(const std::string &line)
{
    GuardProtocol::Message message;
    message.kind = GuardProtocol::Message::Kind::Hook;
    message.argument = line;
    return message;
}
} // namespace

class TestClientLaunch : public QObject
{
    Q_OBJECT

private slots:
    void cookiesForTheDisplayOnly();
    void cookieCopyRefusesWhatIsNotTheDesktopUsers();
    void ownClientEnvironmentLeavesTheDesktopUsersThings();
    void clientStartsAsItsOwnUserWithItsOwnCookie();
    void commandsRunOneAfterAnother();
    void commandsNeverRunAsRootOrTheClient();
    void commandRunsAsTheCustomer();
    void webLinkOpener_data();
    void webLinkOpener();
};

void TestClientLaunch::cookiesForTheDisplayOnly()
{
    // Three records: display 1, then display 0 on host pc-07, then display 0 with a four-byte
    // address in family 0.
    const QByteArray file = entry(256, "pc-07", "1", "other") + entry(256, "pc-07", "0", "mine")
                            + entry(0, QByteArray(4, '\x7f'), "0", "tcp");
    const QByteArray copy = bytes(XAuthority::entriesFor(file.toStdString(), "0"));
    // Both of display 0, for any host, in their order; display 1's is left.
    QCOMPARE(copy, entry(65535, "", "0", "mine") + entry(65535, "", "0", "tcp"));
    QVERIFY(XAuthority::entriesFor(file.toStdString(), "2").empty());
    // A file cut anywhere inside an entry gives nothing rather than a guess.
    const qsizetype first = entry(256, "pc-07", "1", "other").size();
    const qsizetype second = first + entry(256, "pc-07", "0", "mine").size();
    // Every shorter prefix is tried: cutting at first leaves only display 1's record, which gives
    // nothing; a cut past second still holds the whole "mine" record, yet the broken third record
    // makes the whole result empty.
    for (qsizetype size = 1; size < file.size(); ++size) {
        const QByteArray got = bytes(XAuthority::entriesFor(file.left(size).toStdString(), "0"));
        QCOMPARE(got, size == second ? entry(65535, "", "0", "mine") : QByteArray());
    }
}

void TestClientLaunch::cookieCopyRefusesWhatIsNotTheDesktopUsers()
{
    QTemporaryDir folder;
    const QByteArray cookie = entry(256, "pc", "0", "secret");
    QFile source(folder.filePath("Xauthority"));
    QVERIFY(source.open(QIODevice::WriteOnly));
    source.write(cookie);
    source.close();
    QVERIFY(QFile::link(source.fileName(), folder.filePath("link")));
    // A FIFO with no writer would block a plain open for reading; the case name asks that refusing
    // it does not hang the test.
    QVERIFY(::mkfifo(QFile::encodeName(folder.filePath("fifo")).constData(), 0600) == 0);
    const std::string target = folder.filePath("copy").toStdString();
    const uid_t me = ::getuid();
    const gid_t group = ::getgid();
    std::string error;

    struct Case { const char *name; std::string source; uid_t owner; const char *display; };
    // The owner given is the account the source file has to belong to; me + 1 makes a real file
    // count as another user's, and ":5" has no record in the file.
    const Case refused[] = {
        {"a link", folder.filePath("link").toStdString(), me, ":0"},
        {"a FIFO (without blocking)", folder.filePath("fifo").toStdString(), me, ":0"},
        {"another user's file", source.fileName().toStdString(), me + 1, ":0"},
        {"no cookie for the display", source.fileName().toStdString(), me, ":5"},
        {"a missing file", folder.filePath("none").toStdString(), me, ":0"},
    };
    // Each refusal has to fail, give an error text, and leave no target file behind.
    for (const Case &c : refused) {
        error.clear();
        QVERIFY2(!XAuthority::copyForDisplay(c.source, c.owner, c.display, target, me, group, error), c.name);
        QVERIFY2(!error.empty(), c.name);
        QVERIFY2(!QFile::exists(folder.filePath("copy")), c.name);
    }

    QVERIFY2(XAuthority::copyForDisplay(source.fileName().toStdString(), me, ":0", target, me, group, error),
             error.c_str());
    QFile copy(folder.filePath("copy"));
    QVERIFY(copy.open(QIODevice::ReadOnly));
    // Only display 0's record is written, rewritten to family 65535 with an empty address.
    QCOMPARE(copy.readAll(), entry(65535, "", "0", "secret"));
    struct stat status;
    QVERIFY(::stat(target.c_str(), &status) == 0);
    QCOMPARE(status.st_mode & 07777, mode_t(0600));
    // Nothing matching copy.* is left next to the target after a successful copy.
    QCOMPARE(QDir(folder.path()).entryList({"copy.*"}, QDir::Files | QDir::System | QDir::Hidden), QStringList());
}

void TestClientLaunch::ownClientEnvironmentLeavesTheDesktopUsersThings()
{
    DesktopSession session;
    session.display = ":0";
    session.environment = {"XAUTHORITY=/home/customer/.Xauthority", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
                           "WAYLAND_DISPLAY=wayland-0", "LANG=de_DE.UTF-8", "LD_PRELOAD=/tmp/evil.so"};
    QStringList got;
    // The session's XAUTHORITY, DBus address, WAYLAND_DISPLAY and LD_PRELOAD are dropped; LANG
    // comes from the session, TZ from the extra list, and PATH=/root/bin from that list is
    // replaced by a fixed PATH.
    for (const std::string &e : ownClientEnvironment({"orbin", "/var/lib/orbin", "/usr/sbin/nologin"}, session,
                                                     "/run/orbin/session-2", "/run/orbin/session-2/Xauthority",
                                                     {"TZ=Europe/Prague", "PATH=/root/bin"}))
        got << QString::fromStdString(e);
    // Sorted before comparing, because only the set of entries matters here, not their order.
    got.sort();
    QCOMPARE(got, QStringList({"DBUS_SESSION_BUS_ADDRESS=disabled:", "DISPLAY=:0", "HOME=/var/lib/orbin", "LANG=de_DE.UTF-8", "LOGNAME=orbin",
                               "PATH=/usr/local/bin:/usr/bin:/bin", "SHELL=/usr/sbin/nologin",
                               "TZ=Europe/Prague", "USER=orbin", "XAUTHORITY=/run/orbin/session-2/Xauthority",
                               "XDG_RUNTIME_DIR=/run/orbin/session-2", "XDG_SESSION_TYPE=x11"}));

    // The customer's commands get the desktop user's own.
    QStringList customer;
    // For the customer, XAUTHORITY and the DBus address come from the session and the runtime
    // folder is the one passed in; LD_PRELOAD is still left out.
    for (const std::string &e : customerEnvironment({"customer", "/home/customer", "/bin/bash"}, session,
                                                    "/run/user/1000", {}))
        customer << QString::fromStdString(e);
    QVERIFY(customer.contains("XAUTHORITY=/home/customer/.Xauthority"));
    QVERIFY(customer.contains("DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus"));
    QVERIFY(customer.contains("XDG_RUNTIME_DIR=/run/user/1000"));
    QVERIFY(customer.filter("LD_PRELOAD").isEmpty());
}

void TestClientLaunch::clientStartsAsItsOwnUserWithItsOwnCookie()
{
    if (::geteuid() != 0)
        QSKIP("handing folders and cookies to other users needs root; run the suite as root");
    // The desktop's user is nobody, the client's daemon: two accounts every
    // Debian system has.
    const passwd *client = ::getpwnam("daemon");
    QVERIFY(client);
    QTemporaryDir folder;
    // QTemporaryDir makes a folder only its owner can enter; 0755 lets the client's account reach
    // the run folder created inside it.
    QVERIFY(::chmod(QFile::encodeName(folder.path()).constData(), 0755) == 0);
    const QString cookieFile = folder.filePath("customer-xauth");
    QFile cookie(cookieFile);
    QVERIFY(cookie.open(QIODevice::WriteOnly));
    cookie.write(entry(256, "pc", "7", "desk"));
    cookie.close();
    // The cookie file has to belong to the session's uid, 65534, or copying it is refused, as the
    // previous test shows.
    QVERIFY(::chown(QFile::encodeName(cookieFile).constData(), 65534, 65534) == 0);

    DesktopSession session;
    session.id = "c3";
    session.uid = 65534;
    session.display = ":7";
    session.environment = {"XAUTHORITY=" + cookieFile.toStdString()};
    // The client's program, the account it runs as, and the runtime root in which one folder per
    // session is made.
    LaunchSettings settings{"/usr/lib/orbin/orbin", "daemon", folder.filePath("run").toStdString()};
    ClientLaunch launch;
    std::string error;
    QVERIFY2(prepareClientLaunch(session, settings, launch, error), error.c_str());
    QCOMPARE(launch.uid, client->pw_uid);
    QCOMPARE(launch.userName, std::string("daemon"));
    QVERIFY(launch.notes.empty());

    struct stat status;
    // The per-session folder is the runtime root plus "/session-" plus the session id, so "c3"
    // gives session-c3.
    const std::string runtime = settings.runtimeRoot + "/session-c3";
    // lstat is used so that a link in that place would not pass for the folder.
    QVERIFY(::lstat(runtime.c_str(), &status) == 0);
    QCOMPARE(status.st_uid, client->pw_uid);
    QCOMPARE(status.st_mode & 07777, mode_t(0700));
    QVERIFY(::lstat((runtime + "/Xauthority").c_str(), &status) == 0);
    QCOMPARE(status.st_uid, client->pw_uid);
    QCOMPARE(status.st_mode & 07777, mode_t(0600));
    const auto has = [&](const std::string &e) {
        return std::find(launch.environment.begin(), launch.environment.end(), e) != launch.environment.end();
    };
    QVERIFY(has("XAUTHORITY=" + runtime + "/Xauthority"));
    QVERIFY(has("XDG_RUNTIME_DIR=" + runtime));
    QVERIFY(has("DISPLAY=:7"));
    // With no cache folder set, no XDG_CACHE_HOME is handed on.
    QVERIFY(std::none_of(launch.environment.begin(), launch.environment.end(),
                         [](const std::string &e) { return e.rfind("XDG_CACHE_HOME=", 0) == 0; }));

    // A cache of the client user's own is handed on; one anybody else could
    // have made or changed is not.
    const std::string cache = folder.filePath("cache").toStdString();
    // A 0700 cache owned by the client's account; has() reads launch.environment afresh, so each
    // check below sees the newest prepare call.
    QVERIFY(::mkdir(cache.c_str(), 0700) == 0 && ::chown(cache.c_str(), client->pw_uid, client->pw_gid) == 0);
    settings.cacheFolder = cache;
    QVERIFY2(prepareClientLaunch(session, settings, launch, error), error.c_str());
    QVERIFY(has("XDG_CACHE_HOME=" + cache));
    // Once the group may write it (0770), the same folder is no longer handed on.
    QVERIFY(::chmod(cache.c_str(), 0770) == 0);
    QVERIFY2(prepareClientLaunch(session, settings, launch, error), error.c_str());
    QVERIFY(!has("XDG_CACHE_HOME=" + cache));

    // Once the session is over, its folder and cookie go, and what the
    // client left there (its lock) with them.
    QVERIFY(::close(::open((runtime + "/orbin-display_7.lock").c_str(), O_CREAT | O_WRONLY, 0600)) == 0);
    QVERIFY2(removeClientFolder(settings, session.id, error), error.c_str());
    QVERIFY(::lstat(runtime.c_str(), &status) != 0 && errno == ENOENT);
    // Removing a folder that is already gone still succeeds.
    QVERIFY2(removeClientFolder(settings, session.id, error), error.c_str());

    // A folder planted as a link in the runtime root is not followed, when
    // starting or when cleaning up.
    QVERIFY(::symlink(folder.path().toLocal8Bit().constData(), runtime.c_str()) == 0);
    QVERIFY(!prepareClientLaunch(session, settings, launch, error));
    QVERIFY(::lstat(folder.path().toLocal8Bit().constData(), &status) == 0);
    // The target still belongs to root, so preparing did not hand it to the client through the
    // link.
    QCOMPARE(status.st_uid, uid_t(0));
    QVERIFY(!removeClientFolder(settings, session.id, error));
    // Cleanup refused, and the cookie file in the link's target is still there.
    QVERIFY(QFile::exists(cookieFile));

    // Never as root, never as the desktop's own user.
    settings.clientUser = "root";
    QVERIFY(!prepareClientLaunch(session, settings, launch, error));
    // nobody is the desktop's own account here (uid 65534), so it is refused as the client's
    // account too.
    settings.clientUser = "nobody";
    QVERIFY(!prepareClientLaunch(session, settings, launch, error));
}

void TestClientLaunch::commandsRunOneAfterAnother()
{
    qint64 now = 0;
    std::vector<HookRunner::Command> started;
    pid_t next = 100;
    // The starter records each command and hands out pids 100, 101 and so on; the clock returns
    // now, so the test moves time by hand.
    HookRunner runner([&](const HookRunner::Command &c, std::string &) { started.push_back(c); return next++; },
                      [&] { return now; });
    DesktopSession session;
    session.id = "c1";
    session.uid = 65534; // nobody: an account every system has
    DesktopSession other = session;
    other.id = "c2";

    runner.run(session, hook("first"));
    runner.run(session, hook("second"));
    GuardProtocol::Message open;
    open.kind = GuardProtocol::Message::Kind::OpenLink;
    open.argument = "http://example.org/a b;$(x)";
    runner.run(session, open);
    // c1's "first" starts as pid 100 while "second" and the link wait; c2's "elsewhere" starts at
    // once as pid 101.
    runner.run(other, hook("elsewhere"));
    // One at a time per session; another session does not wait.
    QCOMPARE(started.size(), size_t(2));
    // A hook line runs through /bin/sh -c as a single argument.
    QCOMPARE(started[0].arguments, (std::vector<std::string>{"/bin/sh", "-c", "first"}));
    QCOMPARE(started[1].arguments.back(), std::string("elsewhere"));
    QCOMPARE(started[0].uid, uid_t(65534));

    QVERIFY(!runner.childExited(999, 0)); // not one of the runner's
    QVERIFY(!runner.idle("c1"));
    // The exit of pid 100 frees c1, so "second" starts as pid 102.
    QVERIFY(runner.childExited(100, 0));
    QCOMPARE(started.size(), size_t(3));
    QCOMPARE(started[2].arguments.back(), std::string("second"));

    // One that runs on past the hold no longer holds back the next; the web
    // address is one argument, never a shell line.
    now = HookRunner::HoldMilliseconds - 1;
    runner.tick();
    QCOMPARE(started.size(), size_t(3));
    now = HookRunner::HoldMilliseconds + 1;
    runner.tick();
    // Just past the hold, the link starts as pid 103 while 102 is still running.
    QCOMPARE(started.size(), size_t(4));
    QCOMPARE(started[3].arguments.back(), std::string("http://example.org/a b;$(x)"));
    // gio needs "open" before the address, so it has three arguments; xdg-open has two.
    QCOMPARE(started[3].arguments.size(), started[3].arguments.front() == "/usr/bin/gio" ? size_t(3) : size_t(2));
    QVERIFY(runner.childExited(102, 0)); // the released one is still reaped as the runner's
    QVERIFY(!runner.idle("c1"));
    QVERIFY(runner.childExited(103, 0));
    QVERIFY(runner.idle("c1"));
    QVERIFY(runner.idle("never-seen"));

    // A session that has gone loses what waits for it.
    DesktopSession gone = session;
    gone.id = "c3";
    // "running" starts as pid 104 and "waiting" is queued.
    runner.run(gone, hook("running"));
    runner.run(gone, hook("waiting"));
    QCOMPARE(started.size(), size_t(5));
    runner.sessionGone("c3");
    QVERIFY(runner.childExited(104, 0));
    // Pid 104 is still reaped as the runner's, but the dropped "waiting" never starts.
    QCOMPARE(started.size(), size_t(5));

    // The queue is bounded.
    DesktopSession busy = session;
    busy.id = "c9";
    // Traced: the first request starts, QueueLimit are queued, and the last 4 are dropped.
    for (size_t i = 0; i < HookRunner::QueueLimit + 5; ++i)
        runner.run(busy, hook(std::to_string(i)));
    size_t ran = 0;
    // Each exit of the newest pid starts the next queued one and raises next; after the last
    // queued one exits, nothing new starts, so next - 1 names a pid already reaped, childExited
    // returns false, and the loop stops.
    for (pid_t pid = next - 1; runner.childExited(pid, 0); pid = next - 1)
        ++ran;
    QCOMPARE(ran, HookRunner::QueueLimit + 1); // the one running, then the ones that waited
}

void TestClientLaunch::commandsNeverRunAsRootOrTheClient()
{
    int starts = 0;
    // Each start would count; this runner is built without a clock.
    HookRunner runner([&](const HookRunner::Command &, std::string &) { ++starts; return pid_t(50); });
    runner.setClientUid(65534);
    DesktopSession root;
    root.id = "r";
    root.uid = 0;
    runner.run(root, hook("id"));
    DesktopSession client;
    client.id = "o";
    client.uid = 65534;
    runner.run(client, hook("id"));
    // A session as root and a session whose uid is the client's uid (65534) both start nothing.
    QCOMPARE(starts, 0);
}

void TestClientLaunch::commandRunsAsTheCustomer()
{
    if (::geteuid() != 0)
        QSKIP("running a command as another user needs root; run the suite as root");
    QTemporaryDir folder;
    // 0777 lets uid 65534 write the out file inside the root-owned folder.
    QVERIFY(::chmod(QFile::encodeName(folder.path()).constData(), 0777) == 0);
    const QString out = folder.filePath("out");
    HookRunner::Command command;
    // The command writes its uid, the descriptors it holds, and the MARK variable to the same
    // file, in that order.
    command.arguments = {"/bin/sh", "-c", "id -u >" + out.toStdString() + "; ls /proc/self/fd >>" + out.toStdString()
                                              + "; echo \"$MARK\" >>" + out.toStdString()};
    command.uid = 65534;
    command.gid = 65534;
    command.groups = {65534};
    // A working folder that does not exist, yet the expected output below shows the command still
    // runs and exits 0.
    command.folder = "/nonexistent";
    command.environment = {"MARK=customer"};
    std::string error;
    const pid_t pid = HookRunner::startProcess(command, error);
    QVERIFY2(pid > 0, error.c_str());
    int status = -1;
    // The test reaps the child itself, since startProcess only returns its pid.
    QCOMPARE(::waitpid(pid, &status, 0), pid);
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    QFile file(out);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // As the customer, with only the standard descriptors (and the one ls
    // reads the folder with), and the environment it was given.
    QCOMPARE(file.readAll(), QByteArray("65534\n0\n1\n2\n3\ncustomer\n"));
}

// The desktop's own opener where it is installed, GIO's otherwise; the
// address always one argument.
void TestClientLaunch::webLinkOpener_data()
{
    QTest::addColumn<bool>("xdgOpen");
    QTest::addColumn<QStringList>("command");
    QTest::newRow("xdg-utils installed") << true << QStringList{"/usr/bin/xdg-open", "http://a.example/x y"};
    QTest::newRow("without it") << false << QStringList{"/usr/bin/gio", "open", "http://a.example/x y"};
}

void TestClientLaunch::webLinkOpener()
{
    QFETCH(bool, xdgOpen);
    QStringList command;
    // The probe reports /usr/bin/xdg-open as present only for the installed row; every other path
    // is reported missing.
    for (const std::string &argument :
         webLinkCommand("http://a.example/x y", [&](const char *path) { return xdgOpen && !std::strcmp(path, "/usr/bin/xdg-open"); }))
        command << QString::fromStdString(argument);
    // The space in the address stays inside a single argument in both rows.
    QTEST(command, "command");
}

QTEST_GUILESS_MAIN(TestClientLaunch)
#include "tst_clientlaunch.moc"
