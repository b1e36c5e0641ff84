#pragma once

#include "guard/clientprocess.h"
#include "guard/desktopsessions.h"
#include "guard/guardrules.h"
#include "guard/hookrunner.h"

#include <QElapsedTimer>
#include <QObject>

#include <map>
#include <memory>
#include <string>

class QSocketNotifier;
class QTimer;

// Keeps one client running, locked and holding, in every session that the
// source reports, by the rules of GuardRules; logs each decision to standard
// error (the journal).
class Guard : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        std::string program;
        // The account the clients run as; empty: each session's own user.
        std::string clientUser;
        // Off in tests: restart and power-off requests are only logged.
        bool powerActions = true;
        GuardRules::Timings timings;
    };

    Guard(SessionSource &sessions, Options options, QObject *parent = nullptr);
    ~Guard() override;

    void start();

signals:
    // A fixed display's client ended with status 0: the guard's work is done.
    void finished(int status);

private:
    struct Supervised
    {
        DesktopSession session;
        ClientProcess client;
        GuardRules rules;
        bool left = false;        // ended for good, or ended by the guard
        qint64 lastStart = -1;
    };

    void tick();
    void refreshSessions();
    void reapChildren();
    void startClient(Supervised &supervised);
    void startSoon(Supervised &supervised);
    void apply(Supervised &supervised, GuardRules::Action action);
    void powerAction(Supervised &supervised, GuardProtocol::Request request);
    qint64 now() const { return m_clock.elapsed(); }

    SessionSource &m_source;
    Options m_options;
    std::map<std::string, std::unique_ptr<Supervised>> m_sessions;
    QTimer *m_timer;
    QSocketNotifier *m_changes = nullptr;
    HookRunner m_hooks;
    QElapsedTimer m_clock;
    qint64 m_lastRefresh = -1;
    bool m_refreshWanted = true;
};

// One line in the journal.
void Journal(const std::string &text);
