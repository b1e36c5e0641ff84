// An auto-login display manager for the booted-PC suite, as small as the
// suite needs: for one display it opens a PAM session for one user the way a
// display manager logs a desktop in, starts the X server (Xvfb) and the
// user's desktop (openbox), waits for the session to end, closes it, and
// opens the next one two seconds later.
//
//     booted_pc_dm :N USER
//
// The PAM service is "orbin-test-dm" (/etc/pam.d/orbin-test-dm, which
// includes common-session, so pam_systemd registers the session with logind
// as a local X11 session of class user on seat0, display :N, no virtual
// terminal). Like a display manager's session worker, each session is a
// child process: it calls pam_open_session (logind moves it into the
// session's scope), and the X server and the desktop are its children, in
// the scope too. When logind ends the session it kills them all, this worker
// included; the parent, outside the session, then starts the next one.
//
// The display's cookie is in /run/orbin-test-dm/N.auth (root only; the X
// server's -auth file) and in the user's ~/.Xauthority. Every step is one
// line on standard error (the journal).
#include <security/pam_appl.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
constexpr const char *Service = "orbin-test-dm";
constexpr const char *CookieFolder = "/run/orbin-test-dm";
constexpr const char *Path = "/usr/local/bin:/usr/bin:/bin";
constexpr int ServerStartSeconds = 15;
constexpr int NextSessionSeconds = 2;

std::string displayName;

void say(const std::string &text)
{
    std::fprintf(stderr, "orbin-test-dm %s: %s\n", displayName.c_str(), text.c_str());
    std::fflush(stderr);
}

[[noreturn]] void die(const std::string &text)
{
    say(text);
    std::exit(1);
}

// No prompt is ever answered: the session logs in by itself.
int refuseConversation(int, const pam_message **, pam_response **, void *)
{
    return PAM_CONV_ERR;
}

std::string randomCookie()
{
    unsigned char bytes[16];
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::read(fd, bytes, sizeof bytes) != ssize_t(sizeof bytes))
        die("cannot read /dev/urandom");
    ::close(fd);
    std::string hex;
    for (unsigned char byte : bytes) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        hex += pair;
    }
    return hex;
}

