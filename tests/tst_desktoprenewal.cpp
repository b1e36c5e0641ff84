// The renewal of a customer's desktop: the saved desktop saved from a home, the
// home renewed from it on a tmpfs, and the customer's leftovers removed;
// none of it following what a customer planted. As root, in a mount
// namespace of the test's own, on a tree below /run (whose folders are
// root's alone, as the renewal demands).
#include "account/accountcleanup.h"
#include "account/desktoprenewal.h"
#include "account/guardsettings.h"

#include <QTest>

#include <linux/keyctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <mqueue.h>
#include <sched.h>
#include <string>
#include <csignal>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace DesktopRenewal;

namespace {
constexpr uid_t Customer = 65534; // nobody: every system has it
constexpr uid_t Other = 1;        // daemon
constexpr uid_t Unused = 64999;   // no account: processes of its own are the test's

std::string read(const std::string &path)
{
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return "(none)";
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, size_t(got));
    ::close(fd);
    return text;
}

bool write(const std::string &path, const std::string &text, uid_t owner, mode_t mode = 0644)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    const bool done = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fchown(fd, owner, owner) == 0
                      && ::fchmod(fd, mode) == 0;
    ::close(fd);
    return done;
}

bool folder(const std::string &path, uid_t owner, mode_t mode = 0755)
{
    return ::mkdir(path.c_str(), mode) == 0 && ::chown(path.c_str(), owner, owner) == 0
           && ::chmod(path.c_str(), mode) == 0;
}

bool exists(const std::string &path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

struct stat statOf(const std::string &path)
{
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return status;
}

// How many of the renewal's homes are mounted on `path`.
int homesMountedOn(const std::string &path)
{
    const std::string table = read("/proc/self/mountinfo");
    int count = 0;
    size_t at = 0;
    const std::string needle = " " + path + " ";
    while ((at = table.find(needle, at)) != std::string::npos) {
        const size_t end = table.find('\n', at);
        if (table.substr(at, end - at).find(" - tmpfs orbin-desktop ") != std::string::npos)
            ++count;
        at = end;
    }
    return count;
}
} // namespace

class TestDesktopRenewal : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void savedDesktopIsRootsAndKeepsLinksAsLinks();
    void renewedHomeIsExactlyTheSavedDesktop();
    void savedDesktopTooBigLeavesNoHalfHome();
    void refusedWithoutAChange_data();
    void refusedWithoutAChange();
    void leftoversGoAndNothingElse();
    void ipcAndKeysOfTheAccountGo();
    void everyMountOnTheHomeGoes();
    void endsEveryProcessOfTheAccount();
    void processesItCannotEndAreTold();
    void sizes_data();
    void sizes();
    void settings();
    void onlyCustomersAreRenewed();

private:
    std::string m_base;
    Account m_account;
    Paths m_paths;
};

void TestDesktopRenewal::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("mounting homes and handing files to other users needs root; run the suite as root");
    // The homes mounted here stay in this process's own mount namespace,
    // the IPC objects in its own IPC namespace.
    QVERIFY2(::unshare(CLONE_NEWNS | CLONE_NEWIPC) == 0, std::strerror(errno));
    QVERIFY(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
}

void TestDesktopRenewal::init()
{
    char base[] = "/run/tst-desktop-XXXXXX";
    QVERIFY(::mkdtemp(base));
    m_base = base;
    QVERIFY(::chmod(base, 0755) == 0);
    QVERIFY(folder(m_base + "/home", 0));
    QVERIFY(folder(m_base + "/home/customer", Customer, 0700));
    m_account = {"customer", Customer, Customer, m_base + "/home/customer"};
    m_paths.savedRoot = m_base + "/saved desktops";
    m_paths.temporaryFolders = {m_base + "/tmp", m_base + "/shm"};
    m_paths.crontabs = m_base + "/crontabs";
    m_paths.atJobs = m_base + "/atjobs";
    m_paths.lingering = m_base + "/linger";

    // The home as the owner set it up.
    const std::string home = m_account.home;
    QVERIFY(write(home + "/start-page.html", "<h1>Welcome</h1>\n", Customer));
    QVERIFY(folder(home + "/.config", Customer, 0700));
    QVERIFY(folder(home + "/.config/launcher", Customer, 0700));
    QVERIFY(write(home + "/.config/launcher/games.conf", std::string(100000, 'g'), Customer, 0600));
    QVERIFY(write(home + "/run-me.sh", "#!/bin/sh\n", Customer, 0775));
    QVERIFY(::symlink("/etc/hostname", (home + "/hostname-link").c_str()) == 0);
    QVERIFY(::lchown((home + "/hostname-link").c_str(), Customer, Customer) == 0);
    QVERIFY(::mkfifo((home + "/pipe").c_str(), 0600) == 0);
}

