#pragma once

#include <QByteArray>
#include <QObject>

typedef struct _LightDMGreeter LightDMGreeter;

// The greeter's side of the display manager (LightDM, through its greeter
// library): the customer account's session started with the display
// manager's automatic-login authentication (no password), in the session the
// owner named in LightDM's autologin-session. The display manager ends the
// greeter once the session starts; a lock request from inside a running
// session (a screen locker) comes back here with the lock hint set, and the
// same start returns to that session.
class DisplayManager : public QObject
{
    Q_OBJECT

public:
    explicit DisplayManager(QObject *parent = nullptr);
    ~DisplayManager() override;

    // False, with the reason, when the greeter was not started by a display
    // manager or it does not answer.
    bool connectToDisplayManager(QByteArray &error);
    // Started to lock a running session, not before one.
    bool isLockRequest() const;
    QByteArray customerAccount() const;
    QByteArray sessionName() const;

    // Authenticates the customer account and starts its session; once is
    // enough until it fails.
    void startCustomerSession();

Q_SIGNALS:
    void sessionStarted();
    // Nothing started: the greeter stays and the reason goes to the log.
    void sessionFailed(const QByteArray &reason);

private:
    static void authenticationComplete(LightDMGreeter *greeter, DisplayManager *self);
    void fail(const QByteArray &reason);

    LightDMGreeter *m_greeter;
    bool m_starting = false;
};
