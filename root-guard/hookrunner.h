#pragma once

#include "root-guard/customercommand.h"
#include "root-guard/desktopsessions.h"

#include <QObject>
#include <QTimer>

#include <sys/types.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

// The command that opens a web address in the customer's desktop: the
// desktop's own choice through xdg-open where it is installed, else GIO's
// (gio open, which GLib's tools always bring). The address is one argument,
// never a shell line.
std::vector<std::string> webLinkCommand(const std::string &address,
                                        const std::function<bool(const char *path)> &installed);

// Runs what the daemon orders run as the customer: the configured command
// lines of session events and the session window's web link. They run as
// the session's user, never as root, in that session's
// environment and, where logind keeps one, in the session's own control
// group, so that they end with it. Per session they run one after another
// in the order asked; one that runs longer than HoldMilliseconds (a game
// started without "&") no longer holds back the next. The guard never waits
// for them.
class HookRunner : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 HoldMilliseconds = 10000;
    // Requests waiting in one session beyond this many are dropped.
    static constexpr size_t QueueLimit = 32;

    // How a command is started; the real one forks, tests record.
    struct Command
    {
        std::vector<std::string> arguments; // argument 0 is an absolute path
        std::string userName;
        uid_t uid = 0;
        gid_t gid = 0;
        std::vector<gid_t> groups;
        std::string folder;                  // the customer's home
        std::vector<std::string> environment;
        std::string controlGroup;            // the session's, or empty
    };
    using Starter = std::function<pid_t(const Command &command, std::string &error)>;
    // Milliseconds of a monotonic clock.
    using Clock = std::function<qint64()>;

    // Without a starter, commands are forked for real; without a clock, the
    // system's monotonic one is read.
    explicit HookRunner(Starter starter = {}, Clock clock = {}, QObject *parent = nullptr);

    // Where logind keeps the sessions' control groups (tests change it).
    void setControlGroupRoot(std::string root) { m_controlGroupRoot = std::move(root); }

    // Queues the command for the session.
    void run(const DesktopSession &session, const CustomerCommand &command);
    // The same as the account `uid`, outside any session (no display, no
    // session bus), one after another; one still running after
    // HoldMilliseconds is killed with its process group.
    void runOutsideSession(uid_t uid, const CustomerCommand &command);
    static constexpr const char *OutsideSession = "(none)";
    // Starts what may start now (its own timer calls it while anything runs).
    void tick();
    // A child was reaped: true when it was one of the runner's.
    bool childExited(pid_t pid, int status);
    // Nothing of the session's waits or runs (one running past its hold
    // counts as done).
    bool idle(const std::string &sessionId) const;
    // The session has gone: what is still queued for it is dropped.
    void sessionGone(const std::string &sessionId);

    // Forks, joins the control group, becomes the user and executes.
    static pid_t startProcess(const Command &command, std::string &error);

private:
    struct Request
    {
        DesktopSession session;
        CustomerCommand command;
    };
    struct Queue
    {
        std::deque<Request> waiting;
        pid_t running = -1;
        qint64 runningSince = 0;
        bool killedAtHold = false;
    };

    void startNext(Queue &queue);
    bool prepare(const Request &request, Command &command, std::string &error) const;

    Starter m_starter;
    Clock m_clock;
    QTimer m_timer;
    std::string m_controlGroupRoot = "/sys/fs/cgroup";
    std::map<std::string, Queue> m_queues;
    std::vector<pid_t> m_released; // running past their hold, still to be reaped
};