void TestDesktopRenewal::cleanup()
{
    // Whatever a failed test left running as the unused uid.
    std::string error;
    endAccountProcesses(Unused, 5000, error);
    // Every home mounted here first, then the tree.
    while (homesMountedOn(m_account.home) > 0)
        QVERIFY(::umount2(m_account.home.c_str(), MNT_DETACH) == 0);
    QVERIFY(std::system(("rm -rf -- '" + m_base + "'").c_str()) == 0);
}

void TestDesktopRenewal::savedDesktopIsRootsAndKeepsLinksAsLinks()
{
    // The running session's own, saved along by an owner who set the home
    // up in it: never part of a saved desktop (a stale .Xauthority kept a
    // renewed session from ever showing its lock).
    const std::string home = m_account.home;
    QVERIFY(write(home + "/.Xauthority", "cookie", Customer, 0600));
    QVERIFY(write(home + "/.ICEauthority", "cookie", Customer, 0600));
    QVERIFY(write(home + "/.xsession-errors", "log", Customer, 0600));
    QVERIFY(write(home + "/.xsession-errors.old", "log", Customer, 0600));
    QVERIFY(folder(home + "/.cache", Customer, 0700));
    QVERIFY(write(home + "/.cache/thumbnail.png", "png", Customer, 0600));
    QVERIFY(folder(home + "/.config/cache", Customer, 0700)); // only at the top

    SavedDesktop record;
    std::string error;
    QVERIFY2(saveDesktop(m_account, m_paths, record, error), error.c_str());
    std::vector<std::string> leftOut = record.leftOut;
    std::sort(leftOut.begin(), leftOut.end());
    QCOMPARE(leftOut, (std::vector<std::string>{".ICEauthority", ".Xauthority", ".cache", ".xsession-errors",
                                                ".xsession-errors.old"}));
    for (const char *name : {"/.Xauthority", "/.ICEauthority", "/.xsession-errors", "/.cache"})
        QVERIFY2(!exists(m_paths.savedRoot + "/customer" + name), name);
    QVERIFY(exists(m_paths.savedRoot + "/customer/.config/cache"));
    QCOMPARE(record.files, uint64_t(3));
    QCOMPARE(record.folders, uint64_t(3));
    QCOMPARE(record.links, uint64_t(1));
    QCOMPARE(record.skipped, uint64_t(1)); // the pipe
    QCOMPARE(record.bytes, uint64_t(17 + 100000 + 10));

    const std::string saved = m_paths.savedRoot + "/customer";
    QCOMPARE(statOf(m_paths.savedRoot).st_mode & 07777, mode_t(0700));
    QCOMPARE(statOf(saved + "/run-me.sh").st_uid, uid_t(0));
    QCOMPARE(statOf(saved + "/run-me.sh").st_mode & 07777, mode_t(0755)); // nobody else may write
    QCOMPARE(statOf(saved + "/.config/launcher/games.conf").st_mode & 07777, mode_t(0600));
    QVERIFY(S_ISLNK(statOf(saved + "/hostname-link").st_mode));
    QVERIFY(!exists(saved + "/pipe"));

    SavedDesktop shown;
    QVERIFY2(readSavedDesktop("customer", m_paths, shown, error), error.c_str());
    QCOMPARE(shown.leftOut.size(), size_t(5));
    QCOMPARE(shown.files, record.files);
    QCOMPARE(shown.bytes, record.bytes);
    QVERIFY(shown.savedAt > 0);

    // Saved again after a change: the new one replaces the old, whole.
    QVERIFY(write(m_account.home + "/start-page.html", "<h1>Hello</h1>\n", Customer));
    QVERIFY2(saveDesktop(m_account, m_paths, record, error), error.c_str());
    QCOMPARE(read(saved + "/start-page.html"), std::string("<h1>Hello</h1>\n"));
    QVERIFY(!exists(m_paths.savedRoot + "/.customer.old"));
    QVERIFY(!exists(m_paths.savedRoot + "/.customer.new"));
}

