#include "link/serverlink.h"

#include "core/cafestate.h"
#include "link/coding.h"

#include <QTcpSocket>
#include <QUdpSocket>

#include <stdexcept>

ServerLink::ServerLink(QObject *parent)
    : QObject(parent), m_tcp(new QTcpSocket(this)), m_udp(new QUdpSocket(this))
{
}

ServerLink::~ServerLink() = default;

void ServerLink::SendToServer(const QByteArray &command, const QByteArray &argument)
{
    try {
        if (m_tcp->state() != QAbstractSocket::ConnectedState)
            return;
        m_tcp->write(EncodeMessage(command + ' ' + argument, SendKey) + "\r\n");
        m_tcp->flush();
    } catch (const std::exception &) {
        // A line that cannot be coded (empty key) is lost like one on a dead link.
    }
}

void ServerLink::StartListening()
{
    if (m_udp->state() == QAbstractSocket::BoundState)
        return;
    if (!m_udp->bind(QHostAddress::AnyIPv4, LinkPort, QAbstractSocket::DontShareAddress))
        throw std::runtime_error(m_udp->errorString().toLocal8Bit().toStdString());
}

bool ServerLink::isListening() const
{
    return m_udp->state() == QAbstractSocket::BoundState;
}

void ServerLink::Disconnect()
{
    m_tcp->abort();
}
