#pragma once

#include "control/screens.h"
#include "system/viewprotocol.h"
#include "system/viewstate.h"

#include <QByteArray>
#include <QObject>

#include <utility>

#include <sys/types.h>

class ViewPeer;
class ViewServer;

// The daemon's screens: what the session controller asks of the windows,
// kept as one record (ViewState) and told to every view connected to the
// daemon's socket (the greeter and the session window): each is sent the
// fields it draws when it connects, then the fields set since, and the
// messages with the placement the controller chose. What the views report
// comes back as signals, from the accounts allowed to say it: the greeter's
// account may press Start and type the attendant's password, the customer
// account may log out and open the web link, and the daemon's own account
// may do both (one program showing both, without a display manager). Any
// other peer, and a peer that sends anything that is not a message of its
// role, is refused and closed.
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
    void orderGuard(ViewProtocol::Order kind, const QByteArray &argument = {});
    // The daemon decides nothing more: the views are told the PC is
    // unlocked for good, the guard that it is released.
    void release();
    bool isReleased() const { return m_released; }

    // LockScreen
    void showLocked() override;
    void hideUnlocked() override;
    bool isLocked() const override { return m_state.locked; }
    bool holdsKeyboard() const override { return m_state.locked; }
    void showHostName(const QByteArray &name) override;
    void showOffline() override { set(&ViewState::host, QByteArray()); }
    void showCannotLockNotice() override { set(&ViewState::cannotLock, true); }
    void setStartOffered(bool offered) override { set(&ViewState::startOffered, offered); }
    void hideWaitPanel() override { set(&ViewState::ready, true); }
    void loadBackground(const QByteArray &fileName) override { setFileName(&ViewState::background, fileName); }
    void showCafeName(const QByteArray &name) override { setText(&ViewState::cafeName, name); }
    void setLook(Look look) override { set(&ViewState::look, look); }
    void loadLogo(const QByteArray &fileName) override { setFileName(&ViewState::logo, fileName); }
    void openPasswordPanel() override { set(&ViewState::passwordPanel, true); }
    void closePasswordPanel() override { set(&ViewState::passwordPanel, false); }
    void rejectPassword() override;
    void showAttemptPause(qint64 secondsLeft) override;
    void endAttemptPause() override { set(&ViewState::pauseSeconds, 0); }

    // SessionScreen; a view asks the logout question before it reports
    // Logout, so the answer here is always yes.
    void showSession() override {}
    void hideSession() override {}
    void setTime(const QByteArray &text) override { setText(&ViewState::time, text); }
    void setPrice(const QByteArray &text) override { setText(&ViewState::price, text); }
    void showLimit(const QByteArray &text) override { setText(&ViewState::limit, text); }
    void setServerOffline(bool offline) override { set(&ViewState::serverOffline, offline); }
    bool confirmLogout() override { return true; }
    void setTimeRowVisible(bool show) override { set(&ViewState::timeRow, show); }
    void setPriceRowVisible(bool show) override { set(&ViewState::priceRow, show); }
    void setLimitRowVisible(bool show) override { set(&ViewState::limitRow, show); }
    void setLogoutEnabled(bool enabled) override { set(&ViewState::logoutEnabled, enabled); }
    void setLinkText(const QByteArray &text) override { setText(&ViewState::webLink, text); }

    // MessageScreens: a message goes to the views that are connected when
    // it comes, with the placement the controller chose. The count is of
    // the messages since the last lock, which the views may have closed
    // since.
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
    using Fields = ViewRecord::Fields;

    template<typename T, typename Value>
    void set(T ViewState::*member, Value &&value)
    {
        m_state.*member = std::forward<Value>(value);
        publish(Fields::of(member));
    }
    // A text, cut to what its field carries.
    template<typename T>
    void setText(T ViewState::*member, const QByteArray &text)
    {
        set(member, text.left(ViewRecord::bound(member)));
    }
    // A file's name is never cut to another's: one too long names none.
    void setFileName(QByteArray ViewState::*member, const QByteArray &fileName);
    // The fields to the views that draw them; the lock state to the guards.
    void publish(Fields fields);
    void tellViews(const ViewProtocol::ToView &message);

    void addPeer(ViewPeer *peer);
    void takePacket(ViewPeer *peer, const QByteArray &packet);
    static void refuse(ViewPeer *peer, const QByteArray &reason);
    bool isGuard(const ViewPeer *peer) const;
    // The fields a view of that peer's account draws.
    Fields drawnBy(const ViewPeer *peer) const;
    QList<ViewPeer *> openPeers() const;
    void sendLockState(ViewPeer *peer) const;
    bool showsSession(const ViewPeer *peer) const;
    void showMessage(ViewProtocol::Placement placement, const QByteArray &text);

    ViewServer &m_server;
    uid_t m_daemonUid;
    uid_t m_greeterUid = NoAccount;
    uid_t m_customerUid = NoAccount;
    uid_t m_guardUid = NoAccount;
    QByteArrayList m_waitingOrders;
    bool m_released = false;

    // What the views are told, and a view that connects now is sent.
    ViewState m_state;
    int m_messageCount = 0;
    // Since the last close of every message, those no session view saw.
    QByteArrayList m_unseenMessages;
};