void TestDesktopRenewal::renewedHomeIsExactlyTheSavedDesktop()
{
    SavedDesktop record;
    std::string error;
    QVERIFY2(saveDesktop(m_account, m_paths, record, error), error.c_str());

    // The first customer's hour, and a second's, and a third's.
    const std::string home = m_account.home;
    const std::string outside = m_base + "/outside.txt";
    QVERIFY(write(outside, "root's own\n", 0, 0600));
    for (int round = 0; round < 3; ++round) {
        QVERIFY2(renewHome(m_account, m_paths, uint64_t(64) << 20, error), error.c_str());
        QCOMPARE(homesMountedOn(home), 1); // the earlier one went
        struct statfs kind;
        QVERIFY(::statfs(home.c_str(), &kind) == 0);
        QCOMPARE(kind.f_type, decltype(kind.f_type)(0x01021994)); // tmpfs
        QCOMPARE(statOf(home).st_uid, Customer);
        QCOMPARE(statOf(home).st_mode & 07777, mode_t(0700));
        QCOMPARE(read(home + "/start-page.html"), std::string("<h1>Welcome</h1>\n"));
        QCOMPARE(read(home + "/.config/launcher/games.conf"), std::string(100000, 'g'));
        QCOMPARE(statOf(home + "/.config/launcher/games.conf").st_uid, Customer);
        QCOMPARE(statOf(home + "/.config/launcher").st_uid, Customer);
        QCOMPARE(statOf(home + "/run-me.sh").st_mode & 07777, mode_t(0755));
        QVERIFY(S_ISLNK(statOf(home + "/hostname-link").st_mode));
        QVERIFY(!exists(home + "/secret.txt"));

        // What a customer leaves: a secret, a changed file, a folder
        // replaced by a link to a file of root's, and a link in the saved desktop's
        // place pointing at it too.
        QVERIFY(write(home + "/secret.txt", "password\n", Customer));
        QVERIFY(write(home + "/start-page.html", "changed\n", Customer));
        QVERIFY(std::system(("rm -rf -- '" + home + "/.config'").c_str()) == 0);
        QVERIFY(::symlink(outside.c_str(), (home + "/.config").c_str()) == 0);
    }
    QCOMPARE(read(outside), std::string("root's own\n"));
    QCOMPARE(statOf(outside).st_uid, uid_t(0));
}

void TestDesktopRenewal::savedDesktopTooBigLeavesNoHalfHome()
{
    // 20 MiB of saved desktop for a home capped at 16 MiB: the fresh home is
    // taken away again, and the home on disk shows.
    QVERIFY(write(m_account.home + "/big.dat", std::string(20 << 20, 'b'), Customer));
    SavedDesktop record;
    std::string error;
    QVERIFY2(saveDesktop(m_account, m_paths, record, error), error.c_str());
    QVERIFY(!renewHome(m_account, m_paths, uint64_t(16) << 20, error));
    QVERIFY2(error.find("could not be copied") != std::string::npos, error.c_str());
    QCOMPARE(homesMountedOn(m_account.home), 0);
    QVERIFY(exists(m_account.home + "/pipe")); // the home on disk
}

void TestDesktopRenewal::refusedWithoutAChange_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("saved desktop is a link") << "saved-link";
    QTest::newRow("saved desktop is the customer's") << "saved-customers";
    QTest::newRow("root of the saved desktops writable by others") << "root-writable";
    QTest::newRow("home is a link") << "home-link";
    QTest::newRow("home is another user's") << "home-others";
    QTest::newRow("home inside a folder others may write") << "parent-writable";
    QTest::newRow("home inside another user's tree") << "parent-others";
}

