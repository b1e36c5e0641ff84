#pragma once

#include "workstation.h"
#include "core/cafestate.h"
#include "recorders.h"
#include "windows/lockwindow.h"
#include "windows/logoutconfirmation.h"
#include "windows/messagewindow.h"
#include "windows/sessionwindow.h"

#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

// The real pixel at a point of the screen, whoever drew it.
inline QRgb screenPixel(QPoint at)
{
    return QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), 1, 1).toImage().pixel(0, 0);
}

// A window's parts, by the names they are made with.
inline QLabel *label(const QWidget &window, const char *name)
{
    return window.findChild<QLabel *>(QString::fromLatin1(name));
}

inline QPushButton *button(const QWidget &window, const char *name)
{
    return window.findChild<QPushButton *>(QString::fromLatin1(name));
}

inline QWidget *widget(const QWidget &window, const char *name)
{
    return window.findChild<QWidget *>(QString::fromLatin1(name));
}

// The lock window's password field, once the panel has been made.
inline QLineEdit *passwordEdit(const QWidget &lock)
{
    return lock.findChild<QLineEdit *>(QStringLiteral("passwordEdit"));
}

inline bool passwordPanelShown(const QWidget &lock)
{
    const QWidget *panel = widget(lock, "passwordPanel");
    return panel && panel->isVisible();
}

inline QTimer *keepOnTopTimer(const QWidget &lock)
{
    return lock.findChild<QTimer *>(QStringLiteral("keepOnTopTimer"));
}

// The link's settings for the window suites: the loopback address, and any
// free port unless a test asks for one. The suites never need the real port,
// so suites of two checkouts can run on one host at once.
inline LinkSettings loopbackLinkSettings(quint16 port = 0)
{
    LinkSettings settings;
    settings.port = port;
    settings.listenAddress = Ipv4Address{Ipv4Address::LocalHost};
    settings.broadcastAddress = Ipv4Address{Ipv4Address::LocalHost};
    return settings;
}

// The client's windows wired as the program wires them, with the recorders in
// place of the machine and the server, and a count of the program's attempts
// to end itself. Each set has a state of its own.
struct WindowSet
{
    explicit WindowSet(const LinkSettings &settings = loopbackLinkSettings())
        : workstation(machine, settings, &sender)
    {
        controller.setTerminate([this] { ++terminations; });
    }

    RecordingMachine machine;
    RecordingSender sender;
    Workstation workstation;
    CafeState &state = workstation.state;
    ServerLink &link = workstation.link;
    LogoutConfirmation &logout = workstation.logoutConfirmation;
    SessionWindow &session = workstation.sessionWindow;
    LockWindow &lock = workstation.lockWindow;
    MessageBoard &messages = workstation.messageBoard;
    SessionController &controller = workstation.controller;
    int terminations = 0;
};
