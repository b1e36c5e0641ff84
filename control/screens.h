#pragma once

#include "core/configuration.h"

#include <QByteArray>
#include <QtGlobal>

// What the session controller asks of the windows. A window shows what it is
// told and reports the clicks and keys it takes; it decides nothing itself.

// The lock window: covers the screens while no session is open.
class LockScreen
{
public:
    virtual ~LockScreen() = default;

    // Shown over every window, holding the keyboard and the pointer.
    virtual void showLocked() = 0;
    // Hidden and let go, with Start and the password panel hidden.
    virtual void hideUnlocked() = 0;
    virtual bool isLocked() const = 0;
    virtual bool holdsKeyboard() const = 0;

    // The status line: the server's host, or offline; a notice that the
    // desktop cannot be locked, once given, stays before either from the
    // next one on.
    virtual void showHostName(const QByteArray &name) = 0;
    virtual void showOffline() = 0;
    virtual void showCannotLockNotice() = 0;
    virtual void setStartOffered(bool offered) = 0;
    // "Initialization ..." gone for good.
    virtual void hideWaitPanel() = 0;
    virtual void loadBackground(const QByteArray &fileName) = 0;
    // The owner's settings: the café's name (empty: none), the look, and the
    // logo the modern look shows above the name.
    virtual void showCafeName(const QByteArray &name) = 0;
    virtual void setLook(Look look) = 0;
    virtual void loadLogo(const QByteArray &fileName) = 0;

    // The attendant's password panel: opened empty, with the field taking the
    // keys; a rejected password cleared; while a pause lasts, nothing can be
    // typed or confirmed, and the seconds left are shown.
    virtual void openPasswordPanel() = 0;
    virtual void closePasswordPanel() = 0;
    virtual void rejectPassword() = 0;
    virtual void showAttemptPause(qint64 secondsLeft) = 0;
    virtual void endAttemptPause() = 0;
};

// The session window: the server's time, price and limit while a session is
// open, the logout button and the web link.
class SessionScreen
{
public:
    virtual ~SessionScreen() = default;

    virtual void showSession() = 0;
    // Hidden, with a logout question that is open cancelled.
    virtual void hideSession() = 0;
    virtual void setTime(const QByteArray &text) = 0;
    virtual void setPrice(const QByteArray &text) = 0;
    // An empty limit is shown as none.
    virtual void showLimit(const QByteArray &text) = 0;
    // While the link to the server is down: a sign in the link's place.
    virtual void setServerOffline(bool offline) = 0;
    // "Do you want to logout and pay?", answered: true for yes. The event
    // loop runs meanwhile; false at once when the question is open already.
    virtual bool confirmLogout() = 0;

    // Set from orbin.ini. Hiding a row takes its height off the window.
    virtual void setTimeRowVisible(bool show) = 0;
    virtual void setPriceRowVisible(bool show) = 0;
    virtual void setLimitRowVisible(bool show) = 0;
    virtual void setLogoutEnabled(bool enabled) = 0;
    virtual void setLinkText(const QByteArray &text) = 0;
    virtual void setLook(Look look) = 0;
};

// The server's messages, each in a window of its own.
class MessageScreens
{
public:
    virtual ~MessageScreens() = default;

    virtual int openCount() const = 0;
    virtual void openMessage(const QByteArray &text) = 0;
    // Below what the newest window holds, under a sender line of its own.
    virtual void addToNewest(const QByteArray &text) = 0;
    virtual void closeAll() = 0;
    // For the windows opened from now on.
    virtual void setLook(Look look) = 0;
};