void TestDesktopRenewal::refusedWithoutAChange()
{
    QFETCH(QString, fault);
    SavedDesktop record;
    std::string error;
    QVERIFY2(saveDesktop(m_account, m_paths, record, error), error.c_str());
    const std::string home = m_account.home;
    const std::string saved = m_paths.savedRoot + "/customer";
    if (fault == "saved-link") {
        QVERIFY(::rename(saved.c_str(), (m_base + "/elsewhere").c_str()) == 0);
        QVERIFY(::symlink((m_base + "/elsewhere").c_str(), saved.c_str()) == 0);
    } else if (fault == "saved-customers") {
        QVERIFY(::chown(saved.c_str(), Customer, Customer) == 0);
    } else if (fault == "root-writable") {
        QVERIFY(::chmod(m_paths.savedRoot.c_str(), 0777) == 0);
    } else if (fault == "home-link") {
        QVERIFY(::rename(home.c_str(), (m_base + "/real-home").c_str()) == 0);
        QVERIFY(::symlink((m_base + "/real-home").c_str(), home.c_str()) == 0);
    } else if (fault == "home-others") {
        QVERIFY(::chown(home.c_str(), Other, Other) == 0);
    } else if (fault == "parent-writable") {
        QVERIFY(::chmod((m_base + "/home").c_str(), 0777) == 0);
    } else if (fault == "parent-others") {
        QVERIFY(::chown((m_base + "/home").c_str(), Other, Other) == 0);
    }
    QVERIFY(!renewHome(m_account, m_paths, uint64_t(64) << 20, error));
    QVERIFY(!error.empty());
    qInfo("%s", error.c_str());
    QCOMPARE(homesMountedOn(home), 0);
    QCOMPARE(homesMountedOn(m_base + "/real-home"), 0);
    QVERIFY(!exists(m_base + "/elsewhere/secret.txt"));
}

