/*
 * Builds the daemon's objects and connects their signals. The server link's state changes and
 * commands, and the views' start, password, logout and web-link events, all go to the session
 * controller.
 */
#include "daemon/daemon.h"

// Members are built in declared order, so state exists before link and controller get it, and
// viewServer exists before views.
Daemon::Daemon(MachineActions &machine, const LinkSettings &settings)
    : link(state, settings),
      views(viewServer),
      controller(state, link, link, machine, views, views, views)
{
    QObject::connect(&link, &ServerLink::stateChanged, &controller, &SessionController::linkStateChanged);
    QObject::connect(&link, &ServerLink::commandReceived, &controller, &SessionController::performCommand);

    QObject::connect(&views, &ViewHub::startClicked, &controller, &SessionController::startClicked);
    QObject::connect(&views, &ViewHub::passwordShortcutPressed, &controller,
                     &SessionController::passwordShortcutPressed);
    QObject::connect(&views, &ViewHub::passwordEntered, &controller, &SessionController::passwordEntered);
    QObject::connect(&views, &ViewHub::logoutClicked, &controller, &SessionController::logoutClicked);
    QObject::connect(&views, &ViewHub::webLinkClicked, &controller, &SessionController::webLinkClicked);
}
