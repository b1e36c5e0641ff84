#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A local graphical session that gets a client.
struct DesktopSession
{
    std::string id;          // logind's session id, or the display in fixed mode
    uid_t uid = 0;
    std::string display;     // ":0"; empty when the session has none of its own
    bool wayland = false;
    // NAME=VALUE entries seen in the session's own processes, to choose from.
    std::vector<std::string> environment;
    // Whether the session is far enough along to start a client in it.
    bool ready = true;
};

// Where the sessions come from and how one is ended.
class SessionSource
{
public:
    virtual ~SessionSource() = default;
    virtual std::vector<DesktopSession> current() = 0;
    // Reads what the session's own processes know (display, X authority,
    // language) into `environment` and decides `ready`; done only before a
    // client is started there.
    virtual void look(DesktopSession &) {}
    // Ends the session with every process in it.
    virtual bool end(const DesktopSession &session, std::string &error) = 0;
    // One display given on the command line: the guard ends with its client's
    // status 0, and an ended session starts again at once.
    virtual bool isFixed() const = 0;
    // A descriptor that becomes readable when the sessions change, or -1.
    virtual int changeDescriptor() { return -1; }
    virtual void changeSeen() {}
};

// The sessions logind reports on seat0: class user, type x11 or wayland,
// local, not closing.
class LogindSessions : public SessionSource
{
public:
    LogindSessions();
    ~LogindSessions() override;
    std::vector<DesktopSession> current() override;
    void look(DesktopSession &session) override;
    bool end(const DesktopSession &session, std::string &error) override;
    bool isFixed() const override { return false; }
    int changeDescriptor() override;
    void changeSeen() override;

private:
    struct sd_login_monitor *m_monitor = nullptr;
};

// One X display named on the command line, used by one user: ending the
// session kills every process of that user.
class FixedDisplaySession : public SessionSource
{
public:
    FixedDisplaySession(std::string display, uid_t uid, gid_t gid)
        : m_display(std::move(display)), m_uid(uid), m_gid(gid)
    {
    }
    std::vector<DesktopSession> current() override;
    bool end(const DesktopSession &session, std::string &error) override;
    bool isFixed() const override { return true; }

private:
    std::string m_display;
    uid_t m_uid;
    gid_t m_gid;
};

// Kills every process of `uid` that this process can see: a child drops to
// that user and signals them all (itself included). Waits for the child.
bool KillEveryProcessOf(uid_t uid, gid_t gid, std::string &error);