// Runs a command and waits for it; as `account` when given.
int run(const std::vector<std::string> &command, const passwd *account = nullptr)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (account
            && (::initgroups(account->pw_name, account->pw_gid) != 0 || ::setgid(account->pw_gid) != 0
                || ::setuid(account->pw_uid) != 0))
            ::_exit(126);
        std::vector<char *> argv;
        for (const std::string &word : command)
            argv.push_back(const_cast<char *>(word.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void stop(pid_t pid)
{
    if (pid <= 0 || ::kill(pid, SIGTERM) != 0)
        return;
    for (int i = 0; i < 30; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        ::usleep(100 * 1000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// One session, from pam_open_session to pam_close_session. Runs in a child
// process of its own; returns its exit status.
int runSession(const std::string &user)
{
    const std::string number = displayName.substr(1);
    const passwd *found = ::getpwnam(user.c_str());
    if (!found)
        die("no user " + user);
    const passwd account = *found;
    const std::string home = account.pw_dir;
    const std::string shell = account.pw_shell ? account.pw_shell : "/bin/sh";

    pam_conv conversation{refuseConversation, nullptr};
    pam_handle_t *pam = nullptr;
    int result = pam_start(Service, user.c_str(), &conversation, &pam);
    if (result != PAM_SUCCESS)
        die(std::string("pam_start: ") + pam_strerror(pam, result));
    pam_set_item(pam, PAM_TTY, displayName.c_str());
    pam_set_item(pam, PAM_XDISPLAY, displayName.c_str());
    // What a display manager tells pam_systemd about a local X11 login on
    // seat0; no XDG_VTNR: this seat has no virtual terminals.
    pam_putenv(pam, "XDG_SESSION_TYPE=x11");
    pam_putenv(pam, "XDG_SESSION_CLASS=user");
    pam_putenv(pam, "XDG_SEAT=seat0");
    if ((result = pam_acct_mgmt(pam, 0)) != PAM_SUCCESS)
        die(std::string("pam_acct_mgmt: ") + pam_strerror(pam, result));
    if ((result = pam_setcred(pam, PAM_ESTABLISH_CRED)) != PAM_SUCCESS)
        die(std::string("pam_setcred: ") + pam_strerror(pam, result));
    if ((result = pam_open_session(pam, 0)) != PAM_SUCCESS)
        die(std::string("pam_open_session: ") + pam_strerror(pam, result));
    const char *sessionId = pam_getenv(pam, "XDG_SESSION_ID");
    say("session " + std::string(sessionId ? sessionId : "?") + " opened for " + user);

    // The X server, with a fresh cookie. It tells its parent that it is
    // ready with SIGUSR1 when it starts with SIGUSR1 ignored.
    ::mkdir(CookieFolder, 0700);
    const std::string cookie = randomCookie();
    const std::string authFile = std::string(CookieFolder) + "/" + number + ".auth";
    ::unlink(authFile.c_str());
    if (run({"xauth", "-q", "-f", authFile, "add", displayName, ".", cookie}) != 0)
        die("xauth failed for " + authFile);
    sigset_t ready;
    sigemptyset(&ready);
    sigaddset(&ready, SIGUSR1);
    sigaddset(&ready, SIGCHLD);
    sigaddset(&ready, SIGTERM);
    sigprocmask(SIG_BLOCK, &ready, nullptr);
    const pid_t server = ::fork();
    if (server == 0) {
        sigprocmask(SIG_UNBLOCK, &ready, nullptr);
        std::signal(SIGUSR1, SIG_IGN);
        ::execlp("Xvfb", "Xvfb", displayName.c_str(), "-auth", authFile.c_str(), "-nolisten", "tcp",
                 "-screen", "0", "1024x768x24", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    bool up = false;
    const timespec limit{ServerStartSeconds, 0};
    siginfo_t info{};
    while (!up) {
        const int signal = sigtimedwait(&ready, &info, &limit);
        if (signal == SIGUSR1)
            up = true;
        else if (signal == SIGCHLD && ::waitpid(server, nullptr, WNOHANG) == server)
            break;
        else if (signal < 0 && errno != EINTR)
            break;
        else if (signal == SIGTERM)
            break;
    }
    pid_t desktop = -1;
    if (up) {
        say("X server up, process " + std::to_string(server));
        const std::string userAuthority = home + "/.Xauthority";
        if (run({"xauth", "-q", "-f", userAuthority, "add", displayName, ".", cookie}, &account) != 0)
            say("could not write " + userAuthority);

        // The desktop: the user's environment from PAM (XDG_RUNTIME_DIR,
        // XDG_SESSION_ID ...) and what a desktop session is started with.
        std::vector<std::string> environment;
        if (char **list = pam_getenvlist(pam)) {
            for (char **entry = list; *entry; ++entry) {
                environment.emplace_back(*entry);
                std::free(*entry);
            }
            std::free(list);
        }
        for (const std::string &entry :
             {"HOME=" + home, "USER=" + user, "LOGNAME=" + user, "SHELL=" + shell, std::string("PATH=") + Path,
              "DISPLAY=" + displayName, "XAUTHORITY=" + userAuthority, std::string("LANG=C.UTF-8")})
            environment.push_back(entry);
        desktop = ::fork();
        if (desktop == 0) {
            sigprocmask(SIG_UNBLOCK, &ready, nullptr);
            ::setsid();
            if (::initgroups(account.pw_name, account.pw_gid) != 0 || ::setgid(account.pw_gid) != 0
                || ::setuid(account.pw_uid) != 0 || ::chdir(home.c_str()) != 0)
                ::_exit(126);
            std::vector<char *> envp;
            for (const std::string &entry : environment)
                envp.push_back(const_cast<char *>(entry.c_str()));
            envp.push_back(nullptr);
            const char *argv[] = {"openbox", nullptr};
            ::execvpe(argv[0], const_cast<char *const *>(argv), envp.data());
            ::_exit(127);
        }
        say("desktop started as " + user + ", process " + std::to_string(desktop));
        // Until the X server or the desktop ends, or the service is stopped.
        for (bool over = false; !over;) {
            const int signal = sigwaitinfo(&ready, &info);
            if (signal == SIGTERM) {
                say("stopped");
                break;
            }
            pid_t pid;
            int status = 0;
            while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
                if (pid == server) {
                    say("X server ended");
                    over = true;
                } else if (pid == desktop) {
                    say("desktop ended");
                    desktop = -1;
                    over = true;
                }
            }
        }
    } else {
        say("X server did not start");
    }
    stop(desktop);
    stop(server);
    ::unlink(authFile.c_str());
    result = pam_close_session(pam, 0);
    say(std::string("session closed: ") + pam_strerror(pam, result));
    pam_setcred(pam, PAM_DELETE_CRED);
    pam_end(pam, result);
    return up ? 0 : 1;
}

// An X server left behind by a killed session (its lock file names it) is
// stopped, and its files are removed, so that the next one can start.
void clearDisplay()
{
    const std::string number = displayName.substr(1);
    const std::string lockFile = "/tmp/.X" + number + "-lock";
    if (FILE *file = std::fopen(lockFile.c_str(), "r")) {
        long pid = 0;
        if (std::fscanf(file, "%ld", &pid) == 1 && pid > 1 && ::kill(pid_t(pid), 0) == 0) {
            ::kill(pid_t(pid), SIGKILL);
            for (int i = 0; i < 50 && ::kill(pid_t(pid), 0) == 0; ++i)
                ::usleep(100 * 1000);
        }
        std::fclose(file);
    }
    ::unlink(lockFile.c_str());
    ::unlink(("/tmp/.X11-unix/X" + number).c_str());
}

volatile sig_atomic_t stopping = 0;
void onStop(int)
{
    stopping = 1;
}
} // namespace

int main(int argc, char *argv[])
{
    if (argc != 3 || argv[1][0] != ':') {
        std::fprintf(stderr, "usage: booted_pc_dm :N USER\n");
        return 2;
    }
    displayName = argv[1];
    const std::string user = argv[2];
    if (::geteuid() != 0) {
        std::fprintf(stderr, "booted_pc_dm: must run as root\n");
        return 2;
    }
    // What the sessions leave behind comes back here, to be reaped.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    struct sigaction action{};
    action.sa_handler = onStop;
    sigaction(SIGTERM, &action, nullptr);

    while (!stopping) {
        clearDisplay();
        const pid_t worker = ::fork();
        if (worker < 0)
            die(std::string("fork: ") + std::strerror(errno));
        if (worker == 0) {
            std::signal(SIGTERM, SIG_DFL);
            ::_exit(runSession(user));
        }
        int status = 0;
        while (::waitpid(worker, &status, 0) < 0) {
            if (errno != EINTR)
                break;
            if (stopping)
                ::kill(worker, SIGTERM);
        }
        if (WIFSIGNALED(status))
            say("session worker killed by signal " + std::to_string(WTERMSIG(status)));
        // Orphans of the ended session that were handed to this process.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (stopping)
            break;
        for (int i = 0; i < NextSessionSeconds * 10 && !stopping; ++i)
            ::usleep(100 * 1000);
    }
    clearDisplay();
    return 0;
}
