#pragma once

// The suites' network helpers: Qt Network, loopback only.

#include <QTcpServer>
#include <QUdpSocket>

enum class PortUse { Tcp, Udp, TcpAndUdp };

// A port of 127.0.0.1 that nothing holds at this moment for `use` (a link
// and its server search share one number); 0 when none was found.
inline quint16 freePort(PortUse use = PortUse::TcpAndUdp)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        QTcpServer tcp;
        quint16 port = 0; // the system's choice
        if (use != PortUse::Udp) {
            if (!tcp.listen(QHostAddress::LocalHost, 0))
                continue;
            port = tcp.serverPort();
            if (use == PortUse::Tcp)
                return port;
        }
        QUdpSocket udp;
        if (udp.bind(QHostAddress::LocalHost, port, QAbstractSocket::DontShareAddress))
            return udp.localPort();
    }
    return 0;
}
