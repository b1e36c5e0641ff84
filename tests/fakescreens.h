#pragma once

#include "control/screens.h"

#include <QByteArrayList>

// The windows as the controller sees them: what each was last told.
struct FakeLockScreen : LockScreen
{
    void showLocked() override { locked = true; }
    void hideUnlocked() override
    {
        locked = false;
        startOffered = false;
        panelOpen = false;
    }
    bool isLocked() const override { return locked; }
    bool holdsKeyboard() const override { return locked; }
    void showHostName(const QByteArray &name) override { status = name; }
    void showOffline() override { status = "<offline>"; }
    void showCannotLockNotice() override { ++notices; }
    void setStartOffered(bool offered) override { startOffered = offered; }
    void hideWaitPanel() override { waitPanel = false; }
    void loadBackground(const QByteArray &fileName) override { background = fileName; }
    void openPasswordPanel() override { panelOpen = true; }
    void closePasswordPanel() override { panelOpen = false; }
    void rejectPassword() override { ++rejected; }
    void showAttemptPause(qint64 secondsLeft) override { pauseSeconds = secondsLeft; }
    void endAttemptPause() override { pauseSeconds = 0; }

    bool locked = false;
    QByteArray status;
    int notices = 0;
    bool startOffered = false;
    bool waitPanel = true;
    QByteArray background;
    bool panelOpen = false;
    int rejected = 0;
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
    bool confirmLogout() override
    {
        ++questions;
        return answer;
    }
    void setTimeRowVisible(bool show) override { rows += show ? "t+" : "t-"; }
    void setPriceRowVisible(bool show) override { rows += show ? "p+" : "p-"; }
    void setLimitRowVisible(bool show) override { rows += show ? "l+" : "l-"; }
    void setLogoutEnabled(bool enabled) override { logoutEnabled = enabled; }
    void setLinkText(const QByteArray &text) override { linkText = text; }

    bool shown = false;
    QByteArray time, price, limit;
    bool serverOffline = false;
    bool answer = false;
    int questions = 0;
    QByteArray rows;
    bool logoutEnabled = true;
    QByteArray linkText;
};

struct FakeMessages : MessageScreens
{
    int openCount() const override { return int(windows.size()); }
    void openMessage(const QByteArray &text) override { windows << text; }
    void addToNewest(const QByteArray &text) override { windows.last() += " + " + text; }
    void closeAll() override { windows.clear(); }

    QByteArrayList windows; // each window's messages
};