void TestDesktopRenewal::leftoversGoAndNothingElse()
{
    QVERIFY(folder(m_base + "/tmp", 0, 01777));
    QVERIFY(folder(m_base + "/shm", 0, 01777));
    QVERIFY(folder(m_base + "/lock", 0, 01777));
    QVERIFY(folder(m_base + "/crontabs", 0, 01730));
    QVERIFY(folder(m_base + "/atjobs", Other, 01770));
    QVERIFY(folder(m_base + "/linger", 0, 0755));
    m_paths.temporaryFolders.push_back(m_base + "/lock");
    const std::string outside = m_base + "/outside.txt";
    QVERIFY(write(outside, "root's own\n", 0, 0644));

    // The customer's: a file, a name full of newlines, a folder with a
    // nested folder and a link to root's file, a link in /tmp itself, a
    // lock file.
    QVERIFY(write(m_base + "/tmp/download.iso", std::string(4096, 'x'), Customer));
    QVERIFY(write(m_base + "/tmp/a\nb\n\nc", "odd\n", Customer));
    QVERIFY(folder(m_base + "/tmp/profile", Customer, 0700));
    QVERIFY(folder(m_base + "/tmp/profile/cookies", Customer, 0700));
    QVERIFY(write(m_base + "/tmp/profile/cookies/jar", "session=1\n", Customer));
    QVERIFY(::symlink(outside.c_str(), (m_base + "/tmp/profile/shadow").c_str()) == 0);
    QVERIFY(::symlink(outside.c_str(), (m_base + "/tmp/link").c_str()) == 0);
    QVERIFY(::lchown((m_base + "/tmp/link").c_str(), Customer, Customer) == 0);
    QVERIFY(write(m_base + "/shm/segment", "shared\n", Customer));
    QVERIFY(write(m_base + "/lock/LCK..ttyS0", "4242\n", Customer));
    // Inside root's sticky folders, at any depth: the X and ICE sockets'
    // folders, and one nested in another.
    QVERIFY(folder(m_base + "/tmp/.X11-unix", 0, 01777));
    QVERIFY(write(m_base + "/tmp/.X11-unix/X9", "", Customer));
    QVERIFY(write(m_base + "/tmp/.X11-unix/X0", "", 0)); // the display manager's
    QVERIFY(folder(m_base + "/tmp/.X11-unix/deeper", 0, 01777));
    QVERIFY(folder(m_base + "/tmp/.X11-unix/deeper/hidden", Customer, 0700));
    QVERIFY(write(m_base + "/tmp/.X11-unix/deeper/hidden/secret", "secret\n", Customer));
    QVERIFY(folder(m_base + "/tmp/.ICE-unix", 0, 01777));
    QVERIFY(write(m_base + "/tmp/.ICE-unix/1234", "", Customer));
    // Somebody else's, kept: also what the customer put in their folder.
    QVERIFY(write(m_base + "/tmp/theirs", "theirs\n", Other));
    QVERIFY(folder(m_base + "/tmp/their-folder", Other, 0777));
    QVERIFY(write(m_base + "/tmp/their-folder/dropped", "x\n", Customer));
    QVERIFY(write(m_base + "/crontabs/daemon", "* * * * * fine\n", Other, 0600));
    QVERIFY(write(m_base + "/atjobs/a0002", "theirs\n", Other, 0700));
    QVERIFY(write(m_base + "/linger/daemon", "", 0, 0644));
    // The customer's jobs.
    QVERIFY(write(m_base + "/crontabs/customer", "* * * * * evil\n", Customer, 0600));
    QVERIFY(write(m_base + "/atjobs/a0001", "job\n", Customer, 0700));
    QVERIFY(write(m_base + "/linger/customer", "", 0, 0644));

    uint64_t jobs = 0;
    std::string report, error;
    QVERIFY2(removeJobs(m_account, m_paths, jobs, error), error.c_str());
    QCOMPARE(jobs, uint64_t(3));
    QVERIFY2(removeLeftovers(m_account, m_paths, report, error), error.c_str());
    QVERIFY2(report.rfind("13 temporary files and folders, 0 System V objects, 0 message queues", 0) == 0,
             report.c_str());
    for (const char *gone : {"/tmp/download.iso", "/tmp/a\nb\n\nc", "/tmp/profile", "/tmp/link", "/shm/segment",
                             "/lock/LCK..ttyS0", "/tmp/.X11-unix/X9", "/tmp/.X11-unix/deeper/hidden",
                             "/tmp/.ICE-unix/1234", "/crontabs/customer", "/atjobs/a0001", "/linger/customer"})
        QVERIFY2(!exists(m_base + gone), gone);
    for (const char *kept : {"/tmp/theirs", "/tmp/their-folder/dropped", "/tmp/.X11-unix/X0",
                             "/tmp/.X11-unix/deeper", "/tmp/.ICE-unix", "/crontabs/daemon", "/atjobs/a0002",
                             "/linger/daemon"})
        QVERIFY2(exists(m_base + kept), kept);
    QCOMPARE(read(outside), std::string("root's own\n"));
    QCOMPARE(statOf(m_base + "/tmp").st_mode & 07777, mode_t(01777));

    // A temporary folder that anyone may change is refused.
    QVERIFY(::chmod((m_base + "/shm").c_str(), 0777) == 0);
    QVERIFY(write(m_base + "/shm/segment", "shared\n", Customer));
    QVERIFY(!removeLeftovers(m_account, m_paths, report, error));
    QVERIFY(exists(m_base + "/shm/segment"));

    // Spools of programs that are not installed (no cron, no at: not even
    // their parent folder) hold no jobs; that is no failure.
    DesktopRenewal::Paths bare = m_paths;
    bare.crontabs = m_base + "/no-cron/spool/crontabs";
    bare.atJobs = m_base + "/no-cron/spool/atjobs";
    bare.lingering = m_base + "/no-linger";
    jobs = 0;
    QVERIFY2(removeJobs(m_account, bare, jobs, error), error.c_str());
    QCOMPARE(jobs, uint64_t(0));
}

