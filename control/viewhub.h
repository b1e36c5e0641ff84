#pragma once

#include "control/screens.h"
#include "core/configuration.h"
#include "system/viewprotocol.h"

#include <QByteArray>
#include <QObject>

#include <optional>

#include <sys/types.h>

class ViewPeer;
class ViewServer;

// The daemon's screens: what the session controller asks of the windows,
// kept as state and told to every view connected to the daemon's socket (the
// greeter and the session window), each sent all of it when it connects. What
// the views report comes back as signals, from the accounts allowed to say
// it: the greeter's account may press Start and type the attendant's
// password, the customer account may log out and open the web link, and the
// daemon's own account may do both (one program showing both, without a
// display manager). Any other peer, and a peer that sends anything that is
// not a message of its role, is refused and closed.
//
// The guard's account (root) gets the lock state and the orders for the
// machine (command lines and the web link to run as the customer, restart,
// power-off, the release), never what the views show, and may say nothing.
// Orders given while no guard is connected wait for the next one, up to
// MaxWaitingOrders. Likewise the messages that come while no view of the
// session is connected (the server's welcome, sent with LOGIN, comes before
// the session window runs) go to the first that connects, up to
// MaxUnseenMessages; a view that connects later is not sent them again.
class ViewHub : public QObject, public LockScreen, public SessionScreen, public MessageScreens
{
    Q_OBJECT

public:
    static constexpr uid_t NoAccount = uid_t(-1);
    static constexpr int MaxWaitingOrders = 64;
    // Messages that came while no view could show the session, kept for the
    // first that connects.
    static constexpr int MaxUnseenMessages = 32;

    explicit ViewHub(ViewServer &server, QObject *parent = nullptr);

    // Whose views are taken. The daemon's own account is the running one's
    // unless told otherwise (tests).
    void setDaemonAccount(uid_t uid) { m_daemonUid = uid; }
    void setGreeterAccount(uid_t uid) { m_greeterUid = uid; }
    void setCustomerAccount(uid_t uid) { m_customerUid = uid; }
    void setGuardAccount(uid_t uid) { m_guardUid = uid; }

    // Orders for the guard: RUN, BROWSE, REBOOT or POWEROFF with its
    // argument. Sent to every guard connected, or kept for the next one.
    void orderGuard(ViewProtocol::Update kind, const QByteArray &argument = {});
    // The daemon decides nothing more: the views are told the PC is
    // unlocked for good, the guard that it is released.
    void release();
    bool isReleased() const { return m_released; }

    // LockScreen
    void showLocked() override;
    void hideUnlocked() override;
    bool isLocked() const override { return m_locked; }
    bool holdsKeyboard() const override { return m_locked; }
    void showHostName(const QByteArray &name) override;
    void showOffline() override;
    void showCannotLockNotice() override;
    void setStartOffered(bool offered) override;
    void hideWaitPanel() override;
    void loadBackground(const QByteArray &fileName) override;
    void showCafeName(const QByteArray &name) override;
    void setLook(Look look) override;
    void loadLogo(const QByteArray &fileName) override;
    void openPasswordPanel() override;
    void closePasswordPanel() override;
    void rejectPassword() override;
    void showAttemptPause(qint64 secondsLeft) override;
    void endAttemptPause() override;

    // SessionScreen; a view asks the logout question before it reports
    // Logout, so the answer here is always yes.
    void showSession() override {}
    void hideSession() override {}
    void setTime(const QByteArray &text) override;
    void setPrice(const QByteArray &text) override;
    void showLimit(const QByteArray &text) override;
    void setServerOffline(bool offline) override;
    bool confirmLogout() override { return true; }
    void setTimeRowVisible(bool show) override;
    void setPriceRowVisible(bool show) override;
    void setLimitRowVisible(bool show) override;
    void setLogoutEnabled(bool enabled) override;
    void setLinkText(const QByteArray &text) override;

    // MessageScreens: a message goes to the views that are connected when
    // it comes. The count is of the messages since the last lock, which the
    // views may have closed since.
    int openCount() const override { return m_messageCount; }
    void openMessage(const QByteArray &text) override;
    void addToNewest(const QByteArray &text) override;
    void closeAll() override;

signals:
    void startClicked();
    void passwordShortcutPressed();
    void passwordEntered(const QString &password);
    void logoutClicked();
    void webLinkClicked(const QString &text);

private:
    using Update = ViewProtocol::Update;

    void addPeer(ViewPeer *peer);
    void takePacket(ViewPeer *peer, const QByteArray &packet);
    static void refuse(ViewPeer *peer, const QByteArray &reason);
    void sendState(ViewPeer *peer) const;
    bool isGuard(const ViewPeer *peer) const;
    QList<ViewPeer *> openPeers() const;
    void sendLockState(ViewPeer *peer) const;
    bool showsSession(const ViewPeer *peer) const;
    void keepIfUnseen(Update kind, const QByteArray &text);
    // To the views; the lock state goes to the guards too.
    void tell(Update kind, const QByteArray &argument = {});
    // A text from the server, cut to what a packet carries.
    void tellText(Update kind, const QByteArray &text);
    QByteArray rows() const;

    ViewServer &m_server;
    uid_t m_daemonUid;
    uid_t m_greeterUid = NoAccount;
    uid_t m_customerUid = NoAccount;
    uid_t m_guardUid = NoAccount;
    QByteArrayList m_waitingOrders;
    bool m_released = false;

    // What a view that connects now is sent.
    bool m_locked = true;
    QByteArray m_hostName; // empty: offline
    bool m_cannotLock = false;
    bool m_startOffered = false;
    bool m_ready = false;
    QByteArray m_background;
    QByteArray m_cafeName;
    Look m_look = Look::Classic;
    QByteArray m_logo;
    bool m_passwordPanelOpen = false;
    QByteArray m_pause; // seconds, or empty
    // Until the server's first values, the views show their own placeholder.
    std::optional<QByteArray> m_time, m_price, m_limit;
    bool m_serverOffline = true;
    bool m_timeRow = true, m_priceRow = true, m_limitRow = true;
    bool m_logoutEnabled = true;
    QByteArray m_linkText = DefaultWebLink; // HREF, or the link without it
    int m_messageCount = 0;
    // Since the last close of every message, those no session view saw.
    QByteArrayList m_unseenMessages;
};
