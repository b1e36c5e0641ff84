#include "gui-net-client/guardreports.h"

#include "gui-net-client/workstation.h"
#include "system/guardchannel.h"

#include <QCoreApplication>

#include <string_view>

GuardReports::GuardReports(GuardChannel &channel, Workstation &workstation, QObject *parent)
    : QObject(parent), m_channel(channel), m_workstation(workstation)
{
    m_reports.setInterval(Interval);
    connect(&m_reports, &QTimer::timeout, this, &GuardReports::report);
    m_orphaned.setSingleShot(true);
    m_orphaned.setInterval(OrphanedLife);
    connect(&m_orphaned, &QTimer::timeout, this, [] { QCoreApplication::exit(0); });
    // A grab taken or let go comes with a lock or an unlock: told once the
    // window has been shown or hidden, so that even a moment unlocked is
    // heard (the guard ends a session at the logout that follows it).
    connect(&workstation.controller, &SessionController::grabsChanged, this, &GuardReports::report,
            Qt::QueuedConnection);
    connect(&workstation.link, &ServerLink::stateChanged, this, [this](ServerLink::State state) {
        const QByteArray host = m_workstation.link.host();
        m_channel.link(state == ServerLink::State::Connected, std::string_view(host.constData(), size_t(host.size())));
    });
}

void GuardReports::start()
{
    m_reports.start();
    QTimer::singleShot(0, this, &GuardReports::report);
}

void GuardReports::report()
{
    const SessionController &controller = m_workstation.controller;
    m_channel.report({controller.isLocked(), controller.holdsKeyboard()});
    if (!m_channel.isOpen() && !m_orphaned.isActive()) {
        m_reports.stop();
        m_orphaned.start();
    }
}