// What the account keeps outside the file system: System V shared memory,
// semaphores and message queues, POSIX message queues and its keys in the
// kernel's keyrings; all go, and nothing of another user's. In an IPC
// namespace of the test's own.
void TestDesktopRenewal::ipcAndKeysOfTheAccountGo()
{
    // The account's objects, made by a process of its own.
    int made[2];
    QVERIFY(::pipe(made) == 0);
    const pid_t maker = ::fork();
    QVERIFY(maker >= 0);
    if (maker == 0) {
        ::close(made[0]);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(Unused, Unused, Unused) != 0
            || ::setresuid(Unused, Unused, Unused) != 0)
            ::_exit(1);
        const bool ipc = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0644) >= 0
                         && ::semget(IPC_PRIVATE, 1, IPC_CREAT | 0644) >= 0
                         && ::msgget(IPC_PRIVATE, IPC_CREAT | 0644) >= 0;
        mq_attr attributes{};
        attributes.mq_maxmsg = 4;
        attributes.mq_msgsize = 64;
        const mqd_t queue = ::mq_open("/tst-orbin-secret", O_CREAT | O_RDWR, 0644, &attributes);
        const bool queued = queue != mqd_t(-1) && ::mq_send(queue, "secret", 6, 0) == 0;
        const long key = ::syscall(SYS_add_key, "user", "tst-orbin", "secret", 6, long(KEY_SPEC_USER_KEYRING));
        const char said[3] = {char(ipc ? '1' : '0'), char(queued ? '1' : '0'), char(key >= 0 ? '1' : '0')};
        ::_exit(::write(made[1], said, 3) == 3 ? 0 : 1);
    }
    ::close(made[1]);
    char said[3] = {};
    QCOMPARE(::read(made[0], said, 3), ssize_t(3));
    ::close(made[0]);
    ::waitpid(maker, nullptr, 0);
    QCOMPARE(said[0], '1');
    QCOMPARE(said[1], '1');
    const bool keyrings = said[2] == '1';
    // Root's own are kept.
    const int rootsMemory = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    QVERIFY(rootsMemory >= 0);

    Account account{"unused", Unused, Unused, m_base + "/home/unused"};
    std::string report, error;
    QVERIFY2(removeLeftovers(account, m_paths, report, error), error.c_str());
    QVERIFY2(report.find("3 System V objects, 1 message queues") != std::string::npos, report.c_str());
    const std::string tables = read("/proc/sysvipc/shm") + read("/proc/sysvipc/sem") + read("/proc/sysvipc/msg");
    QVERIFY2(tables.find(" " + std::to_string(Unused) + " ") == std::string::npos, tables.c_str());
    shmid_ds memory{};
    QVERIFY(::shmctl(rootsMemory, IPC_STAT, &memory) == 0);
    ::shmctl(rootsMemory, IPC_RMID, nullptr);
    QCOMPARE(::mq_open("/tst-orbin-secret", O_RDONLY), mqd_t(-1));
    QCOMPARE(errno, ENOENT);

    if (!keyrings)
        QSKIP("this kernel (or container) gives no process a keyring: nothing there to keep");
    const pid_t reader = ::fork();
    QVERIFY(reader >= 0);
    if (reader == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(Unused, Unused, Unused) != 0
            || ::setresuid(Unused, Unused, Unused) != 0)
            ::_exit(2);
        const long found = ::syscall(SYS_keyctl, KEYCTL_SEARCH, long(KEY_SPEC_USER_KEYRING), "user", "tst-orbin", 0L);
        ::_exit(found < 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(reader, &status, 0);
    QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the account's key is still in its keyring");
}

// Mounts stacked on the home and below it, as many as fusermount3 lets a
// customer make: all go, and then the home is renewed.
void TestDesktopRenewal::everyMountOnTheHomeGoes()
{
    const std::string home = m_account.home;
    QVERIFY(folder(home + "/mnt", Customer, 0700));
    for (int i = 0; i < 17; ++i)
        QVERIFY(::mount("tst-stacked", home.c_str(), "tmpfs", 0, "size=1M") == 0);
    QVERIFY(::mkdir((home + "/below").c_str(), 0755) == 0);
    QVERIFY(::mount("tst-stacked", (home + "/below").c_str(), "tmpfs", 0, "size=1M") == 0);
    uint64_t unmounted = 0;
    std::string error;
    QVERIFY2(unmountBelow(home, unmounted, error), error.c_str());
    QCOMPARE(unmounted, uint64_t(17)); // the one below goes with the one it is on
    QVERIFY(read("/proc/self/mountinfo").find(" " + home) == std::string::npos);
    QVERIFY(exists(home + "/mnt")); // the home on disk again

    SavedDesktop record;
    QVERIFY2(saveDesktop(m_account, m_paths, record, error), error.c_str());
    for (int i = 0; i < 17; ++i)
        QVERIFY(::mount("tst-stacked", home.c_str(), "tmpfs", 0, "size=1M") == 0);
    QVERIFY2(renewHome(m_account, m_paths, uint64_t(64) << 20, error), error.c_str());
    QCOMPARE(homesMountedOn(home), 1);
    QVERIFY(exists(home + "/start-page.html"));
}

