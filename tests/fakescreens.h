/*
 * Test doubles for the controller's lock, session and message windows. Most overrides store the
 * last value they were given, or count a call, in a public field, so a test can drive the
 * controller and then read what each window was last told. FakeLockScreen ties isLocked and
 * holdsKeyboard to one flag, and its hideUnlocked resets the Start offer and the password panel
 * along with it. FakeSessionScreen logs row visibility calls in order as short codes and answers
 * confirmLogout with a preset reply. FakeMessages keeps one text per open window.
 */
#pragma once

#include "control/screens.h"

#include <QByteArrayList>

// The windows as the controller sees them: what each was last told.
struct FakeLockScreen : LockScreen
{
    void showLocked() override { locked = true; }
    // Unlocking also withdraws the Start offer and closes the password panel, so a test sees all
    // three reset after one call.
    void hideUnlocked() override
    {
        locked = false;
        startOffered = false;
        panelOpen = false;
    }
    bool isLocked() const override { return locked; }
    // The keyboard counts as held exactly while the screen is locked.
    bool holdsKeyboard() const override { return locked; }
    void showHostName(const QByteArray &name) override { status = name; }
    // A fixed marker that no host name shown by showHostName is expected to match, so tests can
    // tell offline apart.
    void showOffline() override { status = "<offline>"; }
    void showCannotLockNotice() override { ++notices; }
    void setStartOffered(bool offered) override { startOffered = offered; }
    void hideWaitPanel() override { waitPanel = false; }
    void loadBackground(const QByteArray &fileName) override { background = fileName; }
    void showCafeName(const QByteArray &name) override { cafeName = name; }
    void setLook(Look chosen) override { look = chosen; }
    void loadLogo(const QByteArray &fileName) override { logo = fileName; }
    void openPasswordPanel() override { panelOpen = true; }
    void closePasswordPanel() override { panelOpen = false; }
    void rejectPassword() override { ++rejected; }
    void showAttemptPause(qint64 secondsLeft) override { pauseSeconds = secondsLeft; }
    void endAttemptPause() override { pauseSeconds = 0; }

    bool locked = false;
    QByteArray status;
    int notices = 0;
    bool startOffered = false;
    // Starts true: the wait panel counts as shown until hideWaitPanel is called.
    bool waitPanel = true;
    QByteArray background;
    QByteArray cafeName;
    Look look = Look::Classic;
    QByteArray logo;
    bool panelOpen = false;
    int rejected = 0;
    // Zero means no pause; endAttemptPause puts it back there.
    qint64 pauseSeconds = 0; // none
};

struct FakeSessionScreen : SessionScreen
{
    void showSession() override { shown = true; }
    void hideSession() override { shown = false; }
    void setTime(const QByteArray &text) override { time = text; }
    void setPrice(const QByteArray &text) override { price = text; }
    void showLimit(const QByteArray &text) override { limit = text; }
    void setServerOffline(bool offline) override { serverOffline = offline; }
    // Counts each question and returns whatever the test put in answer beforehand.
    bool confirmLogout() override
    {
        ++questions;
        return answer;
    }
    // Each call appends a code, so hiding time and then showing price leaves rows as "t-p+".
    void setTimeRowVisible(bool show) override { rows += show ? "t+" : "t-"; }
    void setPriceRowVisible(bool show) override { rows += show ? "p+" : "p-"; }
    void setLimitRowVisible(bool show) override { rows += show ? "l+" : "l-"; }
    void setLogoutEnabled(bool enabled) override { logoutEnabled = enabled; }
    void setLinkText(const QByteArray &text) override { linkText = text; }
    void setLook(Look chosen) override { look = chosen; }

    bool shown = false;
    QByteArray time, price, limit;
    bool serverOffline = false;
    bool answer = false;
    int questions = 0;
    QByteArray rows;
    bool logoutEnabled = true;
    QByteArray linkText;
    Look look = Look::Classic;
};

struct FakeMessages : MessageScreens
{
    int openCount() const override { return int(windows.size()); }
    void openMessage(const QByteArray &text) override { windows << text; }
    // With a window open, the text joins its entry: "A" followed by "B" gives "A + B".
    void addToNewest(const QByteArray &text) override
    {
        // None open: the message board gives it a window.
        if (windows.isEmpty())
            windows << "+ " + text;
        else
            windows.last() += " + " + text;
    }
    void closeAll() override { windows.clear(); }
    void setLook(Look chosen) override { look = chosen; }

    QByteArrayList windows; // each window's messages
    Look look = Look::Classic;
};
