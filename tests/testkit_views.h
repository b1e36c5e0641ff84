#pragma once

#include "control/sessioncontroller.h"
#include "control/viewhub.h"
#include "core/cafestate.h"
#include "recorders.h"
#include "system/viewprotocol.h"
#include "system/viewsocket.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <unistd.h>

// A view as the greeter or the session window is one: connected to the
// daemon's socket, keeping every packet it is sent, and the record as the
// daemon's records set it.
struct TestView
{
    explicit TestView(const QByteArray &path)
    {
        QByteArray error;
        peer.reset(ViewPeer::connectTo(path, ::geteuid(), error));
        if (!peer)
            qFatal("cannot connect: %s", error.constData());
        QObject::connect(peer.get(), &ViewPeer::packetReceived, [this](const QByteArray &p) {
            packets << p;
            if (const auto message = ViewProtocol::parseToView(p, shown)) {
                if (const auto *change = std::get_if<ViewProtocol::StateChange>(&*message))
                    shown = change->state;
            }
        });
    }
    bool waitFor(const QByteArray &packet)
    {
        return QTest::qWaitFor([&] { return packets.contains(packet); });
    }
    // Until the daemon has said anything: the whole record, or the guard's
    // lock state.
    bool waitForFirst()
    {
        return QTest::qWaitFor([&] { return !packets.isEmpty(); });
    }
    bool waitUntilClosed()
    {
        QSignalSpy closed(peer.get(), &ViewPeer::closed);
        return closed.wait(5000) || !peer->isOpen();
    }

    std::unique_ptr<ViewPeer> peer;
    QByteArrayList packets;
    ViewState shown;
};

// The daemon's controller and its views' socket, in a folder of its own, with
// recorders for the server and the machine.
struct TestDaemon
{
    // At `socketPath`, or in a folder of its own.
    explicit TestDaemon(const QByteArray &socketPath = {})
        : link(state), hub(server), controller(state, link, sender, machine, hub, hub, hub),
          m_path(socketPath.isEmpty() ? QFile::encodeName(folder.filePath(QStringLiteral("views"))) : socketPath)
    {
        QByteArray error;
        if (!server.listen(m_path, error))
            qFatal("cannot listen: %s", error.constData());
        controller.setTerminate([this] { ++terminations; });
        QObject::connect(&hub, &ViewHub::startClicked, &controller, &SessionController::startClicked);
        QObject::connect(&hub, &ViewHub::passwordShortcutPressed, &controller, &SessionController::passwordShortcutPressed);
        QObject::connect(&hub, &ViewHub::passwordEntered, &controller, &SessionController::passwordEntered);
        QObject::connect(&hub, &ViewHub::logoutClicked, &controller, &SessionController::logoutClicked);
        QObject::connect(&hub, &ViewHub::webLinkClicked, &controller, &SessionController::webLinkClicked);
        controller.lockWorkstation();
    }
    QByteArray path() const { return m_path; }

    QTemporaryDir folder;
    CafeState state;
    RecordingMachine machine;
    RecordingSender sender;
    ServerLink link;
    ViewServer server;
    ViewHub hub;
    SessionController controller;
    int terminations = 0;

private:
    QByteArray m_path;
};