// The earlier customer's processes: ones that ignore SIGTERM, and a chain
// that forks anew all the time, all go; a reaper of the test's (root, a
// subreaper) stands in for the service manager.
void TestDesktopRenewal::endsEveryProcessOfTheAccount()
{
    QVERIFY(!accountHasProcesses(Unused));
    int ready[2];
    QVERIFY(::pipe(ready) == 0);
    const pid_t reaper = ::fork();
    QVERIFY(reaper >= 0);
    if (reaper == 0) {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        if (::fork() == 0) {
            if (::setresuid(Unused, Unused, Unused) != 0)
                ::_exit(1);
            ::signal(SIGTERM, SIG_IGN);
            for (int i = 0; i < 3; ++i) {
                if (::fork() == 0) {
                    ::close(ready[1]);
                    for (;;)
                        ::pause();
                }
            }
            if (::fork() == 0) {
                // The test goes on once the chain runs.
                if (::write(ready[1], "x", 1) != 1)
                    ::_exit(1);
                ::close(ready[1]);
                for (;;) {
                    if (::fork() != 0)
                        ::_exit(0);
                }
            }
            ::close(ready[1]);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        while (::wait(nullptr) > 0 || errno == EINTR) {
        }
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char byte;
    QCOMPARE(::read(ready[0], &byte, 1), ssize_t(1));
    ::close(ready[0]);
    QVERIFY(accountHasProcesses(Unused));

    std::string error;
    const bool ended = endAccountProcesses(Unused, 5000, error);
    ::kill(reaper, SIGKILL);
    ::waitpid(reaper, nullptr, 0);
    QVERIFY2(ended, error.c_str());
    QVERIFY(!accountHasProcesses(Unused));
}

// A process the account cannot signal (root's, acting as the account) is
// told, within the limit.
void TestDesktopRenewal::processesItCannotEndAreTold()
{
    int ready[2];
    QVERIFY(::pipe(ready) == 0);
    const pid_t acting = ::fork();
    QVERIFY(acting >= 0);
    if (acting == 0) {
        if (::seteuid(Unused) != 0)
            ::_exit(1);
        ::close(ready[1]);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char byte;
    QCOMPARE(::read(ready[0], &byte, 1), ssize_t(0));
    ::close(ready[0]);
    std::string error;
    const bool ended = endAccountProcesses(Unused, 300, error);
    ::kill(acting, SIGKILL);
    ::waitpid(acting, nullptr, 0);
    QVERIFY(!ended);
    QVERIFY2(error.find("still running") != std::string::npos, error.c_str());
    QVERIFY(!endAccountProcesses(0, 300, error));
}

void TestDesktopRenewal::sizes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<quint64>("bytes");
    QTest::newRow("gibibytes") << "2G" << true << (quint64(2) << 30);
    QTest::newRow("mebibytes") << "512M" << true << (quint64(512) << 20);
    QTest::newRow("bytes") << "33554432" << true << quint64(33554432);
    QTest::newRow("too small") << "1M" << false << quint64(0);
    QTest::newRow("unit unknown") << "2T" << false << quint64(0);
    QTest::newRow("not a number") << "big" << false << quint64(0);
    QTest::newRow("empty") << "" << false << quint64(0);
    QTest::newRow("overflow") << "99999999999999999999G" << false << quint64(0);
    QTest::newRow("negative") << "-1G" << false << quint64(0);
}

void TestDesktopRenewal::sizes()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(quint64, bytes);
    uint64_t parsed = 0;
    QCOMPARE(parseSize(text.toStdString(), parsed), valid);
    if (valid)
        QCOMPARE(quint64(parsed), bytes);
}

void TestDesktopRenewal::settings()
{
    const std::string path = m_base + "/guard.conf";
    GuardSettings settings;
    std::vector<std::string> notes;
    std::string error;
    // None: off.
    QVERIFY(readGuardSettings(path, settings, notes, error));
    QVERIFY(settings.renewDesktop.empty());
    QCOMPARE(settings.desktopSize, uint64_t(2) << 30);

    QVERIFY(write(path, "# the café's PCs\r\nRENEW_DESKTOP = customer\r\nDESKTOP_SIZE=512M\nCOLOUR=blue\nnonsense\n"
                        "DESKTOP_SIZE=1K\n", 0, 0644));
    QVERIFY2(readGuardSettings(path, settings, notes, error), error.c_str());
    QCOMPARE(settings.renewDesktop, std::string("customer"));
    QCOMPARE(settings.customer, std::string("customer")); // named by the renewed desktop alone
    QCOMPARE(settings.desktopSize, uint64_t(512) << 20);
    QCOMPARE(notes.size(), size_t(3)); // the unknown name, the line without =, the size too small

    // The customer's account and session, one setting; a value that could
    // reach into LightDM's file is not taken.
    notes.clear();
    QVERIFY(write(path, "CUSTOMER=customer  xfce\n", 0, 0644));
    QVERIFY(readGuardSettings(path, settings, notes, error));
    QCOMPARE(settings.customer, std::string("customer"));
    QCOMPARE(settings.customerSession, std::string("xfce"));
    QVERIFY(write(path, "CUSTOMER=customer\n", 0, 0644));
    QVERIFY(readGuardSettings(path, settings, notes, error));
    QCOMPARE(settings.customer, std::string("customer"));
    QVERIFY(settings.customerSession.empty());
    // The renewed desktop is the customer account's, or none.
    notes.clear();
    QVERIFY(write(path, "CUSTOMER=customer\nRENEW_DESKTOP=customer\n", 0, 0644));
    QVERIFY(readGuardSettings(path, settings, notes, error));
    QCOMPARE(settings.renewDesktop, std::string("customer"));
    QVERIFY(notes.empty());
    settings = GuardSettings();
    QVERIFY(write(path, "CUSTOMER=customer\nRENEW_DESKTOP=owner\n", 0, 0644));
    QVERIFY(readGuardSettings(path, settings, notes, error));
    QVERIFY(settings.renewDesktop.empty());
    QCOMPARE(notes.size(), size_t(1));
    // Blanks around the name and the value are no part of them; a later
    // line that cannot be used leaves the earlier one.
    notes.clear();
    QVERIFY(write(path, "  CUSTOMER = customer \nCUSTOMER=customer # the café's\n", 0, 0644));
    QVERIFY(readGuardSettings(path, settings, notes, error));
    QCOMPARE(settings.customer, std::string("customer"));
    QCOMPARE(notes.size(), size_t(1));
    for (const char *bad : {"CUSTOMER=a b c\n", "CUSTOMER=customer xfce]\n", "CUSTOMER=-x\n", "CUSTOMER=\n"}) {
        notes.clear();
        QVERIFY(write(path, bad, 0, 0644));
        QVERIFY(readGuardSettings(path, settings, notes, error));
        QVERIFY2(settings.customer.empty(), bad);
        QCOMPARE(notes.size(), size_t(1));
    }

    // Only root may have written it; a link is not followed.
    QVERIFY(::chmod(path.c_str(), 0664) == 0);
    QVERIFY(!readGuardSettings(path, settings, notes, error));
    QVERIFY(settings.renewDesktop.empty());
    QVERIFY(::chmod(path.c_str(), 0644) == 0 && ::chown(path.c_str(), Customer, Customer) == 0);
    QVERIFY(!readGuardSettings(path, settings, notes, error));
    QVERIFY(::chown(path.c_str(), 0, 0) == 0);
    const std::string link = m_base + "/link.conf";
    QVERIFY(::symlink(path.c_str(), link.c_str()) == 0);
    QVERIFY(!readGuardSettings(link, settings, notes, error));
}

void TestDesktopRenewal::onlyCustomersAreRenewed()
{
    Account account;
    std::string error;
    for (const char *name : {"root", "daemon", "no-such-user-here"}) {
        QVERIFY2(!findAccount(name, account, error), name);
        QVERIFY(!error.empty());
    }
}

QTEST_GUILESS_MAIN(TestDesktopRenewal)
#include "tst_desktoprenewal.moc"
