#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class LogindCalls;

// A local graphical session, where the session window runs.
struct DesktopSession
{
    std::string id;          // logind's session id
    uid_t uid = 0;
    std::string display;     // ":0"; empty when the session has none of its own
    bool wayland = false;
    // NAME=VALUE entries seen in the session's own processes, to choose from.
    std::vector<std::string> environment;
    // Whether the session is far enough along to start a window in it.
    bool ready = true;
    // False for a session the source lists that is no desktop (another
    // seat, class or type; remote).
    bool desktop = true;
    // Being closed: its leader is gone, what else ran in it may still run.
    bool closing = false;

    // The X display the session draws on: logind's, else the one its
    // desktop's processes name; empty for a Wayland display alone.
    std::string xDisplay() const;
};

// Where the sessions come from and how one is ended. Nothing here waits for
// another process.
class SessionSource
{
public:
    // Whether the end was carried out or accepted, and if not, why.
    using Done = std::function<void(bool done, const std::string &error)>;

    virtual ~SessionSource() = default;
    // Every session there is now, or nothing when they could not be listed:
    // then nothing is concluded about any session.
    virtual std::optional<std::vector<DesktopSession>> current() = 0;
    // Reads what the session's own processes know (display, X authority,
    // language) into `environment` and decides `ready`: a display is named
    // and it accepts connections. Called again and again until the session
    // is ready, before its first window.
    virtual void inspect(DesktopSession &) {}
    // Asks for the end of the session with every process in it. `done` is
    // called once, later or at once.
    virtual void end(const DesktopSession &session, Done done) = 0;
    // Asks for the end of everything the user runs: every session of theirs
    // and their own service manager with what it started.
    virtual void endUser(uid_t, Done done) { done(true, {}); }
    // A descriptor that becomes readable when the sessions change, or -1.
    virtual int changeDescriptor() { return -1; }
    virtual void changeSeen() {}
};

// The sessions logind reports; a desktop is one on seat0 of class user, type
// x11 or wayland, local. Ends go through logind's TerminateSession and
// TerminateUser.
class LogindSessions : public SessionSource
{
public:
    explicit LogindSessions(LogindCalls &logind);
    ~LogindSessions() override;
    std::optional<std::vector<DesktopSession>> current() override;
    // The session's processes are read in a thread of their own (reading a
    // process's environment can wait on that process's memory), so a look
    // gives the result of the one before.
    void inspect(DesktopSession &session) override;
    void end(const DesktopSession &session, Done done) override;
    void endUser(uid_t uid, Done done) override;
    int changeDescriptor() override;
    void changeSeen() override;

private:
    struct EnvironmentReads;

    LogindCalls &m_logind;
    struct sd_login_monitor *m_monitor = nullptr;
    bool m_listingFailed = false;
    std::shared_ptr<EnvironmentReads> m_reads;
};
