/*
 * Builds the client's parts in member order, so state and link exist before the controller takes
 * them, then routes link state and commands, the lock window's start, password and grab signals,
 * and the session window's logout and web-link clicks to the controller. The controller sends
 * through `sender` when one is given, otherwise through the link.
 */
#include "workstation.h"

Workstation::Workstation(MachineActions &machine, const LinkSettings &settings, ServerSender *sender)
    : link(state, settings),
      sessionWindow(logoutConfirmation),
      controller(state, link, sender ? *sender : link, machine, lockWindow, sessionWindow, messageBoard)
{
    QObject::connect(&link, &ServerLink::stateChanged, &controller, &SessionController::linkStateChanged);
    QObject::connect(&link, &ServerLink::commandReceived, &controller, &SessionController::performCommand);

    QObject::connect(&lockWindow, &LockWindow::startClicked, &controller, &SessionController::startClicked);
    QObject::connect(&lockWindow, &LockWindow::passwordShortcutPressed, &controller,
                     &SessionController::passwordShortcutPressed);
    QObject::connect(&lockWindow, &LockWindow::passwordEntered, &controller, &SessionController::passwordEntered);
    QObject::connect(&lockWindow, &LockWindow::grabsChanged, &controller, &SessionController::grabsChanged);

    QObject::connect(&sessionWindow, &SessionWindow::logoutClicked, &controller, &SessionController::logoutClicked);
    QObject::connect(&sessionWindow, &SessionWindow::webLinkClicked, &controller, &SessionController::webLinkClicked);
}
